// The web console: three sections (servers, toolboxes, connections) read from the API and the
// dialogs that perform every action. The DOM is built with textContent, attributes and
// addEventListener only: names, labels and replies from the API are never parsed as markup.
"use strict";
(() => {
  const K = KessimbarConsole;
  const BASE = K.baseOf(location.pathname);
  const REMOTE_VIEW = K.isRemoteView(BASE);
  const FRAMED = window.parent !== window;
  let host = { ostrelApp: false };
  let lifecycles = {};

  const $ = (id) => document.getElementById(id);

  // Elements: el("button", {class: "btn", title: "x"}, "text", child, ...).
  function el(tag, attrs, ...children) {
    const n = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === "onclick") n.addEventListener("click", v);
      else n.setAttribute(k, v === true ? "" : String(v));
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      n.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return n;
  }
  const show = (n, on) => n.classList.toggle("hidden", !on);

  // One API request under BASE; a non-success status throws with the answer's error.
  async function api(path, options = {}) {
    const headers = Object.assign({ "Content-Type": "application/json" }, options.headers || {});
    const res = await fetch(BASE + path, Object.assign({}, options, { headers }));
    const text = await res.text();
    let body = null;
    try { body = text ? JSON.parse(text) : null; } catch { body = null; }
    if (!res.ok) throw new Error((body && body.error) || "HTTP " + res.status);
    return body;
  }
  const post = (path, body) => api(path, { method: "POST", body: JSON.stringify(body) });
  const enc = encodeURIComponent;

  let toastTimer = null;
  function toast(msg, isError) {
    const t = $("toast");
    t.textContent = msg;
    t.classList.toggle("err", !!isError);
    show(t, true);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => show(t, false), 3200);
  }
  const fail = (e) => toast(e.message, true);

  const badge = (status) => { const b = K.statusBadge(status); return el("span", { class: "badge " + b.cls }, b.text); };
  const chip = (role) => { const c = K.roleChip(role); return el("span", { class: "chip " + c.cls, title: c.hint || null }, c.text); };
  const pill = (cls, text) => el("span", { class: "pill " + cls }, text);
  const tag = (t) => el("span", { class: "tag " + t.sev, title: t.hint || null }, t.text);
  // A row's buttons carry a data-key ("server:<id>:manage"), so that a redrawn list gives the
  // focus to the same button of the same row, and a dialog's opener is found again.
  const gear = (onclick, title, key) => el("button", { class: "icon-btn", title, "aria-label": title,
    "data-key": key || null, onclick }, "⚙");
  const byKey = (root, key) => [...root.querySelectorAll("[data-key]")].find((n) => n.dataset.key === key) || null;
  // Replaces a list's content; the focus stays on the same button when the list held it.
  function render(box, ...nodes) {
    const focused = box.contains(document.activeElement) ? document.activeElement.dataset.key : undefined;
    box.replaceChildren(...nodes);
    const again = focused && byKey(box, focused);
    if (again) again.focus();
  }

  // Dialogs: one open at a time. Opening one focuses its first control and remembers the
  // control that opened it; Tab and Shift+Tab cycle through its controls; closing it (a
  // backdrop click, a data-close button, Escape or its action) gives the focus back to that
  // control. A dialog opened from another one (which closes first) returns to the first opener.
  const onClose = {};
  const openers = {};
  const openModal = () => document.querySelector(".modal:not(.hidden)");
  function controlsOf(m) {
    return [...m.querySelectorAll("button, select, input, textarea, a[href], [tabindex]")]
      .filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0);
  }
  function openDlg(id) {
    const m = $(id);
    const active = document.activeElement;
    const from = active && active.closest(".modal");
    openers[id] = from ? openers[from.id] : active;
    // One dialog at a time, also when this one opens after a request another was opened
    // during: the other closes first.
    for (const other of document.querySelectorAll(".modal:not(.hidden)")) {
      if (other !== m) closeDlg(other.id);
    }
    show(m, true);
    const first = controlsOf(m)[0];
    if (first) first.focus();
  }
  function closeDlg(id) {
    const m = $(id);
    const wasOpen = !m.classList.contains("hidden");
    show(m, false);
    const opener = openers[id];
    if (onClose[id]) onClose[id]();
    if (!wasOpen || !opener || openModal()) return;
    // A list redrawn while the dialog was open holds a new copy of the opener.
    const key = opener.dataset && opener.dataset.key;
    const target = opener.isConnected ? opener : key ? byKey(document, key) : null;
    if (target) target.focus();
  }
  for (const m of document.querySelectorAll(".modal")) {
    m.addEventListener("click", (ev) => { if (ev.target === m) closeDlg(m.id); });
    for (const b of m.querySelectorAll("[data-close]")) b.addEventListener("click", () => closeDlg(m.id));
  }
  document.addEventListener("keydown", (ev) => {
    const open = openModal();
    if (!open) return;
    if (ev.key === "Escape") {
      closeDlg(open.id);
      return;
    }
    if (ev.key !== "Tab") return;
    const controls = controlsOf(open);
    const first = controls[0];
    const last = controls[controls.length - 1];
    const active = document.activeElement;
    const outside = !open.contains(active);
    if (!controls.length) ev.preventDefault();
    else if (ev.shiftKey && (outside || active === first)) { ev.preventDefault(); last.focus(); }
    else if (!ev.shiftKey && (outside || active === last)) { ev.preventDefault(); first.focus(); }
  });
  const leadOn = (from, fn) => () => { closeDlg(from); fn(); };

  // A button that is disabled and shows a spinner while its action runs, so that a second click
  // sends nothing; it is restored either way, and a failure is toasted. Disabling it drops its
  // focus: the focus comes back to it unless the action put it elsewhere.
  async function busy(btn, fn) {
    const saved = [...btn.childNodes];
    const focused = document.activeElement === btn;
    btn.disabled = true;
    btn.replaceChildren(el("span", { class: "spinner" }));
    try { await fn(); } catch (e) { fail(e); } finally {
      btn.replaceChildren(...saved);
      btn.disabled = false;
      if (focused && document.activeElement === document.body) btn.focus();
    }
  }
  const later = (ms, fn) => setTimeout(fn, ms);
  const placeholder = (cls, text) => el("div", { class: cls }, text);
  function markupPlaceholder(html) {
    const d = el("div", { class: "empty" });
    d.innerHTML = html; // fixed text of this page, never API text
    return d;
  }
  function table(columns, rows) {
    return el("table", { class: "ks-table" },
      el("thead", {}, el("tr", {}, ...columns.map((c) => el("th", {}, c)))),
      el("tbody", {}, ...rows));
  }

  // ---- header ----
  async function loadInfo() {
    try {
      const info = await api("/api/info");
      $("statusDot").classList.add("lit");
      $("title").textContent = info.hostname || info.name || "Kessimbar Manager";
      $("subline").textContent = info.os + " · port " + info.httpPort;
      $("nickname").textContent = "Nickname: " + info.nickname;
    } catch {
      $("statusDot").classList.remove("lit");
      $("subline").textContent = "unreachable";
    }
  }
  async function loadProfile() {
    const box = $("profileTags");
    try {
      const p = await api("/api/profile");
      box.replaceChildren(...K.profileTags(p).map(tag));
    } catch (e) {
      box.replaceChildren(el("span", { class: "sub" }, e.message));
    }
  }

  // ---- servers ----
  let servers = [];
  async function loadServers() {
    const box = $("servers");
    try {
      try { lifecycles = (await api("/api/servers/lifecycle")).lifecycle || {}; } catch { lifecycles = {}; }
      servers = (await api("/api/servers")).servers || [];
    } catch (e) {
      render(box, placeholder("error", "Couldn't load servers: " + e.message));
      return;
    }
    if (!servers.length) {
      render(box, markupPlaceholder("No servers. Manage Servers &rarr; Launch to start one."));
      return;
    }
    render(box, table(["State", "Name", "Port", "Toolbox", "Role", ""],
      K.sortServers(servers).map((s) => el("tr", {},
        el("td", {}, badge(s.status)),
        el("td", {}, s.name || K.shortId(s.serverId)),
        el("td", {}, s.port || "—"),
        el("td", {}, s.toolboxName || "—", s.unlinked ? pill("warn", "unlinked") : null,
          s.seedInLibrary ? pill("ok", "seed in library") : null),
        el("td", {}, chip(s.role)),
        el("td", { class: "actions" },
          s.status === "running" && !REMOTE_VIEW
            ? el("button", { class: "icon-btn blue", title: "Open", "data-key": "server:" + s.serverId + ":open",
              onclick: () => openServer(s) }, "↗") : null,
          gear(() => openServerDlg(s), "Manage server", "server:" + s.serverId + ":manage"))))));
  }
  function openServer(s) {
    window.open("https://" + location.hostname + ":" + s.port, "_blank", "noopener");
  }

  // ---- toolboxes ----
  let toolboxRows = [];
  async function loadToolboxes() {
    const box = $("toolboxes");
    const soft = (p) => p.catch(() => null);
    let list;
    try {
      const [t, a, p, s] = await Promise.all([api("/api/toolboxes"), soft(api("/api/archives")),
        soft(api("/api/points")), soft(api("/api/servers"))]);
      list = K.mergeToolboxes(t && t.toolboxes, a && a.archives, p, s && s.servers);
    } catch (e) {
      render(box, placeholder("error", e.message));
      return;
    }
    toolboxRows = list;
    if (!list.length) {
      render(box, markupPlaceholder("No toolboxes. Manage Toolboxes &rarr; Import to add one."));
      return;
    }
    render(box, table(["Name", "Id", "Presence", ""], list.map((r) => el("tr", {},
      el("td", {}, r.name || r.id),
      el("td", { class: "mono" }, r.id),
      el("td", {}, el("span", { class: "pick", onclick: () => openToolboxDlg(r) },
        ...K.toolboxChips(r).map((c) => el("span", { class: "chip " + c.cls }, c.text)))),
      el("td", { class: "actions" }, gear(() => openToolboxDlg(r), "Manage toolbox", "toolbox:" + r.id + ":manage"))))));
  }

  // ---- connections ----
  async function loadConnections() {
    const box = $("connections");
    let rows;
    try {
      const [c, p] = await Promise.all([api("/api/clients"), api("/api/peers")]);
      rows = K.mergeConnections(c && c.clients, p && p.peers);
    } catch (e) {
      render(box, placeholder("error", K.trustManagedLocally(e.message)
        ? "Trust is managed from the machine itself." : e.message));
      return;
    }
    if (!rows.length) {
      render(box, placeholder("empty", "Nothing trusted yet. Pair a device, or peer with another manager."));
      return;
    }
    render(box, table(["Nickname", "Kind", "Device", "Access", ""], rows.map((r) => el("tr", {},
      el("td", {}, r.nickname),
      el("td", {}, r.kind),
      el("td", {}, r.label),
      el("td", {}, K.accessText(r)),
      el("td", { class: "actions" },
        r.peer && !REMOTE_VIEW ? el("button", { class: "icon-btn blue", title: "Open its console",
          "data-key": "connection:" + r.fingerprint + ":console",
          onclick: () => { location.href = "/peer/" + enc(r.fingerprint) + "/"; } }, "↗") : null,
        r.client && r.kind === "ostrel" && !r.peer && !REMOTE_VIEW && host.ostrelApp
          ? el("button", { class: "btn", "data-key": "connection:" + r.fingerprint + ":ostrel",
            onclick: () => window.parent.postMessage({ kessimbar: "open-ostrel" }, "*") }, "Open Ostrel")
          : null,
        gear(() => openConnectionDlg(r), "Manage connection", "connection:" + r.fingerprint + ":manage"))))));
  }

  function refreshAll() {
    loadInfo();
    loadServers().then(() => Promise.all([loadConnections(), loadProfile(), loadToolboxes()]));
  }

  // ---- launch ----
  function fillOptions(select, options) {
    select.replaceChildren(...options.map((o) => el("option", { value: o.value }, o.label)));
  }
  fillOptions($("launchNetwork"), K.NETWORK_OPTIONS);
  fillOptions($("launchAuth"), K.AUTH_OPTIONS);
  function drawLaunchTags() {
    $("launchTags").replaceChildren(...K.launchTags($("launchNetwork").value, $("launchAuth").value).map(tag));
  }
  $("launchNetwork").addEventListener("change", drawLaunchTags);
  $("launchAuth").addEventListener("change", drawLaunchTags);
  async function openLaunchDlg() {
    $("launchNetwork").selectedIndex = 0;
    $("launchAuth").selectedIndex = 0;
    drawLaunchTags();
    const sel = $("launchToolbox");
    sel.replaceChildren();
    openDlg("launchDlg");
    try {
      const list = ((await api("/api/toolboxes")) || {}).toolboxes || [];
      if (!list.length) sel.replaceChildren(el("option", { value: "" }, "No toolboxes — import one via Manage Toolboxes"));
      else sel.replaceChildren(...list.map((t) => el("option", { value: t.id },
        (t.name || t.id) + (t.source === "library" ? " (imported)" : ""))));
    } catch (e) {
      sel.replaceChildren(el("option", { value: "" }, "Couldn't load: " + e.message));
    }
  }
  $("manageServersBtn").addEventListener("click", () => openDlg("manageServersDlg"));
  $("openLaunchBtn").addEventListener("click", leadOn("manageServersDlg", openLaunchDlg));
  $("launchBtn").addEventListener("click", async () => {
    const toolboxId = $("launchToolbox").value;
    if (!toolboxId) { toast("Pick a toolbox", true); return; }
    await busy($("launchBtn"), async () => {
      await post("/api/servers/launch", { toolboxId, network: $("launchNetwork").value, authorization: $("launchAuth").value });
      closeDlg("launchDlg");
      toast("Server launching…");
      later(1500, loadServers);
    });
  });

  // ---- server dialog ----
  let current = null; // the server record the dialog is open for
  let relinkOptions = [];
  onClose.serverDlg = () => { current = null; relinkOptions = []; };
  function openServerDlg(s) {
    current = s;
    const running = s.status === "running";
    $("serverTitle").textContent = s.name || K.shortId(s.serverId);
    $("serverSub").textContent = K.serverSubline(s);
    $("pullSelect").value = "";
    $("openServerBtn").disabled = !running;
    show($("openServerBtn"), !REMOTE_VIEW);
    $("stopBtn").disabled = !running;
    const canUpdate = !!s.seededFrom && !!s.seedInLibrary;
    show($("lineageSection"), !!s.unlinked || !!s.seededFrom);
    show($("unlinkedInfo"), !!s.unlinked);
    show($("seededInfo"), !!s.seededFrom);
    $("seededInfo").textContent = s.seededFrom ? "seeded from " + s.seededFrom + (s.seedInLibrary ? " · seed in library" : "") : "";
    show($("updateSeedBtn"), canUpdate);
    show($("relinkToggleBtn"), !!s.unlinked);
    $("updateSeedBtn").disabled = running;
    $("relinkToggleBtn").disabled = running;
    show($("stopFirstHint"), running && (canUpdate || !!s.unlinked));
    show($("relinkPanel"), false);
    const lc = lifecycles[s.serverId] || {};
    $("lcAutostart").value = lc.autostart || "daemon-start";
    $("lcAutoclose").value = lc.autoclose || "never";
    $("lcIdle").value = lc.idleMinutes || 15;
    show($("lcIdleField"), $("lcAutoclose").value === "timeout");
    openDlg("serverDlg");
  }
  $("restartBtn").addEventListener("click", async () => {
    const s = current;
    const pull = $("pullSelect").value;
    await busy($("restartBtn"), async () => {
      await post("/api/servers/restart", { serverId: s.serverId, pull });
      toast(K.restartToast(s, pull));
      closeDlg("serverDlg");
      later(1200, loadServers);
    });
  });
  $("openServerBtn").addEventListener("click", () => current && openServer(current));
  $("stopBtn").addEventListener("click", async () => {
    const s = current;
    const name = s.name || s.serverId;
    if (!confirm("Stop " + name + "?")) return;
    await busy($("stopBtn"), async () => {
      await post("/api/servers/stop", { serverId: s.serverId });
      toast("Stopped " + name);
      closeDlg("serverDlg");
      later(800, loadServers);
    });
  });
  function askServerId(s, text) {
    const c = K.confirmedId(prompt(text + "\n\nType the server id to confirm: " + s.serverId), s.serverId);
    if (c.cancelled) return null;
    if (!c.ok) { toast("Confirmation did not match — nothing done", true); return null; }
    return c.confirm;
  }
  $("updateSeedBtn").addEventListener("click", async () => {
    const s = current;
    const confirmText = askServerId(s, "The toolbox code under this server's data is replaced by the library seed " +
      s.seededFrom + ". Proceed only if you trust that seed.");
    if (confirmText === null) return;
    await busy($("updateSeedBtn"), async () => {
      await post("/api/servers/update-from-seed", { serverId: s.serverId, confirm: confirmText });
      toast("Updated from seed " + s.seededFrom + " — restart to run it");
      closeDlg("serverDlg");
      later(800, loadServers);
    });
  });
  $("relinkToggleBtn").addEventListener("click", async () => {
    const panel = $("relinkPanel");
    const opening = panel.classList.contains("hidden");
    show(panel, opening);
    if (!opening) return;
    const sel = $("relinkSelect");
    sel.replaceChildren();
    const choices = [];
    try { choices.push(...K.relinkChoices((await api("/api/archives")).archives, "", "origin on this machine")); } catch { /* unreachable: skipped */ }
    let peers = [];
    try { peers = ((await api("/api/peers")) || {}).peers || []; } catch { peers = []; }
    for (const p of peers) {
      try {
        const a = await api("/peer/" + enc(p.fingerprint) + "/api/archives");
        choices.push(...K.relinkChoices(a.archives, p.fingerprint, "origin on " + K.peerLabel(p)));
      } catch { /* an unreachable peer is skipped */ }
    }
    relinkOptions = choices;
    if (!choices.length) sel.replaceChildren(el("option", { value: "" }, "No origins reachable — host one first"));
    else sel.replaceChildren(...choices.map((c, i) => el("option", { value: String(i) }, c.label)));
  });
  $("relinkBtn").addEventListener("click", async () => {
    const s = current;
    const choice = relinkOptions[Number($("relinkSelect").value)];
    if ($("relinkSelect").value === "" || !choice) { toast("Pick an origin", true); return; }
    const confirmText = askServerId(s, "Re-linking hard-resets this server's toolbox to " + choice.label + ".");
    if (confirmText === null) return;
    await busy($("relinkBtn"), async () => {
      await post("/api/servers/relink", { serverId: s.serverId, toolboxId: choice.toolboxId, peer: choice.peer, confirm: confirmText });
      toast("Re-linked to " + choice.toolboxId + " — restart to run the topology's code");
      closeDlg("serverDlg");
      later(800, loadServers);
    });
  });
  async function saveLifecycle() {
    const autoclose = $("lcAutoclose").value;
    show($("lcIdleField"), autoclose === "timeout");
    try {
      await post("/api/servers/lifecycle", { serverId: current.serverId, autostart: $("lcAutostart").value,
        autoclose, idleMinutes: K.idleMinutes($("lcIdle").value) });
      toast(autoclose === "timeout" ? "Saved — idle timeout applies on the server's next restart" : "Lifecycle saved");
    } catch (e) { fail(e); }
  }
  for (const id of ["lcAutostart", "lcAutoclose", "lcIdle"]) $(id).addEventListener("change", saveLifecycle);

  // ---- toolboxes dialogs ----
  $("manageToolboxesBtn").addEventListener("click", () => openDlg("manageToolboxesDlg"));
  $("importOptBtn").addEventListener("click", () => $("importFile").click());
  $("importFile").addEventListener("change", async () => {
    const input = $("importFile");
    const file = input.files && input.files[0];
    if (!file) return;
    try {
      const res = await fetch(BASE + "/api/toolboxes/import", { method: "POST",
        headers: { "Content-Type": "application/zip" }, body: await file.arrayBuffer() });
      let body = null;
      try { body = await res.json(); } catch { body = null; }
      if (!res.ok) throw new Error((body && body.error) || "HTTP " + res.status);
      const seed = (body && body.imported) || {};
      toast("Imported " + (seed.name || seed.toolboxId));
      loadToolboxes();
    } catch (e) { fail(e); } finally { input.value = ""; }
  });
  $("hostOptBtn").addEventListener("click", leadOn("manageToolboxesDlg", () => openDlg("hostDlg")));
  $("adoptOptBtn").addEventListener("click", leadOn("manageToolboxesDlg", () => openDlg("adoptDlg")));
  $("hostBtn").addEventListener("click", async () => {
    const toolboxId = $("hostId").value.trim();
    if (!toolboxId) { toast("Enter a toolbox id", true); return; }
    await busy($("hostBtn"), async () => {
      const r = await post("/api/archives", { toolboxId });
      toast("Archive created — git push a checkout to " + r.url);
      $("hostId").value = "";
      closeDlg("hostDlg");
      loadToolboxes();
    });
  });
  $("adoptBtn").addEventListener("click", async () => {
    const path = $("adoptPath").value.trim();
    if (!path) { toast("Enter the checkout's absolute path", true); return; }
    await busy($("adoptBtn"), async () => {
      const r = await post("/api/checkouts/adopt", { path });
      toast("Adopted as a checkout of " + ((r.checkout && r.checkout.toolboxId) || r.toolboxId));
      $("adoptPath").value = "";
      closeDlg("adoptDlg");
      loadToolboxes();
    });
  });

  // One action of the toolbox dialog: after its confirmation (when it asks one) its button is
  // busy while the request runs; success closes the dialog and reloads the toolboxes.
  const toolboxAction = (question, fn) => async (ev) => {
    const btn = ev.currentTarget;
    if (question && !confirm(question)) return;
    await busy(btn, async () => { await fn(); closeDlg("toolboxDlg"); loadToolboxes(); });
  };
  function openToolboxDlg(r) {
    $("toolboxTitle").textContent = r.name || r.id;
    $("toolboxSub").textContent = r.id;
    const parts = [];
    if (r.servers.length) {
      parts.push(el("div", { class: "dlg-section" }, el("h3", {}, "Running on " + K.runningCount(r)),
        ...r.servers.map((s) => el("div", { class: "line" }, badge(s.status), s.name || K.shortId(s.serverId),
          el("span", { class: "sub" }, "port " + s.port), chip(s.role),
          gear(() => { closeDlg("toolboxDlg"); openServerDlg(s); }, "Manage server")))));
    }
    if (r.origin) {
      parts.push(el("div", { class: "dlg-section" }, el("h3", {}, "Hosted archive"), el("div", { class: "line" },
        el("button", { class: "btn", onclick: () => { closeDlg("toolboxDlg"); openRightsDlg(r.id); } }, "Rights…"),
        el("button", { class: "btn danger", onclick: toolboxAction("Delete the hosted archive for " + r.id +
          "? This destroys an ORIGIN — nothing can pull from here anymore.", async () => {
          await api("/api/archives/" + enc(r.id), { method: "DELETE" });
          toast("Archive deleted");
        }) }, "Delete archive"))));
    }
    for (const c of r.checkouts) {
      parts.push(el("div", { class: "dlg-section" }, el("h3", {}, "Checkout"), el("div", { class: "line" },
        el("span", { class: "mono" }, c.path + (c.ok === false ? " — " + (c.note || "missing") : "")),
        el("button", { class: "btn", onclick: toolboxAction(null, async () => {
          await post("/api/checkouts/forget", { path: c.path });
          toast("Unregistered — files untouched");
        }) }, "Forget"))));
    }
    if (r.source === "library") {
      parts.push(el("div", { class: "dlg-section" }, el("h3", {}, "Imported seed"), el("div", { class: "line" },
        el("button", { class: "btn danger", onclick: toolboxAction("Remove the seed " + r.id + " from the library?", async () => {
          await api("/api/toolboxes/library/" + enc(r.id), { method: "DELETE" });
          toast("Removed");
        }) }, "Remove from library"))));
    }
    if (!parts.length) parts.push(placeholder("empty", "Launchable source only — nothing to manage here."));
    $("toolboxBody").replaceChildren(...parts);
    openDlg("toolboxDlg");
  }
  // ---- archive rights ----
  let rightsId = "";
  async function listRights() {
    const box = $("rightsList");
    try {
      const r = await api("/api/archives/" + enc(rightsId) + "/rights");
      const rows = [];
      for (const mode of ["read", "push"]) {
        for (const fp of (r.rights && r.rights[mode]) || []) {
          rows.push(el("div", { class: "line" }, el("span", { class: "chip info" }, mode),
            el("span", { class: "mono" }, K.shortId(fp)),
            el("button", { class: "btn quiet", onclick: (ev) => busy(ev.currentTarget, async () => {
              await post("/api/archives/" + enc(rightsId) + "/rights", { fingerprint: fp, mode, allow: false });
              listRights();
            }) }, "Deny")));
        }
      }
      box.replaceChildren(...(rows.length ? rows
        : [placeholder("empty", "No rights granted — only this machine (loopback) can read or push.")]));
    } catch (e) { box.replaceChildren(placeholder("error", e.message)); }
  }
  async function openRightsDlg(id) {
    rightsId = id;
    $("rightsSub").textContent = id;
    const sel = $("rightsKey");
    let keys = [];
    try { keys = ((await api("/api/clients")) || {}).clients || []; } catch { keys = []; }
    if (!keys.length) sel.replaceChildren(el("option", { value: "" }, "no paired keys"));
    else sel.replaceChildren(...keys.map((k) => el("option", { value: k.fingerprint }, K.keyLabel(k))));
    openDlg("rightsDlg");
    listRights();
  }
  $("rightsAllowBtn").addEventListener("click", async () => {
    const fingerprint = $("rightsKey").value;
    if (!fingerprint) { toast("No paired key selected", true); return; }
    await busy($("rightsAllowBtn"), async () => {
      await post("/api/archives/" + enc(rightsId) + "/rights", { fingerprint, mode: $("rightsMode").value, allow: true });
      listRights();
    });
  });

  // ---- connections dialogs ----
  $("manageConnectionsBtn").addEventListener("click", () => openDlg("manageConnectionsDlg"));
  $("pairOptBtn").addEventListener("click", leadOn("manageConnectionsDlg", async () => {
    try {
      const r = await post("/api/pair/new", {});
      $("pairCode").value = r.code;
      const minutes = K.validityMinutes(r.expiresAt, Date.now());
      $("pairText").textContent = "Enter this code in the Kessimbar app, or run `kessimbar-ostrel pair` with it, on the device to pair. It is valid for " +
        minutes + " minutes and works once.";
      openDlg("pairDlg");
    } catch (e) { fail(e); }
  }));
  $("pairCopyBtn").addEventListener("click", async () => {
    try { await navigator.clipboard.writeText($("pairCode").value); toast("Copied"); } catch (e) { fail(e); }
  });

  let probe = null;
  $("peerOptBtn").addEventListener("click", leadOn("manageConnectionsDlg", () => {
    $("peerAddr").value = "";
    $("peerCode").value = "";
    $("probeResult").textContent = "";
    probe = null;
    $("peerBtn").disabled = true;
    openDlg("peerDlg");
    scan();
  }));
  async function scan() {
    const box = $("discoverList");
    box.replaceChildren(el("span", { class: "spinner" }));
    try {
      const found = ((await api("/api/peers/discover")) || {}).managers || [];
      if (!found.length) {
        box.replaceChildren(placeholder("empty", "No other managers answered. Make sure it's running, or add it by address."));
        return;
      }
      box.replaceChildren(...found.map((m) => {
        const select = m.peered ? null
          : el("button", { class: "btn", onclick: (ev) => { ev.stopPropagation(); pick(); } }, "Select");
        const pick = () => { if (!select.disabled) probeAt(m.host, m.port, select); };
        return el("div", { class: "line" + (m.peered ? " dim" : " pick"), onclick: m.peered ? null : pick },
          el("b", {}, m.hostname || m.host), el("span", { class: "sub" }, "Nickname: " + m.nickname),
          el("span", { class: "mono" }, m.host + (m.peered ? " · already peered" : "")), select);
      }));
    } catch (e) { box.replaceChildren(placeholder("error", e.message)); }
  }
  $("scanBtn").addEventListener("click", scan);
  $("addrToggleBtn").addEventListener("click", () => show($("addrRow"), $("addrRow").classList.contains("hidden")));
  $("probeBtn").addEventListener("click", () => {
    const text = $("peerAddr").value.trim();
    if (!text) { toast("Enter the other manager's address", true); return; }
    const a = K.splitAddress(text);
    probeAt(a.host, a.port, $("probeBtn"));
  });
  // A probe takes up to 5 seconds for each port it tries: the button that asked for it is busy.
  async function probeAt(hostName, port, btn) {
    await busy(btn, async () => {
      const r = await post("/api/peers/probe", { host: hostName, port });
      probe = { host: hostName, port: r.port, fingerprint: r.fingerprint };
      $("probeResult").replaceChildren(el("div", {}, "Nickname: " + r.nickname + (r.name ? " · " + r.name : "")),
        el("div", {}, "Fingerprint: " + r.fingerprint),
        el("div", { class: "sub" }, "Compare this with the other manager's screen."));
      $("peerBtn").disabled = false;
      $("peerCode").focus();
    });
  }
  $("peerBtn").addEventListener("click", async () => {
    const pairingCode = $("peerCode").value.trim();
    if (!pairingCode) { toast("Enter the pairing code minted on the other manager", true); return; }
    await busy($("peerBtn"), async () => {
      const r = await post("/api/peers", { host: probe.host, port: probe.port, pairingCode, expectedFingerprint: probe.fingerprint });
      toast("Peered with " + r.nickname + " — this manager now acts there");
      closeDlg("peerDlg");
      loadConnections();
    });
  });

  let conn = null;
  onClose.connectionDlg = () => { conn = null; };
  function openConnectionDlg(r) {
    conn = r;
    $("connTitle").textContent = r.nickname;
    $("connSub").textContent = [r.kind, r.label, K.shortId(r.fingerprint) + "…"].filter(Boolean).join(" · ");
    const lines = [];
    if (r.client) {
      const caps = r.client.capabilities || [];
      lines.push(el("div", { class: "line" }, "Can act here: " + (caps.length ? caps.join(", ") : "nothing") +
        " · last seen " + K.lastSeenText(r.client.lastSeenAt)));
    }
    if (r.peer) lines.push(el("div", { class: "line" }, "This machine acts there: " + r.peer.host + ":" + r.peer.port));
    if (!lines.length) lines.push(el("div", { class: "line" }, "No access in either direction."));
    $("connBody").replaceChildren(...lines);
    const actions = [];
    const fp = enc(r.fingerprint);
    if (r.peer) {
      const check = el("button", { class: "btn" }, "Check the grant");
      check.addEventListener("click", () => busy(check, async () => {
        const a = await post("/api/peers/" + fp + "/check", {});
        if (a.ok) toast("Grant works — " + a.instances + " instance(s) visible there");
        else toast("Check failed (HTTP " + a.status + ") — revoked on the grantor?", true);
      }));
      actions.push(check);
    }
    if (r.client) {
      actions.push(el("button", { class: "btn danger", onclick: async (ev) => {
        const btn = ev.currentTarget;
        if (!confirm("Revoke " + r.nickname + "? The device will have to pair again.")) return;
        await busy(btn, async () => {
          await api("/api/clients/" + fp, { method: "DELETE" });
          toast("Revoked " + r.nickname);
          closeDlg("connectionDlg");
          loadConnections();
        });
      } }, "Revoke access here"));
    }
    if (r.peer) {
      actions.push(el("button", { class: "btn danger", onclick: async (ev) => {
        const btn = ev.currentTarget;
        if (!confirm("Forget " + r.nickname + "? The grant still exists on the other manager until it is revoked there.")) return;
        await busy(btn, async () => {
          await api("/api/peers/" + fp, { method: "DELETE" });
          toast("Forgotten locally");
          closeDlg("connectionDlg");
          loadConnections();
        });
      } }, "Forget this peer"));
    }
    const done = el("button", { class: "btn quiet", onclick: () => closeDlg("connectionDlg") }, "Done");
    $("connActions").replaceChildren(...actions, done);
    openDlg("connectionDlg");
  }

  // ---- the embedding page ----
  window.addEventListener("message", (ev) => {
    if (!FRAMED || ev.source !== window.parent) return;
    const d = ev.data;
    if (!d || d.kessimbar !== "host" || typeof d.ostrelApp !== "boolean") return;
    if (d.ostrelApp !== host.ostrelApp) {
      host = { ostrelApp: d.ostrelApp };
      loadConnections();
    }
  });
  if (FRAMED) window.parent.postMessage({ kessimbar: "host?" }, "*");

  $("refreshBtn").addEventListener("click", refreshAll);
  setInterval(() => { if (document.visibilityState === "visible") loadServers(); }, 6000);
  refreshAll();
})();
