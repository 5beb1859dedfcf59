#!/usr/bin/env bash
# The loopback transfer benchmark: one python3-libtorrent seeder on 127.0.0.1, then the same
# download twice from it, by loopback_download and by a python3-libtorrent leecher. Prints both
# JSON lines, each download's wall, CPU (user + sys) and peak resident memory, and the ratios
# against the goals (wall at most libtorrent's, CPU at most 0.35 x libtorrent's, peak RSS at most
# 64 MiB). A benchmark, not a test: run it on a quiet machine.
#
# usage: bench/run_loopback.sh [--size BYTES] [--piece-length BYTES] [--runs N]
#                              [--build DIR] [--work DIR] [--keep-payload]
#   --size          payload size (default 1073741824, 1 GiB); suffixes K, M, G are understood
#   --piece-length  default 1048576
#   --runs          download pairs against the same seeder (default 1)
#   --build         build directory holding bench/loopback_download (default build/default)
#   --work          where the payload and the downloads go (default $TMPDIR/vezadivo-loopback);
#                   a payload of the same size and piece length is reused
#   --keep-payload  leave the payload in place afterwards
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
python=/usr/bin/python3
size=1073741824
piece_length=1048576
runs=1
build="$repo/build/default"
work="${TMPDIR:-/tmp}/vezadivo-loopback"
keep_payload=0

bytes_of() {
  local v=${1^^}
  case "$v" in
    *K) echo $((${v%K} * 1024)) ;;
    *M) echo $((${v%M} * 1048576)) ;;
    *G) echo $((${v%G} * 1073741824)) ;;
    *) echo $((v)) ;;
  esac
}

while (($#)); do
  case "$1" in
    --size) size=$(bytes_of "$2"); shift 2 ;;
    --piece-length) piece_length=$(bytes_of "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --keep-payload) keep_payload=1; shift ;;
    -h | --help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

ours=${LOOPBACK_DOWNLOAD:-$build/bench/loopback_download}
[ -x "$ours" ] || { echo "no $ours: build the default preset first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
"$python" -c 'import libtorrent' 2>/dev/null || { echo "$python cannot import libtorrent (python3-libtorrent)" >&2; exit 1; }

mkdir -p "$work"
seed_pid=""
cleanup() {
  if [ -n "$seed_pid" ]; then kill "$seed_pid" 2>/dev/null || true; wait "$seed_pid" 2>/dev/null || true; fi
  rm -rf "$work/ours" "$work/lt"
  [ "$keep_payload" = 1 ] || rm -rf "$work/payload"
}
trap cleanup EXIT

echo "payload: $size bytes in pieces of $piece_length (in $work/payload)" >&2
torrent=$("$python" "$here/lt_bench_peer.py" make "$work/payload" --size "$size" --piece-length "$piece_length")

exec 3< <("$python" "$here/lt_bench_peer.py" seed "$work/payload" 2>"$work/seeder.err")
seed_pid=$!
if ! read -r -t 600 port _ _ <&3; then
  echo "the seeder did not start:" >&2
  cat "$work/seeder.err" >&2
  exit 1
fi
peer="127.0.0.1:$port"
echo "seeder on $peer" >&2

# One download under /usr/bin/time: its JSON line into $1.json, "wall user sys maxrss_kib" into $1.time.
measure() {
  local name=$1
  shift
  local status=0
  /usr/bin/time -f '%e %U %S %M' -o "$work/$name.time" "$@" >"$work/$name.json" 2>"$work/$name.err" || status=$?
  if ((status != 0)); then
    echo "$name failed with status $status:" >&2
    tail -20 "$work/$name.err" >&2
    return 1
  fi
}

summary() {
  "$python" - "$work" "$size" <<'EOF'
import json, sys
work, size = sys.argv[1], int(sys.argv[2])
rows = {}
for name in ("ours", "lt"):
    line = open(f"{work}/{name}.json").read().strip().splitlines()[-1]
    wall, user, sys_, rss = open(f"{work}/{name}.time").read().split()[-4:]
    rows[name] = dict(json=line, download=json.loads(line)["seconds"], wall=float(wall),
                      cpu=float(user) + float(sys_), user=float(user), sys=float(sys_), rss=int(rss) / 1024)
for name, title in (("ours", "loopback_download"), ("lt", "libtorrent")):
    print(f"{title}: {rows[name]['json']}")
print(f"{'':18}{'download s':>11}{'process s':>11}{'MiB/s':>8}{'CPU s':>8}{'user':>7}{'sys':>7}{'peak RSS MiB':>14}")
for name, title in (("ours", "loopback_download"), ("lt", "libtorrent")):
    r = rows[name]
    print(f"{title:18}{r['download']:11.3f}{r['wall']:11.2f}{size / 1048576 / r['download']:8.1f}{r['cpu']:8.2f}"
          f"{r['user']:7.2f}{r['sys']:7.2f}{r['rss']:14.1f}")
o, l = rows["ours"], rows["lt"]
def verdict(ok):
    return "met" if ok else "NOT met"
print(f"wall: ours / libtorrent = {o['download'] / l['download']:.2f} (goal <= 1.00: {verdict(o['download'] <= l['download'])})")
print(f"CPU:  ours / libtorrent = {o['cpu'] / l['cpu']:.2f} (goal <= 0.35: {verdict(o['cpu'] <= 0.35 * l['cpu'])})")
print(f"RSS:  ours = {o['rss']:.1f} MiB (goal <= 64: {verdict(o['rss'] <= 64)})")
EOF
}

for ((run = 1; run <= runs; run++)); do
  ((runs == 1)) || echo "---- run $run of $runs"
  rm -rf "$work/ours" "$work/lt"
  mkdir -p "$work/ours" "$work/lt"
  measure ours "$ours" --torrent "$torrent" --out "$work/ours" --peer "$peer"
  rm -rf "$work/ours"  # frees its page cache before the second download
  measure lt "$python" "$here/lt_bench_peer.py" leech "$torrent" "$work/lt" --peer "$peer"
  rm -rf "$work/lt"
  summary
done
