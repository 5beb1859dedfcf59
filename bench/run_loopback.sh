#!/usr/bin/env bash
# The loopback transfer benchmark. A benchmark, not a test: run it on a quiet machine.
#
# --mode lt (the default): one python3-libtorrent seeder on 127.0.0.1, then the same download twice
# from it, by loopback_download and by a python3-libtorrent leecher. Prints both JSON lines, each
# download's wall, CPU (user + sys) and peak resident memory, and the ratios against the goals (wall
# at most libtorrent's, CPU at most 0.35 x libtorrent's, peak RSS at most 64 MiB).
#
# --mode engine: our own seeder (loopback_seed, through its listener) and a python3-libtorrent
# seeder side by side, then three downloads: loopback_download from ours (engine to engine), and a
# python3-libtorrent leecher from each seeder. Prints each download's rate, the downloader's CPU and
# peak RSS, the seeder's CPU during that download and its peak RSS so far, and whether ours seeds
# libtorrent no slower than libtorrent does.
#
# usage: bench/run_loopback.sh [--mode lt|engine] [--size BYTES] [--piece-length BYTES] [--runs N]
#                              [--build DIR] [--work DIR] [--keep-payload]
#   --mode          lt or engine (see above)
#   --size          payload size (default 1073741824, 1 GiB); suffixes K, M, G are understood
#   --piece-length  default 1048576
#   --runs          download pairs against the same seeder (default 1)
#   --build         build directory holding bench/loopback_download and bench/loopback_seed
#                   (default build/default)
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
mode=lt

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
    --mode) mode=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --keep-payload) keep_payload=1; shift ;;
    -h | --help) sed -n '2,30p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

case "$mode" in lt | engine) ;; *) echo "unknown mode: $mode" >&2; exit 2 ;; esac
ours=${LOOPBACK_DOWNLOAD:-$build/bench/loopback_download}
[ -x "$ours" ] || { echo "no $ours: build the default preset first" >&2; exit 1; }
our_seeder=${LOOPBACK_SEED:-$build/bench/loopback_seed}
[ "$mode" = lt ] || [ -x "$our_seeder" ] || { echo "no $our_seeder: build the default preset first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
"$python" -c 'import libtorrent' 2>/dev/null || { echo "$python cannot import libtorrent (python3-libtorrent)" >&2; exit 1; }

mkdir -p "$work"
seed_pid=""
our_seed_pid=""
cleanup() {
  if [ -n "$seed_pid" ]; then kill "$seed_pid" 2>/dev/null || true; wait "$seed_pid" 2>/dev/null || true; fi
  if [ -n "$our_seed_pid" ]; then kill "$our_seed_pid" 2>/dev/null || true; wait "$our_seed_pid" 2>/dev/null || true; fi
  rm -f "$work/our-seed.stdin"
  rm -rf "$work/ours" "$work/lt" "$work/lt-ours"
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

if [ "$mode" = lt ]; then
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
  exit 0
fi

# ---- engine mode ----

# A process's CPU seconds so far (user + sys) and its peak resident memory in KiB, from /proc.
ticks=$(getconf CLK_TCK)
cpu_and_peak() {
  local stat
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }  # the fields after the command name, which may hold blanks
  echo "$stat" | awk -v ticks="$ticks" '{printf "%.2f ", ($12 + $13) / ticks}'
  awk '/^VmHWM:/ {print $2}' "/proc/$1/status"
}

# The libtorrent seeder's own pid (not a shell between us and it), for its CPU figures.
lt_seed_pid=$seed_pid
if ! grep -q lt_bench_peer "/proc/$lt_seed_pid/cmdline" 2>/dev/null; then
  lt_seed_pid=$(pgrep -P "$seed_pid" -f lt_bench_peer | head -1)
fi
[ -n "$lt_seed_pid" ] || { echo "cannot find the libtorrent seeder's process" >&2; exit 1; }

# Our seeder: its stdin a FIFO that we hold open, so that closing it ends the seeder cleanly.
first_port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rm -f "$work/our-seed.stdin" "$work/our-seed.out"  # a kept work folder holds the last run's port
mkfifo "$work/our-seed.stdin"
"$our_seeder" --torrent "$torrent" --data "$work/payload" --ports "$first_port-$((first_port + 15))" \
  <"$work/our-seed.stdin" >"$work/our-seed.out" 2>"$work/our-seed.err" &
our_seed_pid=$!
exec 4>"$work/our-seed.stdin"
our_port=""
for ((i = 0; i < 3000; i++)); do  # its check of the payload comes first: up to 10 minutes
  read -r our_port _ _ 2>/dev/null <"$work/our-seed.out" || true
  [ -n "$our_port" ] && break
  kill -0 "$our_seed_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$our_port" ]; then
  echo "our seeder did not start:" >&2
  tail -20 "$work/our-seed.err" >&2
  exit 1
fi
our_peer="127.0.0.1:$our_port"
echo "our seeder on $our_peer" >&2

# One download (see measure), with the seeder's CPU before and after it and its peak RSS in $1.seeder.
measure_from() {
  local name=$1 seeder=$2 before after
  shift 2
  before=$(cpu_and_peak "$seeder")
  measure "$name" "$@"
  after=$(cpu_and_peak "$seeder")
  echo "$before $after" >"$work/$name.seeder"
}

engine_summary() {
  "$python" - "$work" "$size" <<'EOF'
import json, sys
work, size = sys.argv[1], int(sys.argv[2])
rows = []
for name, title in (("ours", "ours -> ours"), ("lt-ours", "ours -> libtorrent"), ("lt", "libtorrent -> libtorrent")):
    line = open(f"{work}/{name}.json").read().strip().splitlines()[-1]
    wall, user, sys_, rss = open(f"{work}/{name}.time").read().split()[-4:]
    cpu0, _, cpu1, peak = open(f"{work}/{name}.seeder").read().split()
    seconds = json.loads(line)["seconds"]
    rows.append(dict(title=title, json=line, seconds=seconds, rate=size / 1048576 / seconds,
                     cpu=float(user) + float(sys_), rss=int(rss) / 1024, seed_cpu=float(cpu1) - float(cpu0),
                     seed_rss=int(peak) / 1024))
for r in rows:
    print(f"{r['title']}: {r['json']}")
print(f"{'seeder -> leecher':26}{'download s':>11}{'MiB/s':>9}{'leech CPU s':>13}{'leech RSS MiB':>15}"
      f"{'seed CPU s':>12}{'seed peak RSS MiB':>19}")
for r in rows:
    print(f"{r['title']:26}{r['seconds']:11.3f}{r['rate']:9.1f}{r['cpu']:13.2f}{r['rss']:15.1f}{r['seed_cpu']:12.2f}"
          f"{r['seed_rss']:19.1f}")
ours, theirs = rows[1], rows[2]
ok = ours["rate"] >= theirs["rate"]
print(f"seeding libtorrent: ours / libtorrent = {ours['rate'] / theirs['rate']:.2f} "
      f"(goal >= 1.00: {'met' if ok else 'NOT met'})")
EOF
}

for ((run = 1; run <= runs; run++)); do
  ((runs == 1)) || echo "---- run $run of $runs"
  rm -rf "$work/ours" "$work/lt" "$work/lt-ours"
  mkdir -p "$work/ours" "$work/lt" "$work/lt-ours"
  measure_from ours "$our_seed_pid" "$ours" --torrent "$torrent" --out "$work/ours" --peer "$our_peer"
  rm -rf "$work/ours"  # frees its page cache before the next download
  measure_from lt-ours "$our_seed_pid" "$python" "$here/lt_bench_peer.py" leech "$torrent" "$work/lt-ours" \
    --peer "$our_peer"
  rm -rf "$work/lt-ours"
  measure_from lt "$lt_seed_pid" "$python" "$here/lt_bench_peer.py" leech "$torrent" "$work/lt" --peer "$peer"
  rm -rf "$work/lt"
  engine_summary
done

exec 4>&-  # our seeder ends once its stdin closes
status=0
wait "$our_seed_pid" || status=$?
our_seed_pid=""
((status == 0)) || echo "our seeder ended with status $status" >&2
echo "our seeder: $(tail -1 "$work/our-seed.out")" >&2
