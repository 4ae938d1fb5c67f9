// The start page's logic: boot the companion's surface into the full-window frame, re-enter
// it with the daemon console's address after a handoff, return to it when the daemon proxy
// loses its upstream, and show start-up errors (as plain text) with a retry button.
// The build inlines this file into index.html; node's test runner loads it as a module and
// drives it with a stub document and a stub bridge.
(function (root) {
  'use strict';

  var STARTING = 'Starting\u2026';

  // A rejection value as text: an error text unchanged, anything else in its text form.
  function errorText(e) {
    return typeof e === 'string' ? e : String(e);
  }

  // Runs the page against `doc` (getElementById, title) and `bridge` (invoke, listen).
  // Returns the page's operations and a view of its state, for tests.
  function start(doc, bridge) {
    var invoke = bridge.invoke.bind(bridge);
    var listen = bridge.listen.bind(bridge);
    var el = {
      boot: doc.getElementById('boot'),
      spinner: doc.getElementById('spinner'),
      msg: doc.getElementById('msg'),
      retry: doc.getElementById('retry'),
      surface: doc.getElementById('surface'),
    };
    var state = { homeUrl: null, handoff: null };

    function show(address) {
      el.surface.src = address;
      el.surface.hidden = false;
      el.boot.hidden = true;
    }

    function fail(message) {
      el.surface.hidden = true;
      el.boot.hidden = false;
      el.spinner.hidden = true;
      el.msg.textContent = message;
      el.retry.hidden = false;
    }

    async function boot() {
      el.boot.hidden = false;
      el.spinner.hidden = false;
      el.retry.hidden = true;
      el.msg.textContent = STARTING;
      try {
        var info = await invoke('companion_info');
        if (info && typeof info.name === 'string' && info.name !== '') doc.title = info.name;
        var url = await invoke('start_companion_surface');
        state.homeUrl = url;
        state.handoff = null;
        show(url);
      } catch (e) {
        fail(errorText(e));
      }
    }

    function onHandoff(event) {
      var p = event && event.payload;
      if (!p || typeof p !== 'object') return;
      state.handoff = { url: p.url, upstream: p.upstream };
      if (state.homeUrl != null) {
        show(state.homeUrl + '?console=' + encodeURIComponent(String(p.url)));
      }
    }

    function onUpstreamDown(event) {
      var p = event && event.payload;
      if (state.handoff === null || p !== state.handoff.upstream || state.homeUrl == null) return;
      state.handoff = null;
      show(state.homeUrl);
    }

    // Subscriptions are not waited for; one that fails is ignored.
    function subscribe(name, handler) {
      try {
        Promise.resolve(listen(name, handler)).catch(function () {});
      } catch (e) {
        // The page then never reacts to that event.
      }
    }
    subscribe('companion-handoff', onHandoff);
    subscribe('proxy-upstream-down', onUpstreamDown);
    el.retry.addEventListener('click', function () { boot(); });
    var booted = boot();

    return { state: state, boot: boot, booted: booted };
  }

  var api = { start: start, errorText: errorText, STARTING: STARTING };
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.KessimbarStartPage = api;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this);
