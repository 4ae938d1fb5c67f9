// The start page's logic, free of the DOM: which view shows, what the bar says, the run-mode
// radios, the name saver's debounce, the console address and the message bridge's checks.
// The build inlines this file into start_page.html; node's test runner loads it as a module.
(function (root) {
  'use strict';

  var NAME_DELAY_MS = 600;

  function isLoopbackHost(host) {
    var h = String(host).toLowerCase();
    if (h === 'localhost' || h === '[::1]') return true;
    var m = /^127\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(h);
    if (!m) return false;
    return m.slice(1).every(function (p) { return Number(p) <= 255; });
  }

  // The `console` query parameter, only as an http(s) address on a loopback host; else "".
  function consoleAddress(search) {
    var raw;
    try {
      raw = new URLSearchParams(search || '').get('console');
    } catch (e) {
      return '';
    }
    if (!raw) return '';
    var url;
    try {
      url = new URL(raw);
    } catch (e) {
      return '';
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return '';
    if (url.username || url.password) return '';
    if (!isLoopbackHost(url.hostname)) return '';
    return url.href;
  }

  // The view after a status refresh; settings is never left by a refresh.
  function viewAfterRefresh(view, daemon, hasConsole) {
    if (view === 'console' && !daemon) return 'offline';
    if (view === 'offline' && daemon && hasConsole) return 'console';
    return view;
  }

  // The view that "Done" (or the Settings button in the settings view) returns to.
  function viewAfterSettings(hasConsole) {
    return hasConsole ? 'console' : 'offline';
  }

  function displayName(status) {
    if (status && status.name) return String(status.name);
    if (status && status.hostname) return String(status.hostname);
    return 'Kessimbar Manager';
  }

  function nicknameText(status) {
    return status && status.nickname ? 'Nickname: ' + status.nickname : '';
  }

  // `pending` is the daemon action in flight ('start' or 'stop', from the click until its
  // answer), else null. After a start's answer the companion's status says `starting` until the
  // daemon answers or the start failed.
  function stateText(status, pending) {
    if (!status) return 'Checking...';
    if (pending === 'stop') return 'daemon stopping...';
    if (status.daemon) {
      return status.version ? 'daemon running \u00b7 v' + status.version : 'daemon running';
    }
    if (pending === 'start' || status.starting) return 'daemon starting...';
    return 'daemon stopped';
  }

  function showStart(status) {
    return !!status && !status.daemon;
  }

  // Start and Stop wait while an action is in flight or the daemon is starting.
  function daemonButtonsDisabled(status, pending) {
    return !!pending || (!!status && !!status.starting);
  }

  // Under "always" and "login" a stopped daemon would only come back.
  function showStop(status) {
    return !!status && !!status.daemon && status.mode !== 'always' && status.mode !== 'login';
  }

  // One radio per run mode, in their order. An unavailable mode is disabled unless current.
  function modeRadios(status) {
    var modes = (status && Array.isArray(status.modes)) ? status.modes : [];
    return modes.map(function (m) {
      var current = m.id === status.mode;
      return {
        id: String(m.id),
        label: String(m.label) + (m.reason ? ' - ' + m.reason : ''),
        checked: current,
        disabled: !m.available && !current,
      };
    });
  }

  // The error line's text for a failed action: the answer's error, else the status number.
  function actionError(httpStatus, body) {
    if (body && typeof body.error === 'string' && body.error) return body.error;
    return String(httpStatus);
  }

  function hostMessage(status) {
    return { kessimbar: 'host', ostrelApp: !!status && status.ostrelApp === true };
  }

  // "host?" or "open-ostrel" for a message from the console frame's window; null for
  // anything else (another window, another shape).
  function frameRequest(event, frameWindow) {
    if (!event || !frameWindow || event.source !== frameWindow) return null;
    var d = event.data;
    if (!d || typeof d !== 'object') return null;
    if (d.kessimbar === 'host?' || d.kessimbar === 'open-ostrel') return d.kessimbar;
    return null;
  }

  // The display name field: every keystroke marks it dirty and restarts one timer; when it
  // fires, the trimmed name, if not empty, is saved. flush() stops the timer and saves a dirty
  // name at once. save(name) returns a promise of success.
  function createNameSaver(save, timers, delay) {
    var t = timers || { set: setTimeout, clear: clearTimeout };
    var wait = delay === undefined ? NAME_DELAY_MS : delay;
    var dirty = false;
    var timer = null;
    var value = '';

    function stopTimer() {
      if (timer !== null) t.clear(timer);
      timer = null;
    }
    function send() {
      var name = String(value).trim();
      if (!dirty || !name) return Promise.resolve(false);
      return Promise.resolve(save(name)).then(function (ok) {
        if (ok && String(value).trim() === name) dirty = false;
        return ok;
      });
    }
    return {
      reset: function (text) {
        stopTimer();
        value = text;
        dirty = false;
      },
      input: function (text) {
        value = text;
        dirty = true;
        stopTimer();
        timer = t.set(function () {
          timer = null;
          send();
        }, wait);
      },
      flush: function () {
        stopTimer();
        return send();
      },
      isDirty: function () { return dirty; },
    };
  }

  var api = {
    NAME_DELAY_MS: NAME_DELAY_MS,
    isLoopbackHost: isLoopbackHost,
    consoleAddress: consoleAddress,
    viewAfterRefresh: viewAfterRefresh,
    viewAfterSettings: viewAfterSettings,
    displayName: displayName,
    nicknameText: nicknameText,
    stateText: stateText,
    showStart: showStart,
    showStop: showStop,
    daemonButtonsDisabled: daemonButtonsDisabled,
    modeRadios: modeRadios,
    actionError: actionError,
    hostMessage: hostMessage,
    frameRequest: frameRequest,
    createNameSaver: createNameSaver,
  };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = api;
  } else {
    root.StartPage = api;
  }
})(this);
