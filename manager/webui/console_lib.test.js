// Helper tests of the web console page (node --test).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const K = require("./console_lib.js");

test("BASE and the remote view", () => {
  for (const [path, base] of [["/", ""], ["/index.html", ""], ["/peer/abc123/", "/peer/abc123"],
    ["/peer/abc123/index.html", "/peer/abc123"], ["/some/page", "/some"]]) {
    assert.equal(K.baseOf(path), base, path);
  }
  assert.equal(K.isRemoteView("/peer/abc123"), true);
  assert.equal(K.isRemoteView(""), false);
});

test("role chips and status badges", () => {
  assert.deepEqual(K.roleChip("staging").text, "staging");
  for (const other of ["", undefined, "prod", "LIVE"]) {
    const c = K.roleChip(other);
    assert.equal(c.text, "live (unlabeled)");
    assert.equal(c.cls, "live");
  }
  assert.deepEqual(K.statusBadge("stopped"), { text: "stopped", cls: "offline" });
  assert.deepEqual(K.statusBadge(""), { text: "offline", cls: "offline" });
  assert.deepEqual(K.statusBadge("reserved"), { text: "reserved", cls: "reserved" });
});

test("servers sort by port, a missing port counting as 0", () => {
  const sorted = K.sortServers([{ serverId: "b", port: 9002 }, { serverId: "a" }, { serverId: "c", port: 9001 }]);
  assert.deepEqual(sorted.map((s) => s.serverId), ["a", "c", "b"]);
});

test("profile tags", () => {
  const texts = (p) => K.profileTags(p).map((t) => t.sev + ":" + t.text);
  assert.deepEqual(texts({ supervised: true, fitForServers: true, diskFreeGb: 4, tunnelReady: true }),
    ["ok:always-on (detected)", "ok:supervised", "ok:tunnel ready", "warn:4 GB free", "ok:fit for live servers"]);
  assert.deepEqual(texts({ alwaysOnDeclared: false, supervised: true, diskFreeGb: 50 }),
    ["info:not always-on", "ok:supervised", "info:50 GB free", "info:best for test/dev"]);
  assert.deepEqual(texts({ alwaysOnDeclared: true }),
    ["ok:always-on", "warn:unsupervised", "info:best for test/dev"]);
});

test("launch tags: any with open adds the combined danger tag", () => {
  const tags = K.launchTags("any", "open");
  assert.deepEqual(tags.map((t) => t.sev), ["danger", "warn", "danger"]);
  assert.match(tags[2].text, /^Public and unauthenticated/);
  assert.equal(K.launchTags("lan-only", "open").length, 2);
  assert.equal(K.launchTags("any", "sessions").length, 2);
});

test("toolbox merge: one row per id, failed lists empty", () => {
  const rows = K.mergeToolboxes(
    [{ id: "zeta", name: "Zeta", source: "root" }, { id: "alpha", name: "", source: "library" }],
    [{ toolboxId: "alpha", role: "origin" }],
    { checkouts: [{ toolboxId: "alpha", path: "/a", ok: false, note: "missing" }] },
    [{ serverId: "s1", toolboxId: "alpha", toolboxName: "Alpha", status: "running" },
      { serverId: "s2", toolboxId: "alpha", status: "running" }]);
  assert.deepEqual(rows.map((r) => r.id), ["alpha", "zeta"]);
  assert.equal(rows[0].name, "Alpha");
  assert.deepEqual(K.toolboxChips(rows[0]).map((c) => c.cls + ":" + c.text),
    ["ok:▶ 2 servers", "ok:origin", "warn:1 checkout", "info:seed"]);
  assert.deepEqual(K.toolboxChips(rows[1]).map((c) => c.text), ["bundled"]);
  // A server whose toolbox carries its own id (a launch from a seed gives it a fresh one) is a
  // row of that id, named after the server's toolbox; the seed's row keeps no server.
  const seeded = K.mergeToolboxes([{ id: "seeded", name: "Seeded", source: "library" }], null, null,
    [{ serverId: "s3", toolboxId: "x7k2", toolboxName: "Seeded", seededFrom: "seeded" }]);
  assert.deepEqual(seeded.map((r) => [r.id, r.name, r.servers.length]), [["seeded", "Seeded", 0], ["x7k2", "Seeded", 1]]);
  const bare = K.mergeToolboxes([{ id: "t", name: "T", source: "root" }], null, null, null);
  assert.equal(bare.length, 1);
  assert.deepEqual(K.toolboxChips(bare[0]).map((c) => c.text), ["bundled"]);
});

test("a toolbox's servers count as running only while they run", () => {
  const row = (...statuses) => K.mergeToolboxes(null, null, null,
    statuses.map((status, i) => ({ serverId: "s" + i, toolboxId: "t", status })))[0];
  for (const [statuses, count, chip] of [
    [["stopped"], 0, null],
    [["reserved", undefined], 0, null],
    [["running"], 1, "▶ 1 server"],
    [["running", "stopped", "running", "reserved"], 2, "▶ 2 servers"]]) {
    const r = row(...statuses);
    assert.deepEqual(K.toolboxChips(r).filter((c) => c.text.startsWith("▶")).map((c) => c.text),
      chip ? [chip] : [], statuses.join());
    assert.equal(r.servers.length, statuses.length, statuses.join());
    assert.equal(K.runningCount(r), count, statuses.join());
  }
});

test("connections merge by fingerprint with the kind rule", () => {
  const rows = K.mergeConnections(
    [{ fingerprint: "f1", nickname: "one", kind: "client", capabilities: ["observe", "manage"] },
      { fingerprint: "f2", nickname: "two", kind: "manager", capabilities: [] },
      { fingerprint: "f3", nickname: "three", kind: "ostrel", capabilities: ["observe"] }],
    [{ fingerprint: "f1", host: "10.0.0.2", port: 41250 }, { fingerprint: "f2", host: "h", port: 43800 },
      { fingerprint: "f4", host: "x", port: 1, nickname: "four" }]);
  assert.deepEqual(rows.map((r) => r.fingerprint + ":" + r.kind), ["f1:client", "f2:manager", "f3:ostrel", "f4:manager"]);
  assert.equal(K.accessText(rows[0]), "in: observe, manage · out: 10.0.0.2:41250");
  assert.equal(K.accessText(rows[1]), "in: nothing · out: h:43800");
  assert.equal(K.accessText(rows[3]), "out: x:1");
  assert.equal(K.accessText({ client: null, peer: null }), "none");
  assert.equal(K.trustManagedLocally("forbidden: needs grant"), true);
  assert.equal(K.trustManagedLocally("client certificate required (local access only)"), true);
  assert.equal(K.trustManagedLocally("HTTP 500"), false);
});

test("peering address split", () => {
  for (const [text, host, port] of [
    ["192.168.0.5:41250", "192.168.0.5", 41250], ["192.168.0.5", "192.168.0.5", 0],
    ["manager.lan", "manager.lan", 0], [" box:43800 ", "box", 43800], ["[fe80::1]:41250", "fe80::1", 41250],
    ["[::1]", "::1", 0], ["fe80::1", "fe80::1", 0], ["2001:db8::5:41250", "2001:db8::5:41250", 0],
    ["host:", "host:", 0], ["host:abc", "host:abc", 0]]) {
    assert.deepEqual(K.splitAddress(text), { host, port }, text);
  }
});

test("pairing validity in minutes, never below 1", () => {
  const now = 1_700_000_000_000;
  assert.equal(K.validityMinutes(now + 10 * 60000, now), 10);
  assert.equal(K.validityMinutes(now + 10 * 60000 - 20000, now), 10);
  assert.equal(K.validityMinutes(now + 10 * 60000, now + 3600000), 1);
});

test("typed server id confirmation", () => {
  assert.deepEqual(K.confirmedId("  srv-1 \n", "srv-1"), { ok: true, confirm: "srv-1" });
  assert.deepEqual(K.confirmedId("srv-2", "srv-1"), { ok: false });
  assert.deepEqual(K.confirmedId("", "srv-1"), { ok: false });
  assert.deepEqual(K.confirmedId(null, "srv-1"), { cancelled: true });
});

test("idle minutes: not a number is 0", () => {
  for (const [text, n] of [["", 0], ["abc", 0], ["15", 15], ["7.9", 7], ["0", 0]]) {
    assert.equal(K.idleMinutes(text), n, JSON.stringify(text));
  }
});

test("re-link choices leave mirrors out", () => {
  const choices = K.relinkChoices([{ toolboxId: "a", role: "origin" }, { toolboxId: "b", role: "mirror" },
    { toolboxId: "c", role: "synthetic-origin" }], "fp", "origin on lab");
  assert.deepEqual(choices, [{ toolboxId: "a", peer: "fp", label: "a — origin on lab" },
    { toolboxId: "c", peer: "fp", label: "c — origin on lab" }]);
  assert.deepEqual(K.relinkChoices(null, "", "x"), []);
  assert.equal(K.peerLabel({ label: "", fingerprint: "0123456789abcdef" }), "0123456789ab");
});

test("server texts", () => {
  assert.equal(K.serverSubline({ serverId: "s1", port: 9001, pid: 42, toolboxName: "Tb" }),
    "s1 · port 9001 · pid 42 · toolbox: Tb · role: unlabeled (treated as live)");
  assert.equal(K.restartToast({ serverId: "s1", name: "Web" }, "toolbox"), "Restarted Web (pulled toolbox)");
  assert.equal(K.restartToast({ serverId: "s1" }, ""), "Restarted s1");
  assert.equal(K.keyLabel({ nickname: "n", kind: "client", label: "laptop" }), "n (client · laptop)");
  assert.equal(K.lastSeenText(0), "never");
});
