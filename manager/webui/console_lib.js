// Pure helpers of the web console page: no DOM, no network. The page inlines this file before
// its own script; node loads it for the helper tests (module.exports below).
"use strict";
const KessimbarConsole = (() => {
  // The directory part of the page's path without its trailing "/": "" at the root,
  // "/peer/<ref>" behind a peer proxy. Every API request goes to BASE + the absolute path.
  function baseOf(pathname) {
    const dir = String(pathname || "/").replace(/[^/]*$/, "");
    return dir.replace(/\/+$/, "");
  }

  function isRemoteView(base) {
    return base.startsWith("/peer/");
  }

  // Role chip: the three known roles as such; anything else is live (unlabeled).
  function roleChip(role) {
    if (role === "live" || role === "staging" || role === "test") {
      return { text: role, cls: role, hint: "" };
    }
    return {
      text: "live (unlabeled)",
      cls: "live",
      hint: "No role stamp: an unstamped server is treated as live.",
    };
  }

  // Status badge: running and reserved as such, anything else offline.
  function statusBadge(status) {
    const cls = status === "running" || status === "reserved" ? status : "offline";
    return { text: status || "offline", cls };
  }

  function shortId(id) {
    return String(id || "").slice(0, 12);
  }

  // Servers table order: port ascending, a missing port counting as 0.
  function sortServers(servers) {
    return [...(servers || [])].sort((a, b) => (a.port || 0) - (b.port || 0));
  }

  // Profile tags in the header, in display order.
  function profileTags(p) {
    const tags = [];
    const declared = typeof p.alwaysOnDeclared === "boolean";
    const alwaysOn = declared ? p.alwaysOnDeclared : !!p.supervised;
    if (alwaysOn) tags.push({ sev: "ok", text: "always-on" + (declared ? "" : " (detected)") });
    else tags.push({ sev: "info", text: "not always-on" });
    tags.push(
      p.supervised
        ? { sev: "ok", text: "supervised", hint: "A supervisor restarts the manager after a crash." }
        : { sev: "warn", text: "unsupervised", hint: "Nothing restarts the manager after a crash." },
    );
    if (p.tunnelReady) tags.push({ sev: "ok", text: "tunnel ready" });
    if (typeof p.diskFreeGb === "number") {
      tags.push({ sev: p.diskFreeGb < 5 ? "warn" : "info", text: p.diskFreeGb + " GB free" });
    }
    if (p.fitForServers) tags.push({ sev: "ok", text: "fit for live servers" });
    else {
      tags.push({
        sev: "info",
        text: "best for test/dev",
        hint: "Live deploys prefer an always-on, supervised node.",
      });
    }
    return tags;
  }

  // Launch option tables (value, label, tags).
  const NETWORK_OPTIONS = [
    { value: "lan-only", label: "LAN only (default)", tags: [{ sev: "info", text: "Your local network only" }] },
    { value: "localhost-only", label: "This machine only", tags: [{ sev: "info", text: "Not reachable by other devices" }] },
    {
      value: "any",
      label: "Any / public",
      tags: [{
        sev: "danger",
        text: "Server will accept connections from anywhere",
        hint: "Every interface is bound; only your firewall or router keeps outside callers away.",
      }],
    },
  ];
  const AUTH_OPTIONS = [
    {
      value: "open",
      label: "Open (default)",
      tags: [{ sev: "warn", text: "No login", hint: "Anyone who can reach the server can use it." }],
    },
    { value: "sessions", label: "Sessions (login)", tags: [{ sev: "ok", text: "Requires login" }] },
  ];

  // The severity tags shown under the launch selects.
  function launchTags(network, authorization) {
    const find = (list, v) => list.find((o) => o.value === v) || list[0];
    const tags = [...find(NETWORK_OPTIONS, network).tags, ...find(AUTH_OPTIONS, authorization).tags];
    if (network === "any" && authorization === "open") {
      tags.push({
        sev: "danger",
        text: "Public and unauthenticated — anyone on the internet who reaches it can use it.",
      });
    }
    return tags;
  }

  // One row per toolbox id from the toolbox list and (each possibly null) archives, points and
  // servers; rows sorted by id. A row's servers are every server of that toolbox, whatever its
  // status.
  function mergeToolboxes(toolboxes, archives, points, servers) {
    const rows = new Map();
    const row = (id) => {
      if (!rows.has(id)) {
        rows.set(id, { id, name: "", source: "", origin: false, checkouts: [], servers: [] });
      }
      return rows.get(id);
    };
    for (const t of toolboxes || []) {
      const r = row(t.id);
      r.name = t.name || r.name;
      r.source = t.source || r.source;
    }
    for (const a of archives || []) if (a && a.toolboxId) row(a.toolboxId).origin = true;
    for (const c of (points && points.checkouts) || []) if (c && c.toolboxId) row(c.toolboxId).checkouts.push(c);
    for (const s of servers || []) {
      if (!s || !s.toolboxId) continue;
      const r = row(s.toolboxId);
      r.servers.push(s);
      if (!r.name && s.toolboxName) r.name = s.toolboxName;
    }
    return [...rows.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }

  // How many of a toolbox row's servers run it: a stopped or reserved server does not.
  function runningCount(r) {
    return r.servers.filter((s) => s && s.status === "running").length;
  }

  // Presence chips of a toolbox row.
  function toolboxChips(r) {
    const chips = [];
    const running = runningCount(r);
    if (running) chips.push({ cls: "ok", text: "▶ " + running + (running === 1 ? " server" : " servers") });
    if (r.origin) chips.push({ cls: "ok", text: "origin" });
    if (r.checkouts.length) {
      const missing = r.checkouts.some((c) => c.ok === false);
      chips.push({ cls: missing ? "warn" : "info", text: r.checkouts.length + (r.checkouts.length === 1 ? " checkout" : " checkouts") });
    }
    if (r.source === "library") chips.push({ cls: "info", text: "seed" });
    if (r.source === "root") chips.push({ cls: "info", text: "bundled" });
    return chips;
  }

  // Inbound clients and outbound peers merged by fingerprint. A row's kind stays "client" when
  // its client record says so and is "manager" otherwise.
  function mergeConnections(clients, peers) {
    const rows = new Map();
    for (const c of clients || []) {
      rows.set(c.fingerprint, {
        fingerprint: c.fingerprint,
        nickname: c.nickname || "",
        kind: c.kind || "client",
        label: c.label || "",
        client: c,
        peer: null,
      });
    }
    for (const p of peers || []) {
      const r = rows.get(p.fingerprint);
      if (r) {
        r.peer = p;
        if (r.kind !== "client") r.kind = "manager";
        if (!r.label) r.label = p.label || "";
        if (!r.nickname) r.nickname = p.nickname || "";
      } else {
        rows.set(p.fingerprint, {
          fingerprint: p.fingerprint,
          nickname: p.nickname || "",
          kind: "manager",
          label: p.label || "",
          client: null,
          peer: p,
        });
      }
    }
    return [...rows.values()];
  }

  // The Access column: "in: …" and/or "out: host:port", or "none".
  function accessText(r) {
    const parts = [];
    if (r.client) {
      const caps = r.client.capabilities || [];
      parts.push("in: " + (caps.length ? caps.join(", ") : "nothing"));
    }
    if (r.peer) parts.push("out: " + r.peer.host + ":" + r.peer.port);
    return parts.length ? parts.join(" · ") : "none";
  }

  // Whether a connections failure means that trust is managed on the machine itself.
  function trustManagedLocally(message) {
    const m = String(message || "");
    return m.includes("local") || m.includes("forbidden");
  }

  // The peering address: "[v6]:port" gives the bare address and the port; "host:port" the host
  // and the port; text with two or more colons and no brackets (a bare IPv6 address) is all
  // host, port 0; anything else is the host with port 0.
  function splitAddress(text) {
    const t = String(text || "").trim();
    const bracketed = /^\[([^\]]*)\](?::(\d+))?$/.exec(t);
    if (bracketed) return { host: bracketed[1], port: bracketed[2] ? Number(bracketed[2]) : 0 };
    if ((t.match(/:/g) || []).length >= 2) return { host: t, port: 0 };
    const m = /^(.*):(\d+)$/.exec(t);
    if (m) return { host: m[1], port: Number(m[2]) };
    return { host: t, port: 0 };
  }

  // Minutes a pairing code stays valid: at least 1.
  function validityMinutes(expiresAt, now) {
    return Math.max(1, Math.round((expiresAt - now) / 60000));
  }

  // The typed confirmation of a server id: trimmed, and either the id or nothing.
  function confirmedId(typed, serverId) {
    if (typed === null || typed === undefined) return { cancelled: true };
    const t = String(typed).trim();
    return t === serverId ? { ok: true, confirm: t } : { ok: false };
  }

  // The idle field as an integer; 0 when it is not a number.
  function idleMinutes(text) {
    const n = parseInt(String(text), 10);
    return Number.isNaN(n) ? 0 : n;
  }

  // Re-link choices from one source's archives: mirrors left out.
  function relinkChoices(archives, peer, where) {
    return (archives || [])
      .filter((a) => a && a.toolboxId && a.role !== "mirror")
      .map((a) => ({ toolboxId: a.toolboxId, peer, label: a.toolboxId + " — " + where }));
  }

  function peerLabel(p) {
    return p.label || shortId(p.fingerprint);
  }

  // The server dialog's sub-line.
  function serverSubline(s) {
    const parts = [s.serverId, "port " + s.port, "pid " + (s.pid == null ? "—" : s.pid)];
    if (s.toolboxName) parts.push("toolbox: " + s.toolboxName);
    parts.push("role: " + (s.role || "unlabeled (treated as live)"));
    return parts.join(" · ");
  }

  function restartToast(s, pull) {
    return "Restarted " + (s.name || s.serverId) + (pull ? " (pulled " + pull + ")" : "");
  }

  function lastSeenText(ms) {
    return ms ? new Date(ms).toLocaleDateString() : "never";
  }

  // The label of a key in the rights dialog's select.
  function keyLabel(k) {
    return k.nickname + " (" + (k.kind || "client") + (k.label ? " · " + k.label : "") + ")";
  }

  return {
    baseOf, isRemoteView, roleChip, statusBadge, shortId, sortServers, profileTags,
    NETWORK_OPTIONS, AUTH_OPTIONS, launchTags, mergeToolboxes, runningCount, toolboxChips,
    mergeConnections, accessText, trustManagedLocally, splitAddress, validityMinutes, confirmedId, idleMinutes,
    relinkChoices, peerLabel, serverSubline, restartToast, lastSeenText, keyLabel,
  };
})();
if (typeof module !== "undefined") module.exports = KessimbarConsole;
