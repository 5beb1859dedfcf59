#!/usr/bin/env bash
# The many-torrents benchmark: N generated torrents (64 KiB each, 16 KiB pieces) restored by a new
# session from its JSON store (session_scale --setup, then --measure), beside python3-libtorrent
# adding the same torrents in seed mode. Prints both JSON lines, a table, and the goals: start under
# 1 s, peak RSS under 100 MiB, idle CPU under 1 % of one core. A benchmark, not a test: run it on a
# quiet machine.
#
# usage: bench/run_session_scale.sh [--torrents N] [--idle-seconds N] [--build DIR] [--work DIR] [--keep]
#   --torrents      default 1000
#   --idle-seconds  how long the idle cost is measured (default 30)
#   --build         build directory holding bench/session_scale (default build/default)
#   --work          a fresh temporary folder by default
#   --keep          leave the work folder in place afterwards
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
python=/usr/bin/python3
torrents=1000
idle_seconds=30
build="$repo/build/default"
work=""
keep=0

while (($#)); do
  case "$1" in
    --torrents) torrents=$2; shift 2 ;;
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

ours=${SESSION_SCALE:-$build/bench/session_scale}
[ -x "$ours" ] || { echo "no $ours: build bench/session_scale first" >&2; exit 1; }
"$python" -c 'import libtorrent' 2>/dev/null || { echo "$python cannot import libtorrent (python3-libtorrent)" >&2; exit 1; }

if [ -z "$work" ]; then work=$(mktemp -d "${TMPDIR:-/tmp}/session-scale-XXXXXX"); fi
mkdir -p "$work"
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT
# The store, caches and settings of both stay inside the work folder.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
  XDG_CACHE_HOME="$work/home/cache" XDG_STATE_HOME="$work/home/state"
mkdir -p "$HOME"

run() {
  local name=$1
  shift
  if ! "$@" >"$work/$name.json" 2>"$work/$name.err"; then
    echo "$name failed:" >&2
    tail -20 "$work/$name.err" >&2
    exit 1
  fi
}

echo "setup: $torrents torrents in $work" >&2
run setup "$ours" --setup "$work/bench" --torrents "$torrents"
run ours "$ours" --measure "$work/bench" --torrents "$torrents" --idle-seconds "$idle_seconds"
run lt "$python" "$here/lt_session_scale.py" "$work/bench" --idle-seconds "$idle_seconds"

"$python" - "$work" <<'PY'
import json, sys
work = sys.argv[1]
rows = {name: open(f"{work}/{name}.json").read().strip().splitlines()[-1] for name in ("ours", "lt")}
for name, title in (("ours", "session_scale"), ("lt", "libtorrent")):
    print(f"{title}: {rows[name]}")
rows = {name: json.loads(line) for name, line in rows.items()}
print(f"{'':15}{'torrents':>9}{'start s':>9}{'peak RSS MiB':>14}{'idle RSS MiB':>14}{'idle CPU %':>12}")
for name, title in (("ours", "session_scale"), ("lt", "libtorrent")):
    r = rows[name]
    print(f"{title:15}{r['torrents']:9}{r['start_s']:9.3f}{r['peak_rss_mib']:14.1f}{r['idle_rss_mib']:14.1f}"
          f"{r['idle_cpu_percent']:12.3f}")
o = rows["ours"]
def verdict(ok):
    return "met" if ok else "NOT met"
print(f"start:    {o['start_s']:.3f} s (goal < 1 s: {verdict(o['start_s'] < 1)})")
print(f"peak RSS: {o['peak_rss_mib']:.1f} MiB (goal < 100 MiB: {verdict(o['peak_rss_mib'] < 100)})")
print(f"idle CPU: {o['idle_cpu_percent']:.3f} % of one core (goal < 1 %: {verdict(o['idle_cpu_percent'] < 1)})")
PY
