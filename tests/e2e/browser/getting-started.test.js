// The README's first steps, done as it says, against the daemon that run-console-tests.sh
// started the way `make run` does (mode getting-started): the console in headless Chromium
// launches the example server that the build bundles beside the program, and the commands of
// the pairing section pair a device and clone a hosted archive with openssl, curl and git.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const https = require("node:https");
const os = require("node:os");
const path = require("node:path");
const tls = require("node:tls");
const { execFileSync, spawnSync } = require("node:child_process");
const { chromium } = require("playwright-core");

const API = process.env.KS_API;
const ARTIFACTS = process.env.KS_ARTIFACTS;
const README = fs.readFileSync(path.join(process.env.KS_SOURCE, "README.md"), "utf8");
let browser, page;

function get(url) {
  return new Promise((resolve, reject) => {
    https.get(url, { rejectUnauthorized: false }, (res) => {
      let data = "";
      res.on("data", (c) => { data += c; });
      res.on("end", () => resolve({ status: res.statusCode, text: data }));
    }).on("error", reject);
  });
}
const shot = (name, p = page) => p.screenshot({ path: path.join(ARTIFACTS, name + ".png"), fullPage: true });

before(async () => {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1200, height: 900 } });
  page = await context.newPage();
  page.on("dialog", (d) => d.accept());
});

after(async () => {
  if (browser) await browser.close();
});

test("Getting started: the console launches the example server, opens its page and stops it", async () => {
  // The certificate a browser is shown is the one whose fingerprint the daemon logs.
  const logged = /API TLS cert fingerprint: ([0-9a-f]{64})/.exec(fs.readFileSync(process.env.KS_DAEMON_LOG, "utf8"));
  assert.ok(logged, "the daemon logs its fingerprint");
  const shown = await new Promise((resolve, reject) => {
    const socket = tls.connect({ host: "127.0.0.1", port: Number(new URL(API).port), rejectUnauthorized: false }, () => {
      resolve(socket.getPeerCertificate().fingerprint256);
      socket.end();
    }).on("error", reject);
  });
  assert.equal(shown.replace(/:/g, "").toLowerCase(), logged[1]);

  await page.goto(API + "/");
  await page.locator("#manageServersBtn").click();
  await page.locator("#openLaunchBtn").click();
  await page.locator("#launchToolbox option", { hasText: "Hello Toolbox" }).waitFor({ state: "attached" });
  await page.selectOption("#launchToolbox", { label: "Hello Toolbox" });
  await page.locator("#launchBtn").click();
  await page.locator("#toast", { hasText: "Server launching…" }).waitFor({ state: "visible" });
  const row = page.locator("#servers tr", { hasText: "Hello Toolbox" });
  await row.locator(".badge.running").waitFor({ timeout: 60000 });
  await shot("launched");

  const server = JSON.parse((await get(API + "/api/servers")).text).servers[0];
  const opened = page.waitForEvent("popup");
  await row.locator("button[title='Open']").click();
  const serverPage = await opened;
  await serverPage.locator("h1", { hasText: "Hello from Kessimbar" }).waitFor();
  assert.equal(serverPage.url(), `https://127.0.0.1:${server.port}/`);
  const text = await serverPage.locator("body").textContent();
  assert.match(text, new RegExp(server.serverId));
  assert.match(text, /Hello Toolbox/);
  await shot("server-page", serverPage);
  await serverPage.close();

  await row.locator("button[title='Manage server']").click();
  await page.locator("#stopBtn").click();
  await page.locator("#toast", { hasText: "Stopped" }).waitFor({ state: "visible" });
  await row.locator(".badge", { hasText: "stopped" }).waitFor({ timeout: 20000 });
  await assert.rejects(get(`https://127.0.0.1:${server.port}/health`));
  await shot("stopped");
});

// The sh blocks of the README's pairing section run in order, each by bash in one working
// folder that holds a link to the repository's examples/ (the device and the manager's machine
// are both this namespace; the device reaches the daemon at an address that is not loopback).
// Shell variables carry from block to block. A placeholder line NAME=<...>... gets the whole value
// this test knows by then: the manager's address, the code that `pair` printed, the fingerprint that
// POST /api/pair answered.
test("Pairing: a device pairs and clones a hosted archive with the README's commands", () => {
  const section = README.split(/^## /m).find((s) => s.startsWith("Pairing a device"));
  assert.ok(section, "the README has its pairing section");
  const blocks = [...section.matchAll(/^```sh\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  assert.ok(blocks.length >= 6, "the pairing section's commands");
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "device-"));
  fs.symlinkSync(path.join(process.env.KS_SOURCE, "examples"), path.join(work, "examples"));
  const state = path.join(work, ".variables");
  fs.writeFileSync(state, "");
  const values = { MANAGER: process.env.KS_DEVICE_MANAGER };
  for (const block of blocks) {
    const script = block.replace(/^([A-Z]+)=<[^>\n]*>.*$/gm, (line, name) => {
      assert.ok(values[name], "no value for the placeholder " + line);
      return `${name}='${values[name]}'`;
    });
    const run = spawnSync("bash", ["-c", `set -a -euo pipefail; . "${state}"\n${script}\nexport -p > "${state}"`],
      { cwd: work, encoding: "utf8" });
    assert.equal(run.status, 0, "README block failed:\n" + block + "\n" + run.stdout + run.stderr);
    const code = /^Pairing code: (\S+)$/m.exec(run.stdout);
    if (code) values.CODE = code[1];
    const key = /"fingerprint":"([0-9a-f]{64})"/.exec(run.stdout);
    if (key) values.KEY = key[1];
  }
  assert.ok(values.KEY, "the device paired");
  const clone = path.join(work, "hello");
  assert.equal(JSON.parse(fs.readFileSync(path.join(clone, "toolbox.json"), "utf8")).name, "Hello Toolbox");
  // The clone keeps its settings for the manager's address: a later pull works as it is.
  execFileSync("git", ["-C", clone, "pull", "--quiet"], { encoding: "utf8" });
  // Without the key, git asks for a user name (and, told not to prompt, says so).
  const bare = spawnSync("bash", ["-c", `. "${state}"; GIT_TERMINAL_PROMPT=0 git clone ` +
    `-c "http.https://$MANAGER/.sslVerify=false" -c "http.https://$MANAGER/.pinnedPubkey=$PIN" ` +
    `"https://$MANAGER/git/hello" nokey`], { cwd: work, encoding: "utf8" });
  assert.notEqual(bare.status, 0);
  assert.match(bare.stderr, /could not read Username for 'https:\/\/[^']+': terminal prompts disabled/);
});
