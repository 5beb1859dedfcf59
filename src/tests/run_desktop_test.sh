#!/bin/sh
# Runs a desktop test program under its own X server and session bus, with a private home and XDG
# folders that are removed afterwards.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/orvalstream-desktop-XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -m 0700 "$root/home" "$root/runtime" "$root/config" "$root/data" "$root/cache"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_CONFIG_HOME="$root/config" \
  XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" NO_AT_BRIDGE=1 ORVALSTREAM_DESKTOP_TEST_ROOT="$root" GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
status=0
xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- "$@" || status=$?
exit "$status"
