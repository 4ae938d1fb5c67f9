#!/bin/sh
# Runs the Secret Service tests of the platform test program on a private session bus (started
# by dbus-run-session around this script) with private HOME and XDG folders.
#   secret_service_session.sh PROGRAM running   a gnome-keyring Secret Service, login keyring
#                                               unlocked with a password given on stdin
#   secret_service_session.sh PROGRAM absent    no Secret Service on the bus
set -u
prog=$1
mode=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kessimbar-secrets-XXXXXX") || exit 1
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

keyring=
if [ "$mode" = running ]; then
  printf 'test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$work/keyring.log" 2>&1 &
  keyring=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q true; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then
      echo "secret_service_session: the keyring did not start" >&2
      cat "$work/keyring.log" >&2
      break
    fi
    sleep 0.1
  done
fi

KESSIMBAR_SECRET_SERVICE="$mode" "$prog" --gtest_also_run_disabled_tests \
  "--gtest_filter=DISABLED_SecretService*"
rc=$?
[ -n "$keyring" ] && kill "$keyring" 2>/dev/null
rm -rf "$work"
exit "$rc"
