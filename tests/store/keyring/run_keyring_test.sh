#!/bin/sh
# Runs the keyring tests against a throwaway gnome-keyring-daemon in a private D-Bus session, with a
# data folder of its own so no real keyring is read or changed.
# usage: run_keyring_test.sh <test binary> <scratch folder>
set -eu
bin="$1"
home="$2"
filter='--gtest_filter=SecretService.*'
rm -rf "$home"
mkdir -p "$home"
export XDG_DATA_HOME="$home"
if ! command -v dbus-run-session >/dev/null 2>&1; then
  # No session bus to start: the tests find no Secret Service and skip.
  DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" exec "$bin" "$filter"
fi
# The bus and the services it starts write nowhere the test runner reads: a keyring daemon that
# outlives its bus would otherwise hold the runner's output pipe open, and the runner would wait on it.
status=0
dbus-run-session -- sh -c \
  'printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true; exec "$0" "$1" >"$2" 2>&1' \
  "$bin" "$filter" "$home/test-output" </dev/null >/dev/null 2>&1 || status=$?
cat "$home/test-output"
exit "$status"
