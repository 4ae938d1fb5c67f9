// The companion's start page in headless Chromium against the real companion that
// run-console-tests.sh started (mode "companion": no daemon yet). Every request to the companion
// carries its bearer credential as an extra header, as the desktop's proxy adds it; the page
// itself sends none. The flows run in order: the page starts the daemon, frames its console,
// and stops it again at the end. Each leaves a screenshot in KS_ARTIFACTS.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

const COMPANION = process.env.KS_COMPANION;
const TOKEN = process.env.KS_COMPANION_TOKEN;
const ARTIFACTS = process.env.KS_ARTIFACTS;
const CONSOLE = "https://127.0.0.1:41250/";
const PAGE = COMPANION + "/?console=" + encodeURIComponent(CONSOLE);
// The per-user folder that the companion logs a started daemon into.
const USER_TEMP = path.join(process.env.XDG_RUNTIME_DIR, "kessimbar-" + process.getuid());

let browser, context, page;
// Held back until released: lets the first status answer wait while "Checking..." shows.
let releaseFirstStatus;
const firstStatusReleased = new Promise((resolve) => { releaseFirstStatus = resolve; });
let statusRequests = 0;

const shot = (name, p = page) => p.screenshot({ path: path.join(ARTIFACTS, name + ".png"), fullPage: true });
const consoleFrame = () => page.frames().find((f) => f.url().startsWith(CONSOLE));

// Collects "METHOD path" of the requests the page sends while fn runs.
async function requestsDuring(fn, p = page) {
  const seen = [];
  const on = (r) => seen.push(r.method() + " " + new URL(r.url()).pathname);
  p.on("request", on);
  try { await fn(); } finally { p.off("request", on); }
  return seen;
}

async function companionStatus() {
  const res = await fetch(COMPANION + "/companion/status", { headers: { Authorization: "Bearer " + TOKEN } });
  assert.equal(res.status, 200);
  return res.json();
}

before(async () => {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
  context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1100, height: 800 } });
  await context.route(COMPANION + "/**", async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === "/companion/status" && statusRequests++ === 0) await firstStatusReleased;
    await route.continue({ headers: { ...route.request().headers(), authorization: "Bearer " + TOKEN } });
  });
  page = await context.newPage();
});

after(async () => {
  if (browser) await browser.close();
});

test("Checking..., offline, a refused start, then the daemon and its console", async () => {
  await page.goto(PAGE);
  assert.equal(await page.locator("#state").textContent(), "Checking...");
  await shot("companion-checking");
  releaseFirstStatus();
  await page.locator("#state", { hasText: "daemon stopped" }).waitFor();
  await page.locator("#offline").waitFor({ state: "visible" });
  assert.equal(await page.locator("#console").isVisible(), false);
  assert.equal(await page.locator("#start").isVisible(), true);
  assert.equal(await page.locator("#stop").isVisible(), false);
  await shot("companion-offline");

  // The per-user log folder is a symbolic link: the start is refused, the error line says why,
  // and the status is refreshed all the same.
  fs.mkdirSync(path.dirname(USER_TEMP), { recursive: true });
  fs.symlinkSync(process.env.TMPDIR, USER_TEMP);
  try {
    const sent = await requestsDuring(async () => {
      await page.locator("#offline-start").click();
      await page.locator("#error", { hasText: "kessimbar-" + process.getuid() }).waitFor();
      await page.waitForRequest((r) => r.url().endsWith("/companion/status"));
    });
    assert.deepEqual(sent.filter((r) => r.startsWith("POST")), ["POST /companion/start"]);
    await page.locator("#state", { hasText: "daemon stopped" }).waitFor();
    assert.equal(await page.locator("#offline-start").isDisabled(), false);
    await shot("companion-start-refused");
  } finally {
    fs.unlinkSync(USER_TEMP);
  }

  // From the click until the daemon answers the page says it is starting, and neither Start
  // button can be clicked again.
  await page.locator("#offline-start").click();
  assert.equal(await page.locator("#state").textContent(), "daemon starting...");
  assert.equal(await page.locator("#offline-start").isDisabled(), true);
  assert.equal(await page.locator("#start").isDisabled(), true);
  await shot("companion-starting");
  const status = await (async () => {
    for (let i = 0; i < 600; i++) {
      const s = await companionStatus();
      if (s.daemon) return s;
      await new Promise((r) => setTimeout(r, 200));
    }
    throw new Error("the daemon did not start");
  })();
  assert.equal(await page.locator("#error").textContent(), "");
  await page.locator("#state", { hasText: "daemon running · v" + status.version }).waitFor({ timeout: 20000 });
  assert.ok(status.version, JSON.stringify(status));
  await page.locator("#console").waitFor({ state: "visible", timeout: 20000 });
  assert.equal(await page.locator("#console").getAttribute("src"), CONSOLE);
  assert.equal(await page.locator("#dot").getAttribute("class"), "on");
  // The started daemon logs into the per-user folder.
  assert.ok(fs.existsSync(path.join(USER_TEMP, "kessimbar-manager.log")));
  await page.frameLocator("#console").locator("#statusDot.lit").waitFor({ timeout: 30000 });
  await shot("companion-console");
});

test("a console address that is not http(s) on loopback gets no frame", async () => {
  for (const address of ["javascript:alert(1)", "https://example.com/"]) {
    const other = await context.newPage();
    try {
      await other.goto(COMPANION + "/?console=" + encodeURIComponent(address));
      await other.locator("#state", { hasText: "daemon running" }).waitFor();
      assert.equal(await other.locator("#console").isVisible(), false, address);
      assert.equal(await other.locator("#console").getAttribute("src"), null, address);
    } finally {
      await other.close();
    }
  }
});

test("the message bridge: every host? answered, open-ostrel only from the frame", async () => {
  const frame = consoleFrame();
  assert.ok(frame, page.frames().map((f) => f.url()).join(" "));
  const hosts = await frame.evaluate(async () => {
    const seen = [];
    window.addEventListener("message", (e) => {
      if (e.data && e.data.kessimbar === "host") seen.push(e.data);
    });
    for (let i = 0; i < 3; i++) window.parent.postMessage({ kessimbar: "host?" }, "*");
    for (let i = 0; i < 50 && seen.length < 3; i++) await new Promise((r) => setTimeout(r, 50));
    return seen;
  });
  assert.equal(hosts.length, 3);
  const status = await companionStatus();
  for (const h of hosts) assert.deepEqual(h, { kessimbar: "host", ostrelApp: status.ostrelApp === true });

  // From the top window the request is ignored; from the frame it reaches the companion.
  const fromTop = await requestsDuring(async () => {
    await page.evaluate(() => window.postMessage({ kessimbar: "open-ostrel" }, "*"));
    await page.waitForTimeout(500);
  });
  assert.ok(!fromTop.includes("POST /companion/open-ostrel"), fromTop.join("\n"));
  const fromFrame = await requestsDuring(async () => {
    await frame.evaluate(() => window.parent.postMessage({ kessimbar: "open-ostrel" }, "*"));
    await page.waitForRequest((r) => r.url().endsWith("/companion/open-ostrel"));
  });
  assert.ok(fromFrame.includes("POST /companion/open-ostrel"), fromFrame.join("\n"));
  if (!status.ostrelApp) await page.locator("#error").filter({ hasText: /\S/ }).waitFor();
  await shot("companion-bridge");
});

test("the name: typed, then Done within 600 ms saves it once and reloads the console", async () => {
  await page.locator("#settings").click();
  await page.locator("#settings-panel").waitFor({ state: "visible" });
  assert.equal(await page.locator("#name-field").inputValue(), await page.locator("#name").textContent());
  const reloaded = page.waitForEvent("framenavigated", { predicate: (f) => f.url() === CONSOLE, timeout: 10000 });
  const sent = await requestsDuring(async () => {
    await page.locator("#name-field").fill("Study Desk");
    await page.locator("#done").click();
    await reloaded;
    await page.waitForTimeout(900); // past the debounce: no second save follows
  });
  assert.deepEqual(sent.filter((r) => r === "POST /companion/name"), ["POST /companion/name"]);
  assert.equal(await page.locator("#settings-panel").isVisible(), false);
  await page.locator("#name", { hasText: "Study Desk" }).waitFor();
  assert.equal((await companionStatus()).name, "Study Desk");
  await shot("companion-named");
});

test("run modes: \"When I'm logged in\" hides Stop", async () => {
  await page.locator("#stop").waitFor({ state: "visible" });
  await page.locator("#settings").click();
  const modes = page.locator("#settings-modes");
  await modes.locator("label", { hasText: "When I'm logged in" }).locator("input").check();
  await page.locator("#stop").waitFor({ state: "hidden" });
  assert.equal((await companionStatus()).mode, "login");
  assert.equal(await modes.locator("label", { hasText: "When I'm logged in" }).locator("input").isChecked(), true);
  await shot("companion-login-mode");
  await modes.locator("label", { hasText: "Only when started manually" }).locator("input").check();
  await page.locator("#stop").waitFor({ state: "visible" });
  assert.equal((await companionStatus()).mode, "manual");
  await page.locator("#done").click();
});

test("Stop: the daemon ends and the page goes offline", async () => {
  await page.locator("#stop").click();
  assert.equal(await page.locator("#state").textContent(), "daemon stopping...");
  assert.equal(await page.locator("#stop").isDisabled(), true);
  await page.locator("#state", { hasText: "daemon stopped" }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator("#offline-start").isDisabled(), false);
  await page.locator("#offline").waitFor({ state: "visible" });
  assert.equal(await page.locator("#console").isVisible(), false);
  await shot("companion-stopped");
});
