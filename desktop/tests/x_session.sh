#!/bin/sh
# Runs one desktop test program inside the X session that xvfb-run and dbus-run-session opened
# for it: starts a window manager (openbox) and a system tray (trayer), gives the program
# private HOME and XDG folders, and sets WebKit up for a machine without a GPU. The test
# program itself is bounded in time (KESSIMBAR_X_SESSION_SECONDS, default 150). Usage: x_session.sh PROGRAM [ARGS...]
set -u

# An installed manager (`make install` puts one in /opt/kessimbar/manager) is a companion place
# that the desktop tries before PATH, so it would stand in for the fake companion that a test
# puts on PATH, or for none. The test sees an empty /opt/kessimbar, in a mount namespace of its
# own (changes there do not reach the rest of the machine).
if [ -n "$(ls -A /opt/kessimbar 2>/dev/null)" ]; then
  if unshare --mount true 2>/dev/null; then
    exec unshare --mount --propagation private -- \
      sh -c 'mount -t tmpfs -o mode=0755 kessimbar-tests /opt/kessimbar && exec "$0" "$@"' "$0" "$@"
  fi
  echo "x_session: /opt/kessimbar holds an installed manager and no mount namespace can be made" \
    "to hide it; the desktop may start it in place of the test's companion" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kessimbar-desktop-XXXXXX") || exit 1
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" ProgramData="$work/programdata" \
  KESSIMBAR_INSTANCES_ROOT="$work/instances"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" \
  "$ProgramData" "$work/tmp"
chmod 700 "$XDG_RUNTIME_DIR"
unset APPDATA LOCALAPPDATA
export TMPDIR="$work/tmp"

# WebKit on a display without a GPU: software rendering, no compositing through DMA-BUF.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
# WebKit's web-process sandbox cannot start as root in a container. Only this test harness
# switches it off; the product never does.
if [ "$(id -u)" = 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

# The display answers first (on a busy machine a client can come too early for it).
i=0
until xprop -root >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "x_session: the display $DISPLAY does not answer" >&2
    break
  fi
  sleep 0.1
done

startWM() {
  openbox --sm-disable >>"$work/openbox.log" 2>&1 &
  wm=$!
}
startTray() {
  trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true \
    >>"$work/trayer.log" 2>&1 &
  tray=$!
}
startWM
startTray

# Wait (bounded) until the window manager and the tray have taken over; one that ended on the
# way is started again.
i=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" &&
  xdotool search --classname trayer >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 200 ]; then
    echo "x_session: openbox or trayer did not start" >&2
    cat "$work/openbox.log" "$work/trayer.log" >&2
    break
  fi
  kill -0 "$wm" 2>/dev/null || startWM
  kill -0 "$tray" 2>/dev/null || startTray
  sleep 0.1
done

timeout -k 10 "${KESSIMBAR_X_SESSION_SECONDS:-150}" "$@"
rc=$?
[ "$rc" = 124 ] && echo "x_session: the test ran out of time" >&2

kill "$tray" "$wm" 2>/dev/null
wait "$tray" "$wm" 2>/dev/null
rm -rf "$work"
exit "$rc"
