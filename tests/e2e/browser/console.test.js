// The web console in headless Chromium against the real daemon that run-console-tests.sh
// started. The flows run in order on one daemon: each leaves a screenshot in KS_ARTIFACTS.
// With each dialog open, axe-core finds no critical or serious violation.
"use strict";
const { test, before, beforeEach, after } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const https = require("node:https");
const path = require("node:path");
const fs = require("node:fs");
const os = require("node:os");
const { execFileSync } = require("node:child_process");
const { chromium } = require("playwright-core");

const API = process.env.KS_API;
const REMOTE = process.env.KS_REMOTE;
const ARTIFACTS = process.env.KS_ARTIFACTS;
const INSTANCES = process.env.KESSIMBAR_INSTANCES_ROOT;
let browser, context, page;

// git in a folder, its output trimmed.
const git = (dir, ...args) => execFileSync("git", args, { cwd: dir, encoding: "utf8" }).trim();
// A fresh git clone of a toolbox (one commit: toolbox.json and a tool) in the temporary tree.
function makeToolboxClone(id, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), id + "-"));
  fs.writeFileSync(path.join(dir, "toolbox.json"), JSON.stringify({ id, name }) + "\n");
  fs.mkdirSync(path.join(dir, "tools"));
  fs.writeFileSync(path.join(dir, "tools", id + ".js"), "console.log('" + id + "');\n");
  git(dir, "init", "--quiet");
  git(dir, "add", "-A");
  git(dir, "commit", "--quiet", "-m", "toolbox " + id);
  return dir;
}

// One request to a daemon from this process: loopback holds every capability; `tls` adds a
// client certificate ({cert, key}) on a connection of its own.
function request(method, url, body, tls) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, rejectUnauthorized: false, ...(tls ? { ...tls, agent: false } : {}),
      headers: body ? { "Content-Type": "application/json" } : {} }, (res) => {
      let data = "";
      res.on("data", (c) => { data += c; });
      res.on("end", () => {
        let json = null;
        try { json = JSON.parse(data); } catch { json = null; }
        resolve({ status: res.statusCode, json, text: data });
      });
    });
    req.on("error", reject);
    if (body) req.write(JSON.stringify(body));
    req.end();
  });
}
const apiGet = (p) => request("GET", API + p);

// Pages of other origins that frame the console, served from 127.0.0.1 by this process: the
// browser maps the name OUTSIDE to 127.0.0.1, so a page there has an origin that is not
// loopback while its address is (the browser's own local-network checks stay out of the way).
// GET /<name> answers the page `framers[name]`.
const OUTSIDE = "outside.test";
const framers = {};
let framerServer, framerPort;

// No violation of impact critical or serious that axe-core finds, in the light and in the dark
// colour scheme: on the open dialog when one is open (the page behind its dimmed backdrop is out
// of use then, and checked on its own while no dialog is open), else on the whole page.
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
async function expectAccessible(what, p = page) {
  if (!(await p.evaluate(() => typeof window.axe === "object"))) await p.addScriptTag({ content: AXE });
  try {
    for (const colorScheme of ["light", "dark"]) {
      await p.emulateMedia({ colorScheme });
      const found = await p.evaluate(async () => {
        const open = document.querySelector(".modal:not(.hidden)");
        const result = await window.axe.run(open || document, { resultTypes: ["violations"] });
        return result.violations.filter((v) => v.impact === "critical" || v.impact === "serious")
          .map((v) => v.impact + " " + v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", "));
      });
      assert.deepEqual(found, [], what + " (" + colorScheme + ")");
    }
  } finally {
    await p.emulateMedia({ colorScheme: null });
  }
}

// Double-clicks `button` while the requests that match `pattern` are held: the button shows that
// it is busy (disabled, a spinner in place of its text) while the first one waits, and the second
// click sends nothing. `finished` waits for the action's end once the request has gone on.
// `method`, when given, limits the held and counted requests to that method (a list that the
// action reloads may share the path).
async function doubleClickSendsOnce(locator, pattern, finished, method = null) {
  const button = await locator.elementHandle();
  let sent = 0;
  let release, reached;
  const held = new Promise((r) => { release = r; });
  const first = new Promise((r) => { reached = r; });
  const hold = async (route) => {
    if (method && route.request().method() !== method) return route.continue();
    sent++; reached(); await held; await route.continue();
  };
  await page.route(pattern, hold);
  try {
    await button.dblclick();
    await first;
    assert.equal(await button.isDisabled(), true);
    assert.equal((await button.$$(".spinner")).length, 1);
    release();
    await finished();
  } finally {
    release();
    await page.unroute(pattern, hold);
  }
  assert.equal(sent, 1, "requests sent by a double click");
}

const shot = (name, p = page) => p.screenshot({ path: path.join(ARTIFACTS, name + ".png"), fullPage: true });
async function expectToast(text, p = page) {
  const toast = p.locator("#toast");
  await toast.filter({ hasText: text }).waitFor({ state: "visible", timeout: 20000 });
}
// The toolboxes row whose Id column is exactly `id`.
const toolboxRow = (id) => page.locator("#toolboxes tr").filter({ has: page.locator("td.mono", { hasText: new RegExp("^" + id + "$") }) });
async function openServerRow(name) {
  await page.locator("#servers tr", { hasText: name }).locator("button[title='Manage server']").click();
  await page.locator("#serverDlg").waitFor({ state: "visible" });
}
// Waits until the focus is on the element that the CSS `selector` matches.
async function expectFocus(selector, what) {
  try {
    await page.waitForFunction((sel) => !!document.activeElement && document.activeElement.matches(sel), selector,
      { timeout: 5000 });
  } catch {
    const at = await page.evaluate(() => {
      const a = document.activeElement;
      return a ? a.tagName.toLowerCase() + (a.id ? "#" + a.id : "") + " " + JSON.stringify(a.textContent.trim().slice(0, 40)) : "nothing";
    });
    assert.fail(what + ": the focus is on " + at + ", not on " + selector);
  }
}
// Collects the request paths the page sends while fn runs.
// With `onlyFrom`, only the requests of documents whose address starts with it count (and
// navigations): a page being left may still send its own periodic requests.
async function requestsDuring(fn, onlyFrom = "") {
  const seen = [];
  const on = (r) => {
    if (onlyFrom && !r.isNavigationRequest() && !r.frame().url().startsWith(onlyFrom)) return;
    seen.push(r.method() + " " + new URL(r.url()).pathname);
  };
  page.on("request", on);
  try { await fn(); } finally { page.off("request", on); }
  return seen;
}
// The answer to the page's next prompt (its text) or confirm (accepted); one handler answers
// every dialog, so an answer that no dialog used is simply replaced by the next one.
// dismissNextDialog() cancels the next dialog only; lastDialogMessage is the text last shown.
let nextAnswer = "";
let dismissNext = false;
let lastDialogMessage = "";
function answerNextDialog(p, text = "") {
  nextAnswer = text;
}
function dismissNextDialog() {
  dismissNext = true;
}

before(async () => {
  framerServer = http.createServer((req, res) => {
    const body = framers[req.url.slice(1)];
    res.writeHead(body ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    res.end(body || "");
  });
  await new Promise((resolve) => framerServer.listen(0, "127.0.0.1", resolve));
  framerPort = framerServer.address().port;
  const args = ["--host-resolver-rules=MAP " + OUTSIDE + " 127.0.0.1"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
  context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1200, height: 900 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: API });
  page = await context.newPage();
  page.on("dialog", (d) => {
    lastDialogMessage = d.message();
    if (dismissNext) {
      dismissNext = false;
      return d.dismiss();
    }
    return d.type() === "prompt" ? d.accept(nextAnswer) : d.accept();
  });
  await page.goto(API + "/");
});

// A flow that failed half-way leaves no dialog in front of the next one.
beforeEach(async () => {
  if (page) await page.evaluate(() => document.querySelectorAll(".modal").forEach((m) => m.classList.add("hidden")));
});

after(async () => {
  if (browser) await browser.close();
  if (framerServer) framerServer.close();
});

test("header: name, nickname, system and port, tags; Refresh", async () => {
  const info = (await apiGet("/api/info")).json;
  await page.locator("#statusDot.lit").waitFor();
  assert.equal(await page.locator("#title").textContent(), info.hostname || info.name);
  assert.equal(await page.locator("#nickname").textContent(), "Nickname: " + info.nickname);
  assert.equal(await page.locator("#subline").textContent(), "linux · port 41250");
  await page.locator("#profileTags .tag").first().waitFor();
  const tags = await page.locator("#profileTags .tag").allTextContents();
  assert.ok(tags.some((t) => t === "supervised" || t === "unsupervised"), tags.join("|"));
  assert.ok(tags.some((t) => / GB free$/.test(t)), tags.join("|"));
  await page.locator("#refreshBtn").click();
  await page.locator("#toolboxes tr", { hasText: "mytools" }).waitFor();
  await expectAccessible("the page without a dialog");
  await shot("header");
  // An /api/info that fails: the sub-line says "unreachable" and the dot goes out.
  await page.route("**/api/info", (route) => route.abort());
  try {
    await page.locator("#refreshBtn").click();
    await page.locator("#subline", { hasText: "unreachable" }).waitFor();
    assert.equal(await page.locator("#statusDot.lit").count(), 0);
  } finally {
    await page.unroute("**/api/info");
  }
  await page.locator("#refreshBtn").click();
  await page.locator("#statusDot.lit").waitFor();
  await page.locator("#subline", { hasText: "linux · port 41250" }).waitFor();
});

test("a toolbox name that is markup shows as text", async () => {
  const row = page.locator("#toolboxes tr", { hasText: "markup" });
  await row.waitFor();
  assert.match(await row.textContent(), /<img src=x onerror=/);
  assert.equal(await page.locator("#toolboxes img, #toolboxes script").count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await shot("markup-name");
});

test("launch: tags, Pick a toolbox, launching, a running row, Open without an opener", async () => {
  await page.locator("#manageServersBtn").click();
  await expectAccessible("Manage Servers");
  await page.locator("#openLaunchBtn").click();
  assert.equal(await page.locator("#manageServersDlg").isVisible(), false);
  await page.locator("#launchToolbox option").first().waitFor({ state: "attached" });
  assert.equal(await page.locator("#launchTags .tag").count(), 2);
  await page.selectOption("#launchNetwork", "any");
  assert.equal(await page.locator("#launchTags .tag").count(), 3);
  assert.match(await page.locator("#launchTags").textContent(), /Public and unauthenticated/);
  await expectAccessible("the launch dialog");
  await shot("launch-tags");
  await page.selectOption("#launchNetwork", "lan-only");
  // A select without a toolbox refuses to launch.
  const saved = await page.locator("#launchToolbox").innerHTML();
  await page.evaluate(() => document.getElementById("launchToolbox").replaceChildren());
  await page.locator("#launchBtn").click();
  await expectToast("Pick a toolbox");
  await page.evaluate((html) => { document.getElementById("launchToolbox").innerHTML = html; }, saved);
  await page.selectOption("#launchToolbox", "mytools");
  await page.locator("#launchBtn").click();
  await expectToast("Server launching…");
  assert.equal(await page.locator("#launchDlg").isVisible(), false);
  const row = page.locator("#servers tr", { hasText: "Fixture Toolbox" });
  await row.locator(".badge.running").waitFor({ timeout: 60000 });
  assert.equal(await row.locator(".chip").textContent(), "live (unlabeled)");
  await shot("launched");
  // "Open" shows the server in a new window that cannot reach back into the console.
  const [opened] = await Promise.all([context.waitForEvent("page"), row.locator("button[title='Open']").click()]);
  try {
    await opened.waitForLoadState();
    assert.equal(await opened.evaluate(() => window.opener), null);
  } finally {
    await opened.close();
  }
});

test("server dialog: restart pulling the toolbox", async () => {
  const server = (await apiGet("/api/servers")).json.servers.find((s) => s.toolboxId === "fixture-toolbox");
  await openServerRow("Fixture Toolbox");
  await page.selectOption("#pullSelect", "toolbox");
  await page.locator("#restartBtn").click();
  await expectToast("Restarted " + (server.name || server.serverId) + " (pulled toolbox)", page);
  assert.equal(await page.locator("#serverDlg").isVisible(), false);
  await shot("restarted");
});

test("server dialog: the idle field and a cleared field stored as 0", async () => {
  const server = (await apiGet("/api/servers")).json.servers.find((s) => s.toolboxId === "fixture-toolbox");
  await page.locator("#servers tr", { hasText: "Fixture Toolbox" }).locator(".badge.running").waitFor({ timeout: 60000 });
  await openServerRow("Fixture Toolbox");
  await expectAccessible("the server dialog");
  assert.equal(await page.locator("#lcIdleField").isVisible(), false);
  await page.selectOption("#lcAutoclose", "timeout");
  await expectToast("Saved — idle timeout applies on the server's next restart");
  assert.equal(await page.locator("#lcIdleField").isVisible(), true);
  // A cleared field sends 0, which the daemon refuses for "timeout" and stores for "never".
  await page.fill("#lcIdle", "");
  await page.locator("#lcIdle").dispatchEvent("change");
  await expectToast("autoclose timeout needs idleMinutes > 0");
  await page.selectOption("#lcAutoclose", "never");
  await expectToast("Lifecycle saved");
  assert.equal(await page.locator("#lcIdleField").isVisible(), false);
  const lc = (await apiGet("/api/servers/lifecycle")).json.lifecycle[server.serverId];
  assert.equal(lc.autoclose, "never");
  assert.equal(lc.idleMinutes || 0, 0);
  await shot("lifecycle");
  // A backdrop click closes the dialog, and so does Escape.
  await page.mouse.click(5, 5);
  assert.equal(await page.locator("#serverDlg").isVisible(), false);
  await openServerRow("Fixture Toolbox");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#serverDlg").isVisible(), false);
});

test("dialogs by keyboard: the first control takes the focus, Tab stays inside, closing returns it", async () => {
  const gearOfRow = "#servers button[title='Manage server']"; // the one server launched so far
  await page.locator("#servers tr", { hasText: "Fixture Toolbox" }).locator(".badge.running").waitFor({ timeout: 60000 });
  const close = {
    escape: () => page.keyboard.press("Escape"),
    button: async (dlg) => { await page.locator(dlg + " [data-close]").focus(); await page.keyboard.press("Enter"); },
    backdrop: () => page.mouse.click(5, 5),
  };
  // [opener, dialog, its first control, its last control, how it is closed]
  for (const [opener, dlg, first, last, how] of [
    ["#manageServersBtn", "#manageServersDlg", "#openLaunchBtn", "#manageServersDlg [data-close]", "escape"],
    ["#manageToolboxesBtn", "#manageToolboxesDlg", "#importOptBtn", "#manageToolboxesDlg [data-close]", "button"],
    ["#manageConnectionsBtn", "#manageConnectionsDlg", "#pairOptBtn", "#manageConnectionsDlg [data-close]", "backdrop"],
    [gearOfRow, "#serverDlg", "#pullSelect", "#serverDlg [data-close]", "escape"]]) {
    const what = dlg + " opened from " + opener;
    await page.locator(opener).focus();
    await page.keyboard.press("Enter");
    await page.locator(dlg).waitFor({ state: "visible" });
    await expectFocus(first, what);
    await page.keyboard.press("Shift+Tab");
    await expectFocus(last, what + ", Shift+Tab from the first control");
    await page.keyboard.press("Tab");
    await expectFocus(first, what + ", Tab from the last control");
    // A whole round of Tab stops only on the dialog's controls.
    for (let stops = 0; ; stops++) {
      await page.keyboard.press("Tab");
      assert.ok(await page.evaluate((d) => document.querySelector(d).contains(document.activeElement), dlg),
        what + ": Tab left the dialog");
      if (await page.evaluate((sel) => document.activeElement.matches(sel), first)) break;
      assert.ok(stops < 30, what + ": Tab never came back to the first control");
    }
    await close[how](dlg);
    assert.equal(await page.locator(dlg).isVisible(), false, what);
    await expectFocus(opener, what + ", closed by " + how);
  }
  // A dialog that leads on to another gives the focus back to the control that opened the first.
  await page.locator("#manageServersBtn").focus();
  await page.keyboard.press("Enter");
  await expectFocus("#openLaunchBtn", "Manage Servers");
  await page.keyboard.press("Enter");
  await page.locator("#launchDlg").waitFor({ state: "visible" });
  await expectFocus("#launchToolbox", "the launch dialog");
  await page.keyboard.press("Shift+Tab");
  await expectFocus("#launchBtn", "the launch dialog, Shift+Tab from the first control");
  await page.keyboard.press("Escape");
  await expectFocus("#manageServersBtn", "the launch dialog, closed");

  // A dialog that opens once its request is answered takes the place of one opened meanwhile:
  // one dialog at a time, and the keys serve the one that shows.
  let release, reached;
  const held = new Promise((r) => { release = r; });
  const sent = new Promise((r) => { reached = r; });
  const hold = async (route) => { reached(); await held; await route.continue(); };
  await page.route("**/api/pair/new", hold);
  try {
    await page.locator("#manageConnectionsBtn").click();
    await page.locator("#pairOptBtn").click();
    await sent;
    await page.locator("#manageServersBtn").click();
    await page.locator("#manageServersDlg").waitFor({ state: "visible" });
    release();
    await page.locator("#pairDlg").waitFor({ state: "visible" });
    assert.equal(await page.locator(".modal:not(.hidden)").count(), 1, "dialogs open at once");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".modal:not(.hidden)").count(), 0, "a dialog left open");
  } finally {
    release();
    await page.unroute("**/api/pair/new", hold);
  }
});

test("the servers list redrawn every few seconds keeps the focus on the same row's button", async () => {
  const gearOfRow = "#servers button[title='Manage server']";
  // The page's own next reload of the list, drawn once its answer is in.
  const redrawn = async () => {
    const before = await page.locator(gearOfRow).elementHandle();
    await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/servers", { timeout: 15000 });
    await page.waitForFunction((n) => !n.isConnected, before, { timeout: 5000 });
  };
  await page.locator(gearOfRow).focus();
  await redrawn();
  await expectFocus(gearOfRow, "the row's gear, after a redraw");
  // A dialog whose opener was redrawn while it was open gives the focus to the new copy.
  await page.keyboard.press("Enter");
  await page.locator("#serverDlg").waitFor({ state: "visible" });
  await redrawn();
  await page.keyboard.press("Escape");
  await expectFocus(gearOfRow, "the server dialog, closed after a redraw");
});

test("a narrow window: the servers table scrolls sideways to its last action", async () => {
  await page.setViewportSize({ width: 480, height: 800 });
  try {
    const list = page.locator("#servers");
    const gearButton = list.locator("tr", { hasText: "Fixture Toolbox" }).locator("button[title='Manage server']");
    await gearButton.waitFor();
    // Scrolled the way a person scrolls (a sideways wheel over the table), the row's last
    // button comes into view where a click reaches it.
    const area = await list.boundingBox();
    await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
    await page.mouse.wheel(1000, 0);
    const hit = async () => {
      const b = await gearButton.boundingBox();
      const x = b.x + b.width / 2;
      const y = b.y + b.height / 2;
      const atPoint = await gearButton.evaluate((n, [px, py]) => document.elementFromPoint(px, py) === n, [x, y]);
      return atPoint && b.x + b.width <= area.x + area.width + 1 ? { x, y } : null;
    };
    let at = null;
    for (let i = 0; i < 50 && !(at = await hit()); i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(at, "the last action of a server row cannot be scrolled into view");
    await expectAccessible("a narrow window");
    await shot("narrow-servers");
    await page.mouse.click(at.x, at.y);
    await page.locator("#serverDlg").waitFor({ state: "visible" });
    await shot("narrow-server-dialog");
    await page.keyboard.press("Escape");
  } finally {
    await page.setViewportSize({ width: 1200, height: 900 });
  }
});

test("toolboxes: chips, Running on, gear to the server dialog", async () => {
  const server = (await apiGet("/api/servers")).json.servers.find((s) => s.toolboxName === "Fixture Toolbox");
  await page.locator("#refreshBtn").click();
  const row = toolboxRow(server.toolboxId);
  await row.locator(".chip", { hasText: "▶ 1 server" }).waitFor();
  await expectAccessible("the page with a running server");
  await row.locator(".chip").first().click();
  await page.locator("#toolboxDlg h3", { hasText: "Running on 1" }).waitFor();
  await expectAccessible("the toolbox dialog");
  await shot("toolbox-dialog");
  await page.locator("#toolboxDlg button[title='Manage server']").click();
  assert.equal(await page.locator("#toolboxDlg").isVisible(), false);
  await page.locator("#serverDlg").waitFor({ state: "visible" });
  await page.locator("#serverDlg [data-close]").click();
  // A toolbox with no server, archive, checkout or seed.
  await toolboxRow("markup").locator("button[title='Manage toolbox']").click();
  await page.locator("#toolboxBody", { hasText: "Launchable source only — nothing to manage here." }).waitFor();
  await page.locator("#toolboxDlg [data-close]").click();
});

test("server dialog: stop after the confirm", async () => {
  const server = (await apiGet("/api/servers")).json.servers.find((s) => s.toolboxId === "fixture-toolbox");
  await openServerRow("Fixture Toolbox");
  answerNextDialog(page);
  await doubleClickSendsOnce(page.locator("#stopBtn"), "**/api/servers/stop",
    () => expectToast("Stopped " + (server.name || server.serverId)));
  await page.locator("#servers tr", { hasText: "Fixture Toolbox" }).locator(".badge.offline").waitFor({ timeout: 30000 });
  await shot("stopped");
  // Stopped, the server no longer counts as running its toolbox; the toolbox dialog still lists it.
  await page.locator("#refreshBtn").click();
  const row = toolboxRow(server.toolboxId);
  await row.locator(".chip", { hasText: "▶" }).waitFor({ state: "detached", timeout: 10000 });
  await row.locator("button[title='Manage toolbox']").click();
  await page.locator("#toolboxDlg h3", { hasText: /^Running on 0$/ }).waitFor();
  assert.equal(await page.locator("#toolboxBody .badge.offline").textContent(), "stopped");
  await page.locator("#toolboxDlg [data-close]").click();
});

test("an update or re-link with a wrong typed id sends no request", async () => {
  // A server launched from the library seed, then stopped: update and re-link are enabled.
  const launched = await request("POST", API + "/api/servers/launch", { toolboxId: "seeded" });
  assert.equal(launched.status, 200, launched.text);
  const server = (await apiGet("/api/servers")).json.servers.find((s) => s.serverId === launched.json.serverId);
  assert.ok(server, launched.text);
  assert.equal((await request("POST", API + "/api/servers/stop", { serverId: server.serverId })).status, 200);
  await page.locator("#refreshBtn").click();
  const label = server.name || server.serverId.slice(0, 12);
  await page.locator("#servers tr", { hasText: label }).locator(".badge.offline").waitFor({ timeout: 30000 });
  await openServerRow(label);
  await shot("lineage");
  if (await page.locator("#updateSeedBtn").isVisible()) {
    const sent = await requestsDuring(async () => {
      answerNextDialog(page, "not-" + server.serverId);
      await page.locator("#updateSeedBtn").click();
      await expectToast("Confirmation did not match — nothing done");
    });
    assert.ok(!sent.some((r) => r.includes("update-from-seed")), sent.join("\n"));
  }
  if (await page.locator("#relinkToggleBtn").isVisible()) {
    await page.locator("#relinkToggleBtn").click();
    // Nothing is hosted here yet and no peer is known: no origin to offer.
    await page.locator("#relinkSelect option").first().waitFor({ state: "attached" });
    assert.deepEqual(await page.locator("#relinkSelect option").allTextContents(),
      ["No origins reachable — host one first"]);
    const sent = await requestsDuring(async () => {
      answerNextDialog(page, " wrong ");
      await page.locator("#relinkBtn").click();
      await expectToast("Pick an origin");
    });
    assert.ok(!sent.some((r) => r.includes("/relink")), sent.join("\n"));
  }
  await page.locator("#serverDlg [data-close]").click();
});

test("toolboxes: remove a seed from the library", async () => {
  const row = toolboxRow("seeded");
  await row.waitFor();
  await row.locator("button[title='Manage toolbox']").click();
  answerNextDialog(page);
  await doubleClickSendsOnce(page.locator("#toolboxDlg button", { hasText: "Remove from library" }),
    "**/api/toolboxes/library/**", () => expectToast("Removed"));
  assert.equal(await page.locator("#toolboxDlg").isVisible(), false);
  await shot("seed-removed");
});

test("pairing code: 10 minutes, Copy", async () => {
  await page.locator("#manageConnectionsBtn").click();
  await expectAccessible("Manage Connections");
  await page.locator("#pairOptBtn").click();
  await page.locator("#pairDlg").waitFor({ state: "visible" });
  await expectAccessible("the pairing code");
  assert.match(await page.locator("#pairText").textContent(), /valid for 10 minutes/);
  const code = await page.locator("#pairCode").inputValue();
  assert.ok(code.length > 0);
  await page.locator("#pairCopyBtn").click();
  await expectToast("Copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  await shot("pairing");
  await page.locator("#pairDlg [data-close]").click();
});

test("a remote viewer without a client certificate", async () => {
  const remote = await context.newPage();
  try {
    await remote.goto(REMOTE + "/");
    await remote.locator("#servers table, #servers .empty").first().waitFor();
    await remote.locator("#connections", { hasText: "Trust is managed from the machine itself." }).waitFor();
    const refused = await request("POST", REMOTE + "/api/pair/new", {});
    assert.equal(refused.status, 401);
    await remote.locator("#manageConnectionsBtn").click();
    await remote.locator("#pairOptBtn").click();
    await expectToast(refused.json.error, remote);
    await shot("remote-viewer", remote);
  } finally {
    await remote.close();
  }
});

test("import a seed", async () => {
  await page.locator("#manageToolboxesBtn").click();
  await expectAccessible("Manage Toolboxes");
  await page.setInputFiles("#importFile", process.env.KS_IMPORT_KPAK);
  await expectToast("Imported Imported Tools");
  assert.equal(await page.locator("#importFile").inputValue(), "");
  await page.locator("#manageToolboxesDlg [data-close]").click();
  await shot("imported");
});

test("host an archive, its rights, delete it", async () => {
  await page.locator("#manageToolboxesBtn").click();
  await page.locator("#hostOptBtn").click();
  await expectAccessible("the host dialog");
  await page.fill("#hostId", "fixture-toolbox");
  await doubleClickSendsOnce(page.locator("#hostBtn"), "**/api/archives",
    () => expectToast("Archive created — git push a checkout to /git/fixture-toolbox"), "POST");
  const row = page.locator("#toolboxes tr", { hasText: "fixture-toolbox" });
  await row.locator(".chip", { hasText: "origin" }).waitFor();
  await row.locator("button[title='Manage toolbox']").click();
  await page.locator("#toolboxDlg button", { hasText: "Rights…" }).click();
  await page.locator("#rightsList", { hasText: "No rights granted" }).waitFor();
  await expectAccessible("the rights dialog");
  await shot("rights");
  await page.locator("#rightsDlg [data-close]").click();
  await row.locator("button[title='Manage toolbox']").click();
  answerNextDialog(page);
  await doubleClickSendsOnce(page.locator("#toolboxDlg button", { hasText: "Delete archive" }),
    "**/api/archives/fixture-toolbox", () => expectToast("Archive deleted"));
});

test("adopt a local clone as a checkout, then forget it", async () => {
  const clone = makeToolboxClone("adopted-tools", "Adopted Tools");
  const plain = fs.mkdtempSync(path.join(os.tmpdir(), "plain-"));
  await page.locator("#manageToolboxesBtn").click();
  await page.locator("#adoptOptBtn").click();
  assert.equal(await page.locator("#manageToolboxesDlg").isVisible(), false);
  await page.locator("#adoptDlg").waitFor({ state: "visible" });
  await expectAccessible("the adopt dialog");
  await page.locator("#adoptBtn").click();
  await expectToast("Enter the checkout's absolute path");
  // A folder that is not a git repository is refused and the dialog stays as it was.
  await page.fill("#adoptPath", plain);
  await page.locator("#adoptBtn").click();
  await expectToast("not a git repo (adopt registers plain-git checkouts)");
  assert.equal(await page.locator("#adoptDlg").isVisible(), true);
  assert.equal(await page.locator("#adoptPath").inputValue(), plain);

  await page.fill("#adoptPath", " " + clone + " ");
  await doubleClickSendsOnce(page.locator("#adoptBtn"), "**/api/checkouts/adopt",
    () => expectToast("Adopted as a checkout of adopted-tools"));
  assert.equal(await page.locator("#adoptDlg").isVisible(), false);
  assert.equal(await page.locator("#adoptPath").inputValue(), "");
  const row = toolboxRow("adopted-tools");
  await row.locator(".chip", { hasText: "1 checkout" }).waitFor();
  await row.locator("button[title='Manage toolbox']").click();
  const section = page.locator("#toolboxBody .dlg-section", { hasText: "Checkout" });
  assert.equal(await section.locator(".mono").textContent(), clone);
  await shot("checkout-adopted");

  await doubleClickSendsOnce(section.locator("button", { hasText: "Forget" }), "**/api/checkouts/forget",
    () => expectToast("Unregistered — files untouched"));
  assert.equal(await page.locator("#toolboxDlg").isVisible(), false);
  // Known only as that checkout, the toolbox leaves the list; its files stay.
  await row.waitFor({ state: "detached" });
  assert.ok(fs.existsSync(path.join(clone, "toolbox.json")));
  assert.ok(!((await apiGet("/api/points")).json.checkouts || []).some((c) => c.path === clone));
  await shot("checkout-forgotten");
});

test("the peering ceremony with a second manager, then its console under /peer/", async () => {
  const PEER = process.env.KS_PEER_API;
  const peerInfo = (await request("GET", PEER + "/api/info")).json;
  const minted = await request("POST", PEER + "/api/pair/new", {});
  assert.equal(minted.status, 200, minted.text);

  await page.locator("#manageConnectionsBtn").click();
  await page.locator("#peerOptBtn").click();
  assert.equal(await page.locator("#manageConnectionsDlg").isVisible(), false);
  await page.locator("#discoverList .empty, #discoverList .line, #discoverList .error").first().waitFor({ timeout: 20000 });
  assert.equal(await page.locator("#peerBtn").isDisabled(), true);
  await page.locator("#addrToggleBtn").click();
  await page.locator("#probeBtn").click();
  await expectToast("Enter the other manager's address");
  await page.fill("#peerAddr", process.env.KS_PEER_ADDRESS);
  // The probe shows what the other machine's operator compares on their screen.
  await doubleClickSendsOnce(page.locator("#probeBtn"), "**/api/peers/probe",
    () => page.locator("#probeResult", { hasText: "Fingerprint: " + peerInfo.fingerprint }).waitFor());
  assert.match(await page.locator("#probeResult").textContent(), new RegExp("Nickname: " + peerInfo.nickname));
  assert.equal(await page.locator("#peerBtn").isDisabled(), false);
  await page.locator("#peerBtn").click();
  await expectToast("Enter the pairing code minted on the other manager");
  await page.fill("#peerCode", minted.json.code);
  await expectAccessible("the peering dialog");
  await shot("peering-probed");
  // The code works once: a second click must not send it again.
  await doubleClickSendsOnce(page.locator("#peerBtn"), "**/api/peers",
    () => expectToast("Peered with " + peerInfo.nickname + " — this manager now acts there"), "POST");
  assert.equal(await page.locator("#peerDlg").isVisible(), false);
  // The other manager enrolled this one's key as a manager.
  const clients = (await request("GET", PEER + "/api/clients")).json.clients;
  assert.ok(clients.some((c) => c.kind === "manager"), JSON.stringify(clients));

  // The new connection's dialog: the grant works.
  const row = page.locator("#connections tr", { hasText: peerInfo.nickname });
  await row.waitFor();
  await expectAccessible("the page with a connection");
  await row.locator("button[title='Manage connection']").click();
  await page.locator("#connBody", { hasText: "This machine acts there: " + process.env.KS_PEER_ADDRESS }).waitFor();
  await doubleClickSendsOnce(page.locator("#connActions button", { hasText: "Check the grant" }),
    "**/api/peers/*/check", () => expectToast(/Grant works — \d+ instance\(s\) visible there/));
  // Busy, the button lost the focus; with the dialog still open it has the focus again.
  await expectFocus("#connActions button:first-child", "Check the grant, after its request");
  await expectAccessible("the connection dialog");
  await shot("peer-connection");
  await page.locator("#connActions button", { hasText: "Done" }).click();

  // The other manager peers back, so its own console would offer "Open its console" on this
  // machine's row: the remote view must not.
  const ownInfo = (await apiGet("/api/info")).json;
  const ownCode = (await request("POST", API + "/api/pair/new", {})).json.code;
  const back = await request("POST", PEER + "/api/peers", { host: REMOTE.replace(/^https:\/\/|:\d+$/g, ""),
    port: 41250, pairingCode: ownCode, expectedFingerprint: ownInfo.fingerprint });
  assert.equal(back.status, 200, back.text);

  // Its console through this manager: the other machine's header, every request under the
  // prefix, and no buttons that act on this machine's desktop.
  const prefix = "/peer/" + peerInfo.fingerprint + "/";
  const sent = await requestsDuring(async () => {
    await row.locator("button[title='Open its console']").click();
    await page.waitForURL(API + prefix);
    await page.locator("#statusDot.lit").waitFor();
    await page.locator("#title", { hasText: "Peer B" }).waitFor();
    await page.locator("#toolboxes table, #toolboxes .empty").first().waitFor();
    await page.locator("#connections tr", { hasText: ownInfo.nickname }).waitFor();
  }, API + prefix);
  const outside = sent.filter((r) => !r.split(" ")[1].startsWith(prefix));
  assert.deepEqual(outside, []);
  assert.equal(await page.locator("button[title='Open its console']").count(), 0);
  await shot("peer-remote-view");
  await page.goto(API + "/");
});

// A fresh deploy of the library seed, stopped (so unlinked); its server id.
async function launchStoppedSeedServer() {
  const launched = await request("POST", API + "/api/servers/launch", { toolboxId: "seeded" });
  assert.equal(launched.status, 200, launched.text);
  assert.equal((await request("POST", API + "/api/servers/stop", { serverId: launched.json.serverId })).status, 200);
  return launched.json.serverId;
}
// Opens the dialog of the server `serverId`, which must be stopped and still unlinked.
async function openUnlinkedSeedServer(serverId) {
  await page.locator("#refreshBtn").click();
  const server = (await apiGet("/api/servers")).json.servers.find((s) => s.serverId === serverId);
  assert.ok(server && server.unlinked && server.status !== "running", JSON.stringify(server));
  const label = server.name || server.serverId.slice(0, 12);
  // The row drawn from this answer, not the one from before the refresh.
  const row = page.locator("#servers tr", { hasText: label });
  await row.locator(".pill", { hasText: "unlinked" }).waitFor();
  if (server.seedInLibrary) await row.locator(".pill", { hasText: "seed in library" }).waitFor();
  await openServerRow(label);
  return server;
}
// Re-links the open server dialog's server to the origin labelled `label`, confirming with its id.
async function relinkTo(server, label) {
  await page.locator("#relinkToggleBtn").click();
  await page.locator("#relinkSelect option", { hasText: label }).waitFor({ state: "attached" });
  const offered = await page.locator("#relinkSelect option").allTextContents();
  await page.selectOption("#relinkSelect", { label });
  await shot("relink-" + label.split(" ")[0]);
  // Another id typed refuses the chosen origin without a request.
  const sent = await requestsDuring(async () => {
    answerNextDialog(page, server.serverId + "x");
    await page.locator("#relinkBtn").click();
    await expectToast("Confirmation did not match — nothing done");
  });
  assert.ok(!sent.some((r) => r.includes("/relink")), sent.join("\n"));
  answerNextDialog(page, server.serverId);
  await doubleClickSendsOnce(page.locator("#relinkBtn"), "**/api/servers/relink",
    () => expectToast("Re-linked to " + label.split(" ")[0] + " — restart to run the topology's code"));
  assert.equal(await page.locator("#serverDlg").isVisible(), false);
  return offered;
}

test("update from a newer library seed, then re-link to an archive on this machine", async () => {
  const server = (await apiGet("/api/servers")).json.servers.find((s) => s.seededFrom === "seeded" && s.unlinked);
  assert.ok(server, "the seeded server that an earlier flow launched and stopped");
  const toolbox = path.join(INSTANCES, server.serverId, "toolbox");
  // An earlier flow removed the seed from the library: a newer copy of it comes back.
  fs.copyFileSync(process.env.KS_NEWER_SEED_KPAK, path.join(INSTANCES, "toolbox-library", "seeded.kpak"));
  await openUnlinkedSeedServer(server.serverId);
  assert.equal(await page.locator("#seededInfo").textContent(), "seeded from seeded · seed in library");
  assert.equal(await page.locator("#updateSeedBtn").isEnabled(), true);
  // The typed id confirms with surrounding spaces.
  answerNextDialog(page, "  " + server.serverId + " ");
  await doubleClickSendsOnce(page.locator("#updateSeedBtn"), "**/api/servers/update-from-seed",
    () => expectToast("Updated from seed seeded — restart to run it"));
  assert.equal(await page.locator("#serverDlg").isVisible(), false);
  assert.ok(fs.existsSync(path.join(toolbox, "tools", "added.js")));
  assert.ok(!fs.existsSync(path.join(toolbox, "tools", "hello.js")));
  assert.equal(git(toolbox, "log", "-1", "--format=%s"), "Update from seed seeded");
  await shot("updated-from-seed");

  const clone = makeToolboxClone("relink-tools", "Relink Tools");
  const hosted = await request("POST", API + "/api/archives", { toolboxId: "relink-tools", fromCheckout: clone });
  assert.equal(hosted.status, 200, hosted.text);
  await openUnlinkedSeedServer(server.serverId);
  await relinkTo(server, "relink-tools — origin on this machine");
  assert.equal(git(toolbox, "remote", "get-url", "origin"), "https://127.0.0.1:41250/git/relink-tools");
  assert.equal(git(toolbox, "rev-parse", "HEAD"), git(clone, "rev-parse", "HEAD"));
  // A member of a topology now: no longer marked unlinked, and re-link is offered no more.
  await page.locator("#refreshBtn").click();
  const label = server.name || server.serverId.slice(0, 12);
  await page.locator("#servers tr", { hasText: label }).locator(".pill", { hasText: "unlinked" }).waitFor({ state: "detached" });
  await openServerRow(label);
  assert.equal(await page.locator("#relinkToggleBtn").isVisible(), false);
  await page.locator("#serverDlg [data-close]").click();
});

test("re-link to an archive that the peer hosts and lets this manager read", async () => {
  const PEER = process.env.KS_PEER_API;
  const peerInfo = (await request("GET", PEER + "/api/info")).json;
  const peer = ((await apiGet("/api/peers")).json.peers || []).find((p) => p.fingerprint === peerInfo.fingerprint);
  assert.ok(peer, "peered in the ceremony flow");
  const enrolled = (await request("GET", PEER + "/api/clients")).json.clients.find((c) => c.kind === "manager");
  assert.ok(enrolled, "this manager's key enrolled on the peer");
  // On the peer: an origin that this manager may read, and a mirror, which is never offered.
  const clone = makeToolboxClone("peer-tools", "Peer Tools");
  for (const [p, body] of [["/api/archives", { toolboxId: "peer-tools", fromCheckout: clone }],
    ["/api/archives", { toolboxId: "peer-mirror", role: "mirror" }],
    ["/api/archives/peer-tools/rights", { fingerprint: enrolled.fingerprint, mode: "read", allow: true }]]) {
    const r = await request("POST", PEER + p, body);
    assert.equal(r.status, 200, p + ": " + r.text);
  }
  const server = await openUnlinkedSeedServer(await launchStoppedSeedServer());
  const offered = await relinkTo(server, "peer-tools — origin on " + (peer.label || peer.fingerprint.slice(0, 12)));
  assert.ok(offered.includes("relink-tools — origin on this machine"), offered.join("|"));
  assert.ok(!offered.some((o) => o.startsWith("peer-mirror")), offered.join("|"));
  const toolbox = path.join(INSTANCES, server.serverId, "toolbox");
  assert.equal(git(toolbox, "remote", "get-url", "origin"), "https://" + process.env.KS_PEER_ADDRESS + "/git/peer-tools");
  assert.equal(git(toolbox, "rev-parse", "HEAD"), git(clone, "rev-parse", "HEAD"));
});

test("re-link skips a peer that does not answer and still offers the other origins", async () => {
  const PEER_C = process.env.KS_PEER_C_API;
  const cInfo = (await request("GET", PEER_C + "/api/info")).json;
  const hostedOnC = await request("POST", PEER_C + "/api/archives", { toolboxId: "c-tools" });
  assert.equal(hostedOnC.status, 200, hostedOnC.text);
  const code = (await request("POST", PEER_C + "/api/pair/new", {})).json.code;
  const [cHost, cPort] = process.env.KS_PEER_C_ADDRESS.split(":");
  const added = await request("POST", API + "/api/peers", { host: cHost, port: Number(cPort), pairingCode: code,
    expectedFingerprint: cInfo.fingerprint, label: "peer-c" });
  assert.equal(added.status, 200, added.text);
  await openUnlinkedSeedServer(await launchStoppedSeedServer());
  // While Peer C answers, its origin is offered.
  await page.locator("#relinkToggleBtn").click();
  await page.locator("#relinkSelect option", { hasText: "c-tools — origin on peer-c" }).waitFor({ state: "attached" });
  await page.locator("#relinkToggleBtn").click();
  assert.equal(await page.locator("#relinkPanel").isVisible(), false);

  assert.equal((await request("POST", PEER_C + "/api/shutdown")).status, 200);
  for (let i = 0; ; i++) {
    const gone = await request("GET", PEER_C + "/api/info").then(() => false, () => true);
    if (gone) break;
    assert.ok(i < 100, "Peer C still answers");
    await new Promise((r) => setTimeout(r, 200));
  }
  // The panel opens again: Peer C is asked and fails, the other sources are still offered.
  const sent = await requestsDuring(async () => {
    await page.locator("#relinkToggleBtn").click();
    await page.locator("#relinkSelect option").first().waitFor({ state: "attached" });
  });
  assert.ok(sent.includes("GET /peer/" + cInfo.fingerprint + "/api/archives"), sent.join("\n"));
  const offered = await page.locator("#relinkSelect option").allTextContents();
  assert.ok(offered.includes("relink-tools — origin on this machine"), offered.join("|"));
  assert.ok(offered.some((o) => o.startsWith("peer-tools — origin on ")), offered.join("|"));
  assert.ok(!offered.some((o) => o.startsWith("c-tools")), offered.join("|"));
  await shot("relink-peer-offline");
  await page.locator("#serverDlg [data-close]").click();
});

// A self-signed client certificate for a device of the test, as {cert, key}.
function makeDeviceCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "device-"));
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", path.join(dir, "key.pem"), "-out", path.join(dir, "cert.pem"), "-days", "1", "-subj", "/CN=test device"],
  { stdio: "ignore" });
  return { cert: fs.readFileSync(path.join(dir, "cert.pem")), key: fs.readFileSync(path.join(dir, "key.pem")) };
}

test("connections: revoke a paired device's key, after a cancelled confirm", async () => {
  const device = makeDeviceCertificate();
  const code = (await request("POST", API + "/api/pair/new", {})).json.code;
  const paired = await request("POST", REMOTE + "/api/pair", { pairingCode: code, label: "test laptop", kind: "client" }, device);
  assert.equal(paired.status, 200, paired.text);
  assert.equal((await request("GET", REMOTE + "/api/profile", undefined, device)).status, 200);
  const client = (await apiGet("/api/clients")).json.clients.find((c) => c.fingerprint === paired.json.fingerprint);
  assert.ok(client, paired.text);

  await page.locator("#refreshBtn").click();
  const row = page.locator("#connections tr", { hasText: "test laptop" });
  await row.waitFor();
  assert.deepEqual((await row.locator("td").allTextContents()).slice(0, 3), [client.nickname, "client", "test laptop"]);
  await row.locator("button[title='Manage connection']").click();
  await page.locator("#connTitle", { hasText: client.nickname }).waitFor();
  const revoke = page.locator("#connActions button", { hasText: "Revoke access here" });
  // A cancelled confirm leaves the dialog open; only the confirmed click sends the DELETE.
  const sent = await requestsDuring(async () => {
    dismissNextDialog();
    await revoke.click();
    assert.match(lastDialogMessage, /will have to pair again/);
    assert.equal(await page.locator("#connectionDlg").isVisible(), true);
    await revoke.click();
    await expectToast("Revoked " + client.nickname);
  });
  assert.deepEqual(sent.filter((r) => r.startsWith("DELETE")), ["DELETE /api/clients/" + client.fingerprint]);
  assert.equal(await page.locator("#connectionDlg").isVisible(), false);
  await row.waitFor({ state: "detached" });
  assert.ok(!(await apiGet("/api/clients")).json.clients.some((c) => c.fingerprint === client.fingerprint));
  // The key is refused from now on.
  assert.equal((await request("GET", REMOTE + "/api/profile", undefined, device)).status, 401);
  await shot("device-revoked");
});

test("connections: the other manager's key revoked here, then the peer forgotten", async () => {
  const PEER = process.env.KS_PEER_API;
  const peerInfo = (await request("GET", PEER + "/api/info")).json;
  const ownInfo = (await apiGet("/api/info")).json;
  // Paired both ways in the ceremony flow: one row, both directions.
  const row = page.locator("#connections tr", { hasText: peerInfo.nickname });
  await page.locator("#refreshBtn").click();
  await row.locator("td", { hasText: "in: " }).waitFor();
  const manage = async () => {
    await row.locator("button[title='Manage connection']").click();
    await page.locator("#connectionDlg").waitFor({ state: "visible" });
  };

  await manage();
  await page.locator("#connActions button", { hasText: "Revoke access here" }).click();
  await expectToast("Revoked " + peerInfo.nickname);
  // The outbound side stays: the row now reads only "out: …".
  await row.locator("td", { hasText: /^out: / }).waitFor();
  const check = await request("POST", PEER + "/api/peers/" + ownInfo.fingerprint + "/check");
  assert.equal(check.status, 200, check.text);
  assert.equal(check.json.ok, false, check.text);
  assert.equal(check.json.status, 401, check.text);

  await manage();
  await page.locator("#connActions button", { hasText: "Forget this peer" }).click();
  assert.match(lastDialogMessage, /grant still exists on the other manager/);
  await expectToast("Forgotten locally");
  assert.equal(await page.locator("#connectionDlg").isVisible(), false);
  await row.waitFor({ state: "detached" });
  assert.ok(!(await apiGet("/api/peers")).json.peers.some((p) => p.fingerprint === peerInfo.fingerprint));
  await shot("peer-forgotten");
});

test("framing: a page on a loopback origin frames the console, a page on another origin cannot", async () => {
  framers["frame.html"] = '<!doctype html><title>framer</title><iframe id="console" src="' + API + '/"></iframe>';
  const framer = await context.newPage();
  try {
    await framer.goto("http://127.0.0.1:" + framerPort + "/frame.html");
    await framer.frameLocator("#console").locator("#statusDot.lit").waitFor();
    const refused = framer.waitForEvent("console", { predicate: (m) => m.text().includes("frame-ancestors"), timeout: 20000 });
    await framer.goto("http://" + OUTSIDE + ":" + framerPort + "/frame.html");
    await refused;
    const frame = await (await framer.locator("#console").elementHandle()).contentFrame();
    assert.notEqual(frame.url(), API + "/");
    assert.equal(await frame.locator("#title").count(), 0);
    await shot("framed-by-another-origin", framer);
  } finally {
    await framer.close();
  }
});

test("framed: asks its host once, takes answers from its parent only, then offers Open Ostrel", async () => {
  // An authoring app's key, paired from another device.
  const device = makeDeviceCertificate();
  const code = (await request("POST", API + "/api/pair/new", {})).json.code;
  const paired = await request("POST", REMOTE + "/api/pair", { pairingCode: code, label: "ostrel tablet", kind: "ostrel" }, device);
  assert.equal(paired.status, 200, paired.text);
  // The host page counts what the console asks of it and can answer. Its listener is in place
  // before the frames exist, so a console that loads quickly never asks an empty room.
  framers["host.html"] = '<!doctype html><title>host</title><script>' +
    'window.asked = 0; window.openOstrel = 0;' +
    'const c = () => document.getElementById("console");' +
    'addEventListener("message", (e) => {' +
    '  if (!c() || e.source !== c().contentWindow || !e.data) return;' +
    '  if (e.data.kessimbar === "host?") window.asked++;' +
    '  if (e.data.kessimbar === "open-ostrel") window.openOstrel++;' +
    '});' +
    'window.answer = (ostrelApp) => c().contentWindow.postMessage({ kessimbar: "host", ostrelApp }, "*");' +
    '</script><iframe id="console" src="' + API + '/" style="width:1100px;height:700px"></iframe><iframe id="other"></iframe>';
  const host = await context.newPage();
  try {
    await host.goto("http://127.0.0.1:" + framerPort + "/host.html");
    const framed = host.frameLocator("#console");
    const row = framed.locator("#connections tr", { hasText: "ostrel tablet" });
    await row.waitFor();
    await host.waitForFunction(() => window.asked > 0);
    const openOstrel = row.locator("button", { hasText: "Open Ostrel" });
    assert.equal(await openOstrel.count(), 0);

    // The same answer from the console's own window and from a sibling frame changes nothing.
    const forged = { kessimbar: "host", ostrelApp: true };
    const consoleFrame = host.frames().find((f) => f.url() === API + "/");
    const sibling = await (await host.locator("#other").elementHandle()).contentFrame();
    const reload = host.waitForRequest((r) => r.url() === API + "/api/clients", { timeout: 1500 }).then(() => true, () => false);
    await consoleFrame.evaluate((m) => window.postMessage(m, "*"), forged);
    await sibling.evaluate((m) => window.parent.document.getElementById("console").contentWindow.postMessage(m, "*"), forged);
    assert.equal(await reload, false, "the connections reloaded after an answer from another window");
    assert.equal(await openOstrel.count(), 0);
    assert.equal(await host.evaluate(() => window.asked), 1);

    // The parent's answer shows the button, which asks the parent to open the app.
    await host.evaluate(() => window.answer(true));
    await openOstrel.click();
    await host.waitForFunction(() => window.openOstrel === 1);
    assert.equal(await host.evaluate(() => window.asked), 1);
    await shot("framed-open-ostrel", host);
  } finally {
    await host.close();
  }
});
