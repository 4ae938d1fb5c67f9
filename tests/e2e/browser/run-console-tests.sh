#!/usr/bin/env bash
# Runs the browser tests of the web console, or of the companion's start page, against the real
# programs.
#
#   run-console-tests.sh <kessimbar-manager> <source folder> <artifacts folder> <test file>
#                        [console|companion|getting-started]
#
# The script moves itself into a fresh network namespace ("lo" up, and a veth pair whose
# address 10.213.0.1 is what a remote viewer without a client certificate connects to), gives
# the daemon its own HOME, XDG folders, TMPDIR and instances root in a temporary tree, lays out
# the fixture toolbox, a toolbox whose name is markup, the fixture server application (with the
# fake npm) and a seed in toolbox-library/, and runs the test file with node's test runner; it
# drives Debian's /usr/bin/chromium headless through playwright-core.
#   console (the default): starts the daemon, a second daemon ("Peer B", its own trees, API
#     port 43800) that the console can peer with at 10.213.0.1:43800, and a third ("Peer C",
#     port 46900) that a test peers with and then shuts down.
#   companion: starts no daemon, only `companion --announce-json` on port 47000 (the tests
#     start the daemon through its page); KS_COMPANION_TOKEN holds its bearer credential.
#   getting-started: none of the above; the daemon alone, started the way `make run` starts it
#     (see below), for the README's first steps.
# Screenshots go to the artifacts folder. Exit 77 (skipped) when a needed tool is missing.
set -euo pipefail

manager="$1" src="$2" artifacts="$3" testfile="$4" mode="${5:-console}"
here="$(cd "$(dirname "$0")" && pwd)"

if [ -z "${KESSIMBAR_BROWSER_NETNS:-}" ]; then
  tools=(node git chromium ip unshare python3 openssl)
  [ "$mode" = getting-started ] && tools+=(npm curl)
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is missing"; exit 77; }
  done
  [ -d "$here/node_modules/playwright-core" ] ||
    { echo "skipped: run scripts/install-deps (npm ci in tests/e2e/browser)"; exit 77; }
  unshare --net true 2>/dev/null || { echo "skipped: cannot create a network namespace"; exit 77; }
  exec env KESSIMBAR_BROWSER_NETNS=1 unshare --net -- "$0" "$@"
fi

# The daemons listen on fixed ports inside the default ephemeral range; a poll of such a port
# before anything listens there could be given it as its own source port and meet itself (TCP
# simultaneous open), holding the port. The namespace's ephemeral ports lie above them.
echo "49152 65535" > /proc/sys/net/ipv4/ip_local_port_range
ip link set lo up
ip link add ks-view0 type veth peer name ks-view1
ip addr add 10.213.0.1/24 dev ks-view0
ip link set ks-view0 up
ip link set ks-view1 up

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kessimbar-browser.XXXXXX")"
daemon_pid="" peer_pid="" peer_c_pid="" companion_pid=""
cleanup() {
  # The programs started here, then every process that still runs in the temporary tree
  # (launched servers, a daemon that the companion started).
  for pid in "$daemon_pid" "$peer_pid" "$peer_c_pid" "$companion_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  for proc in /proc/[0-9]*; do
    cwd="$(readlink "$proc/cwd" 2>/dev/null || true)"
    case "$cwd" in "$tmp"/*) kill -9 "${proc#/proc/}" 2>/dev/null || true ;; esac
  done
  cp "$tmp"/daemon.err "$artifacts"/daemon.err 2>/dev/null || true
  cp "$tmp"/peer.err "$artifacts"/peer.err 2>/dev/null || true
  cp "$tmp"/peer-c.err "$artifacts"/peer-c.err 2>/dev/null || true
  cp "$tmp"/companion.err "$artifacts"/companion.err 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits until the daemon on 127.0.0.1:<port> answers /api/info.
wait_for_api() {
  node -e '
const https = require("https");
const deadline = Date.now() + 120000;
(function poll() {
  https.get("https://127.0.0.1:" + process.argv[1] + "/api/info", { rejectUnauthorized: false }, (res) => {
    res.resume();
    if (res.statusCode === 200) process.exit(0);
    setTimeout(poll, 200);
  }).on("error", () => {
    if (Date.now() > deadline) { console.error("the daemon does not answer"); process.exit(1); }
    setTimeout(poll, 200);
  });
})();' "$1"
}

# Runs the test file with node's test runner, one test at a time, and exits with its status (the
# EXIT trap still cleans up).
run_test_file() {
  export NODE_PATH="$here/node_modules"
  local status=0
  node --test --test-concurrency=1 "$testfile" || status=$?
  exit "$status"
}

# Every mode: private runtime, temporary and machine-wide folders in the temporary tree, none
# of the other platform's folders, no bundle setting, and a git user with a name.
export XDG_RUNTIME_DIR="$tmp/run" ProgramData="$tmp/programdata" TMPDIR="$tmp/tmp"
unset APPDATA LOCALAPPDATA KESSIMBAR_BUNDLE_DIR KESSIMBAR_ALLOW_SECOND_MANAGER
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.invalid
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.invalid
mkdir -p "$TMPDIR" "$artifacts"
install -d -m 700 "$XDG_RUNTIME_DIR"

if [ "$mode" = getting-started ]; then
  # The daemon as `make run` starts it: no setting names a server source, a toolboxes root, a
  # bundle or a runtime folder, so it takes the bundle that the build laid out beside the
  # program, and npm and node are the machine's own. Its state lies under a temporary HOME, where
  # the README's commands look for it; they find the program on PATH.
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
  export XDG_CACHE_HOME="$tmp/home/.cache" PATH="$(dirname "$manager"):$PATH"
  unset KESSIMBAR_INSTANCES_ROOT TOOLBOXES_ROOT KESSIMBAR_SERVER_SOURCE KESSIMBAR_RUNTIME_DIR \
        KESSIMBAR_MASTER_KEY
  mkdir -p "$HOME"
  (cd "$tmp" && exec "$manager" >"$tmp/daemon.out" 2>"$tmp/daemon.err") &
  daemon_pid=$!
  wait_for_api 41250 || { cat "$tmp/daemon.err"; exit 1; }
  # The device of the README's pairing steps reaches the daemon at an address that is not
  # loopback, so the daemon judges its key.
  export KS_API="https://127.0.0.1:41250" KS_DEVICE_MANAGER="10.213.0.1:41250"
  export KS_SOURCE="$src" KS_DAEMON_LOG="$tmp/daemon.err" KS_ARTIFACTS="$artifacts"
  run_test_file
fi

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache" KESSIMBAR_INSTANCES_ROOT="$tmp/instances"
export KESSIMBAR_RUNTIME_DIR="$tmp/no-runtime" TOOLBOXES_ROOT="$tmp/toolboxes"
export KESSIMBAR_SERVER_SOURCE="$tmp/server-src"
export KESSIMBAR_MASTER_KEY=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
export PATH="$src/tests/fixtures/fake-npm:$PATH" FAKE_NPM_CREATE=1
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$TOOLBOXES_ROOT" "$KESSIMBAR_INSTANCES_ROOT"

git_repo() {
  git -C "$1" init --quiet && git -C "$1" add -A && git -C "$1" commit --quiet -m fixture
}
cp -r "$src/tests/fixtures/toolbox" "$TOOLBOXES_ROOT/mytools" && git_repo "$TOOLBOXES_ROOT/mytools"
cp -r "$src/tests/fixtures/server-app" "$KESSIMBAR_SERVER_SOURCE" && git_repo "$KESSIMBAR_SERVER_SOURCE"
# A toolbox whose name is markup: the console must show it as text.
mkdir -p "$TOOLBOXES_ROOT/markup"
cat > "$TOOLBOXES_ROOT/markup/toolbox.json" <<'JSON'
{"id": "markup", "name": "<img src=x onerror=\"window.__injected=1\"><script>window.__injected=2</script>"}
JSON
git_repo "$TOOLBOXES_ROOT/markup"
# A seed in the library, one more seed file for the import dialog, and a newer copy of the
# library seed (its hello.js replaced by added.js) for the update from the library.
install -d -m 700 "$KESSIMBAR_INSTANCES_ROOT/toolbox-library"
python3 - "$KESSIMBAR_INSTANCES_ROOT/toolbox-library/seeded.kpak" "$tmp/imported.kpak" \
  "$tmp/seeded-newer.kpak" <<'PY'
import sys, zipfile
for path, ident, name, tool in ((sys.argv[1], "seeded", "Seeded Tools", "hello.js"),
                                (sys.argv[2], "imported", "Imported Tools", "hello.js"),
                                (sys.argv[3], "seeded", "Seeded Tools", "added.js")):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("toolbox.json", '{"id": "%s", "name": "%s"}\n' % (ident, name))
        z.writestr("tools/" + tool, "console.log('hello');\n")
PY

if [ "$mode" = companion ]; then
  # Started from a folder of the tree, so the daemon that it starts is cleaned up with it.
  mkdir -p "$tmp/work"
  (cd "$tmp/work" && exec "$manager" companion --port 47000 --announce-json \
    >"$tmp/companion.out" 2>"$tmp/companion.err") &
  companion_pid=$!
  for _ in $(seq 1 100); do [ -s "$tmp/companion.out" ] && break; sleep 0.1; done
  KS_COMPANION_TOKEN="$(head -n 1 "$tmp/companion.out" |
    node -e 'let s = ""; process.stdin.on("data", (c) => { s += c; }).on("end", () => { process.stdout.write(JSON.parse(s).token); });')" ||
    { cat "$tmp/companion.err"; exit 1; }
  export KS_COMPANION="http://127.0.0.1:47000" KS_COMPANION_TOKEN
else
  "$manager" >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
  daemon_pid=$!
  wait_for_api 41250 || { cat "$tmp/daemon.err"; exit 1; }
  # Two more managers with trees of their own: "Peer B", which the console peers with, and
  # "Peer C", which a test stops to leave a peer that does not answer. Each takes the next free
  # API port (43800, then 46900); the console reaches them at 10.213.0.1, an address that is
  # not loopback, so this daemon's key is what they judge.
  start_peer() { # <display name> <folder under the temporary tree>; sets started_pid
    local dir="$tmp/$2"
    mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/tmp" "$dir/instances" "$dir/toolboxes"
    install -d -m 700 "$dir/run"
    local vars=(HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
                XDG_RUNTIME_DIR="$dir/run" XDG_CACHE_HOME="$dir/cache" ProgramData="$dir/programdata"
                TMPDIR="$dir/tmp" KESSIMBAR_INSTANCES_ROOT="$dir/instances"
                TOOLBOXES_ROOT="$dir/toolboxes" KESSIMBAR_ALLOW_SECOND_MANAGER=1)
    env "${vars[@]}" "$manager" name set "$1" >/dev/null
    env "${vars[@]}" "$manager" >"$tmp/$2.out" 2>"$tmp/$2.err" &
    started_pid=$!
  }
  start_peer "Peer B" peer
  peer_pid=$started_pid
  wait_for_api 43800 || { cat "$tmp/peer.err"; exit 1; }
  start_peer "Peer C" peer-c
  peer_c_pid=$started_pid
  wait_for_api 46900 || { cat "$tmp/peer-c.err"; exit 1; }
  export KS_PEER_API="https://127.0.0.1:43800" KS_PEER_ADDRESS="10.213.0.1:43800"
  export KS_PEER_C_API="https://127.0.0.1:46900" KS_PEER_C_ADDRESS="10.213.0.1:46900"
fi

export KS_API="https://127.0.0.1:41250" KS_REMOTE="https://10.213.0.1:41250"
export KS_ARTIFACTS="$artifacts" KS_IMPORT_KPAK="$tmp/imported.kpak" KS_NEWER_SEED_KPAK="$tmp/seeded-newer.kpak"
run_test_file
