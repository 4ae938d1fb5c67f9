// The start page's logic under node's test runner: node --test start_page_logic_test.js
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('./start_page_logic.js');

test('the console address is only an http(s) address on a loopback host', () => {
  const cases = [
    ['?console=http%3A%2F%2F127.0.0.1%3A47123%2F', 'http://127.0.0.1:47123/'],
    ['?console=https://localhost:9/x?y=1', 'https://localhost:9/x?y=1'],
    ['?console=http://[::1]:8080/', 'http://[::1]:8080/'],
    ['?console=http://127.255.0.1/', 'http://127.255.0.1/'],
    ['?console=javascript:alert(1)', ''],
    ['?console=https://example.com/', ''],
    ['?console=http://127.0.0.1.example.com/', ''],
    ['?console=http://user:pw@127.0.0.1/', ''],
    ['?console=data:text/html,hi', ''],
    ['?console=//127.0.0.1/', ''],
    ['?console=', ''],
    ['', ''],
  ];
  for (const [search, want] of cases) assert.equal(L.consoleAddress(search), want, search);
});

test('views follow the daemon; settings is left only by the user', () => {
  assert.equal(L.viewAfterRefresh('console', false, true), 'offline');
  assert.equal(L.viewAfterRefresh('console', false, false), 'offline');
  assert.equal(L.viewAfterRefresh('console', true, false), 'console');
  assert.equal(L.viewAfterRefresh('offline', true, true), 'console');
  assert.equal(L.viewAfterRefresh('offline', true, false), 'offline');
  assert.equal(L.viewAfterRefresh('settings', false, true), 'settings');
  assert.equal(L.viewAfterRefresh('settings', true, true), 'settings');
  assert.equal(L.viewAfterSettings(true), 'console');
  assert.equal(L.viewAfterSettings(false), 'offline');
});

test('the bar: name, nickname, state text, Start and Stop', () => {
  assert.equal(L.stateText(null), 'Checking...');
  assert.equal(L.stateText({ daemon: false }), 'daemon stopped');
  assert.equal(L.stateText({ daemon: true, version: '0.7.7' }), 'daemon running \u00b7 v0.7.7');
  assert.equal(L.stateText({ daemon: true, version: null }), 'daemon running');
  assert.equal(L.displayName({ name: 'desk', hostname: 'h' }), 'desk');
  assert.equal(L.displayName({ name: '', hostname: 'h' }), 'h');
  assert.equal(L.displayName({}), 'Kessimbar Manager');
  assert.equal(L.nicknameText({ nickname: 'brave-otter' }), 'Nickname: brave-otter');
  assert.equal(L.nicknameText({ nickname: null }), '');
  assert.equal(L.showStart({ daemon: false }), true);
  assert.equal(L.showStart({ daemon: true }), false);
  for (const [mode, want] of [['manual', true], ['with-manager', true], ['login', false],
    ['always', false]]) {
    assert.equal(L.showStop({ daemon: true, mode }), want, mode);
    assert.equal(L.showStop({ daemon: false, mode }), false, mode);
  }
});

test('a start or stop in flight, and a start in progress, show and hold the daemon buttons', () => {
  const cases = [
    // status, pending, state text, buttons disabled
    [{ daemon: false }, 'start', 'daemon starting...', true],
    [{ daemon: false, starting: true }, null, 'daemon starting...', true],
    [{ daemon: false, starting: false }, null, 'daemon stopped', false],
    [{ daemon: true, version: '0.7.7' }, 'start', 'daemon running \u00b7 v0.7.7', true],
    [{ daemon: true, version: '0.7.7' }, 'stop', 'daemon stopping...', true],
    [{ daemon: false }, 'stop', 'daemon stopping...', true],
    [null, 'start', 'Checking...', true],
    [null, null, 'Checking...', false],
  ];
  for (const [status, pending, text, disabled] of cases) {
    const what = JSON.stringify([status, pending]);
    assert.equal(L.stateText(status, pending), text, what);
    assert.equal(L.daemonButtonsDisabled(status, pending), disabled, what);
  }
});

test('run-mode radios: labels with reasons, a current unavailable mode stays enabled', () => {
  const modes = [
    { id: 'manual', label: 'Only when started manually', available: true, reason: '' },
    { id: 'always', label: 'Whenever the computer is on', available: false,
      reason: 'coming soon on this platform' },
    { id: 'on-demand', label: 'When a client needs a server', available: false,
      reason: 'coming soon' },
  ];
  assert.deepEqual(L.modeRadios({ mode: 'always', modes }), [
    { id: 'manual', label: 'Only when started manually', checked: false, disabled: false },
    { id: 'always', label: 'Whenever the computer is on - coming soon on this platform',
      checked: true, disabled: false },
    { id: 'on-demand', label: 'When a client needs a server - coming soon', checked: false,
      disabled: true },
  ]);
  assert.deepEqual(L.modeRadios({}), []);
});

test('action errors and the host message', () => {
  assert.equal(L.actionError(500, { error: 'boom' }), 'boom');
  assert.equal(L.actionError(502, {}), '502');
  assert.deepEqual(L.hostMessage({ ostrelApp: true }), { kessimbar: 'host', ostrelApp: true });
  assert.deepEqual(L.hostMessage({ ostrelApp: 'yes' }), { kessimbar: 'host', ostrelApp: false });
  assert.deepEqual(L.hostMessage(null), { kessimbar: 'host', ostrelApp: false });
});

test('only the frame window may ask', () => {
  const frame = {};
  const top = {};
  assert.equal(L.frameRequest({ source: frame, data: { kessimbar: 'host?' } }, frame), 'host?');
  assert.equal(L.frameRequest({ source: frame, data: { kessimbar: 'open-ostrel' } }, frame),
    'open-ostrel');
  assert.equal(L.frameRequest({ source: top, data: { kessimbar: 'open-ostrel' } }, frame), null);
  assert.equal(L.frameRequest({ source: frame, data: 'open-ostrel' }, frame), null);
  assert.equal(L.frameRequest({ source: frame, data: { kessimbar: 'host' } }, frame), null);
  assert.equal(L.frameRequest({ source: null, data: { kessimbar: 'host?' } }, null), null);
});

function fakeTimers() {
  const pending = new Map();
  let next = 1;
  return {
    set(fn) { const id = next++; pending.set(id, fn); return id; },
    clear(id) { pending.delete(id); },
    fire() { const fns = [...pending.values()]; pending.clear(); fns.forEach((f) => f()); },
    count() { return pending.size; },
  };
}

test('the name saver debounces, never sends a blank name, and Done sends once', async () => {
  const timers = fakeTimers();
  const sent = [];
  const saver = L.createNameSaver((name) => { sent.push(name); return true; }, timers);
  saver.reset('desk');
  saver.input('d');
  saver.input(' desk two ');
  assert.equal(timers.count(), 1);
  timers.fire();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(sent, ['desk two']);
  assert.equal(saver.isDirty(), false);

  // Typing then Done before the timer fires: one save, and the timer is gone.
  saver.input('desk three');
  await saver.flush();
  assert.equal(timers.count(), 0);
  assert.deepEqual(sent, ['desk two', 'desk three']);
  await saver.flush();
  assert.deepEqual(sent, ['desk two', 'desk three']);

  saver.input('   ');
  timers.fire();
  await saver.flush();
  assert.deepEqual(sent, ['desk two', 'desk three']);
  assert.equal(saver.isDirty(), true);
});

test('a failed save keeps the name dirty', async () => {
  const timers = fakeTimers();
  let calls = 0;
  const saver = L.createNameSaver(() => { calls++; return false; }, timers);
  saver.input('x');
  await saver.flush();
  assert.equal(saver.isDirty(), true);
  await saver.flush();
  assert.equal(calls, 2);
});
