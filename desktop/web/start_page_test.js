// The start page's logic under node's test runner (node --test start_page_test.js), with a stub
// document and a stub bridge whose command answers the test settles by hand.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const Page = require('./start_page.js');

function element() {
  const listeners = {};
  return {
    hidden: false, textContent: '', src: '',
    addEventListener(type, fn) { (listeners[type] = listeners[type] || []).push(fn); },
    click() { (listeners.click || []).forEach((fn) => fn()); },
  };
}

// The page's elements as index.html has them at load.
function stubDocument() {
  const els = { boot: element(), spinner: element(), msg: element(), retry: element(),
                surface: element() };
  els.msg.textContent = 'Starting\u2026';
  els.retry.hidden = true;
  els.surface.hidden = true;
  return { title: 'Kessimbar', els, getElementById: (id) => els[id] };
}

// Every invoke is recorded with its settle functions; listen handlers are kept by name.
function stubBridge({ listen } = {}) {
  const calls = [];
  const handlers = {};
  return {
    calls, handlers,
    invoke(name, args) {
      let resolve, reject;
      const p = new Promise((res, rej) => { resolve = res; reject = rej; });
      calls.push({ name, args, resolve, reject });
      return p;
    },
    listen(name, handler) {
      handlers[name] = handler;
      return listen ? listen(name) : new Promise(() => {});  // never confirmed
    },
    emit(name, payload) { handlers[name]({ event: name, payload }); },
    last(name) { return calls.filter((c) => c.name === name).pop(); },
  };
}

const settle = () => new Promise((r) => setImmediate(r));

async function booted({ home = 'http://127.0.0.1:50001', info = { name: 'Kessimbar Manager' } } = {}) {
  const doc = stubDocument();
  const bridge = stubBridge();
  const page = Page.start(doc, bridge);
  bridge.last('companion_info').resolve(info);
  await settle();
  bridge.last('start_companion_surface').resolve(home);
  await settle();
  return { doc, bridge, page, els: doc.els };
}

function assertShowing(els, src) {
  assert.equal(els.surface.src, src);
  assert.equal(els.surface.hidden, false);
  assert.equal(els.boot.hidden, true);
}

test('subscribes to both events without waiting, then boots', async () => {
  const doc = stubDocument();
  const bridge = stubBridge();
  Page.start(doc, bridge);
  assert.deepEqual(Object.keys(bridge.handlers).sort(), ['companion-handoff', 'proxy-upstream-down']);
  assert.deepEqual(bridge.calls.map((c) => c.name), ['companion_info']);
  assert.equal(bridge.calls[0].args, undefined);
});

test('no manifest: the title stays, the error shows with the retry button', async () => {
  const doc = stubDocument();
  const bridge = stubBridge();
  Page.start(doc, bridge);
  bridge.last('companion_info').resolve(null);
  await settle();
  bridge.last('start_companion_surface').reject('no companion bundled with this app');
  await settle();
  assert.equal(doc.title, 'Kessimbar');
  assert.equal(doc.els.msg.textContent, 'no companion bundled with this app');
  assert.equal(doc.els.spinner.hidden, true);
  assert.equal(doc.els.retry.hidden, false);
  assert.equal(doc.els.boot.hidden, false);
  assert.equal(doc.els.surface.hidden, true);
});

test('the manifest names the page before the companion answers', async () => {
  const doc = stubDocument();
  const bridge = stubBridge();
  Page.start(doc, bridge);
  assert.equal(doc.els.msg.textContent, 'Starting\u2026');
  bridge.last('companion_info').resolve({ name: 'Kessimbar Manager', commands: [] });
  await settle();
  assert.equal(doc.title, 'Kessimbar Manager');
  assert.ok(bridge.last('start_companion_surface'), 'the surface is asked for next');
  assert.equal(doc.els.surface.hidden, true);
  assert.equal(doc.els.spinner.hidden, false);
  for (const name of ['', 7, null]) {
    const d = stubDocument();
    const b = stubBridge();
    Page.start(d, b);
    b.last('companion_info').resolve({ name });
    await settle();
    assert.equal(d.title, 'Kessimbar', JSON.stringify(name));
  }
});

test('a rejected companion_info ends the boot without asking for the surface', async () => {
  const doc = stubDocument();
  const bridge = stubBridge();
  Page.start(doc, bridge);
  bridge.last('companion_info').reject(new Error('bridge gone'));
  await settle();
  assert.equal(bridge.last('start_companion_surface'), undefined);
  assert.equal(doc.els.msg.textContent, 'Error: bridge gone');
  assert.equal(doc.els.retry.hidden, false);
});

test('a handoff re-enters the companion page with the console address encoded', async () => {
  const { bridge, els } = await booted();
  assertShowing(els, 'http://127.0.0.1:50001');
  bridge.emit('companion-handoff', { url: 'http://127.0.0.1:50002', upstream: 'https://127.0.0.1:41250' });
  assertShowing(els, 'http://127.0.0.1:50001?console=http%3A%2F%2F127.0.0.1%3A50002');
  bridge.emit('companion-handoff', { url: 'http://127.0.0.1:50003/', upstream: 'https://127.0.0.1:43800' });
  assertShowing(els, 'http://127.0.0.1:50001?console=http%3A%2F%2F127.0.0.1%3A50003%2F');
});

test('upstream-down returns to the companion page only for the remembered daemon', async () => {
  const { bridge, els, page } = await booted();
  // Before any handoff: ignored.
  bridge.emit('proxy-upstream-down', 'https://127.0.0.1:41250');
  assertShowing(els, 'http://127.0.0.1:50001');

  bridge.emit('companion-handoff', { url: 'http://127.0.0.1:50002', upstream: 'https://127.0.0.1:41250' });
  const consoleSrc = els.surface.src;
  for (const other of ['http://127.0.0.1:50001', 'HTTPS://127.0.0.1:41250', 'https://127.0.0.1:41250/', '']) {
    bridge.emit('proxy-upstream-down', other);
    assert.equal(els.surface.src, consoleSrc, other);
  }
  bridge.emit('proxy-upstream-down', 'https://127.0.0.1:41250');
  assertShowing(els, 'http://127.0.0.1:50001');
  assert.equal(page.state.handoff, null);
  // Again: nothing is remembered any more.
  els.surface.src = 'marker';
  bridge.emit('proxy-upstream-down', 'https://127.0.0.1:41250');
  assert.equal(els.surface.src, 'marker');
});

test('try again reruns both calls and forgets the handoff', async () => {
  const doc = stubDocument();
  const bridge = stubBridge();
  const page = Page.start(doc, bridge);
  bridge.last('companion_info').resolve(null);
  await settle();
  bridge.last('start_companion_surface').reject("couldn't start companion: <b>no</b> & more");
  await settle();
  // Markup in the error shows literally: it is only ever set as text.
  assert.equal(doc.els.msg.textContent, "couldn't start companion: <b>no</b> & more");
  assert.equal(doc.els.msg.innerHTML, undefined);

  // A handoff while failed is remembered but shown nowhere.
  bridge.emit('companion-handoff', { url: 'http://127.0.0.1:50009', upstream: 'https://127.0.0.1:41250' });
  assert.equal(doc.els.surface.hidden, true);
  assert.notEqual(page.state.handoff, null);

  doc.els.retry.click();
  assert.equal(doc.els.retry.hidden, true);
  assert.equal(doc.els.spinner.hidden, false);
  assert.equal(doc.els.msg.textContent, 'Starting\u2026');
  assert.deepEqual(bridge.calls.map((c) => c.name),
    ['companion_info', 'start_companion_surface', 'companion_info']);
  bridge.last('companion_info').resolve({ name: 'Kessimbar Manager' });
  await settle();
  // A handoff during the boot is dropped by its success.
  bridge.emit('companion-handoff', { url: 'http://127.0.0.1:50010', upstream: 'https://127.0.0.1:46900' });
  bridge.last('start_companion_surface').resolve('http://127.0.0.1:50011');
  await settle();
  assertShowing(doc.els, 'http://127.0.0.1:50011');
  assert.equal(page.state.handoff, null);
  bridge.emit('proxy-upstream-down', 'https://127.0.0.1:46900');
  assertShowing(doc.els, 'http://127.0.0.1:50011');
});

test('a failed subscription is ignored', async () => {
  const doc = stubDocument();
  const bridge = stubBridge({ listen: () => Promise.reject(new Error('not allowed')) });
  Page.start(doc, bridge);
  bridge.last('companion_info').resolve(null);
  await settle();
  bridge.last('start_companion_surface').resolve('http://127.0.0.1:50001');
  await settle();
  assertShowing(doc.els, 'http://127.0.0.1:50001');
});

test('rejection values become text', () => {
  assert.equal(Page.errorText('plain text'), 'plain text');
  assert.equal(Page.errorText(new Error('x')), 'Error: x');
  assert.equal(Page.errorText(42), '42');
});
