#!/usr/bin/python3
# The libtorrent side of the loopback benchmark (python3-libtorrent, 127.0.0.1 only, DHT, LSD,
# UPnP, NAT-PMP and uTP off).
#   make DIR [--size BYTES] [--piece-length N]: a random one-file payload DIR/payload.bin and its
#       v1 torrent DIR/payload.torrent; kept when both already match the size and piece length.
#   seed DIR: seeds DIR/payload.bin, prints "PORT INFO_HASH_HEX TORRENT_PATH" once seeding, and
#       stays up until killed (or SAFETY seconds pass).
#   leech TORRENT OUT_DIR --peer HOST:PORT: downloads into OUT_DIR from that peer only, then prints
#       {"bytes":..,"seconds":..,"mib_per_s":..} (seconds from adding the torrent to having every
#       piece verified) and exits; status 0 only when every piece verified.
import argparse
import json
import os
import random
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vezadivo", "tests"))
from lt_loopback import add_checked, fail, loopback_session, seed_until_deadline  # noqa: E402

PAYLOAD = "payload.bin"
TORRENT = "payload.torrent"
GENERATE_CHUNK = 16 * 1024 * 1024


def existing_torrent_matches(dir, size, piece_length):
    try:
        if os.path.getsize(os.path.join(dir, PAYLOAD)) != size:
            return False
        info = lt.torrent_info(os.path.join(dir, TORRENT))
    except (OSError, RuntimeError):
        return False
    return info.total_size() == size and info.piece_length() == piece_length and info.num_files() == 1


def make(args):
    dir = os.path.abspath(args.dir)
    os.makedirs(dir, exist_ok=True)
    if existing_torrent_matches(dir, args.size, args.piece_length):
        print(os.path.join(dir, TORRENT), flush=True)
        return
    # Random bytes, generated in large slices: a per-byte Python loop would take minutes.
    rng = random.Random(20240611)
    with open(os.path.join(dir, PAYLOAD), "wb") as f:
        left = args.size
        while left > 0:
            n = min(left, GENERATE_CHUNK)
            f.write(rng.randbytes(n))
            left -= n
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(dir, PAYLOAD))
    ct = lt.create_torrent(fs, args.piece_length, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, dir)
    with open(os.path.join(dir, TORRENT), "wb") as f:
        f.write(lt.bencode(ct.generate()))
    print(os.path.join(dir, TORRENT), flush=True)


def seed(args):
    dir = os.path.abspath(args.dir)
    deadline = time.monotonic() + args.safety
    torrent_path = os.path.join(dir, TORRENT)
    seed_until_deadline(loopback_session(), torrent_path, dir, deadline)


def leech(args):
    host, _, port = args.peer.rpartition(":")
    if not host or not port.isdigit():
        fail("bad --peer " + args.peer)
    os.makedirs(args.out, exist_ok=True)
    ses = loopback_session()
    started = time.monotonic()
    ti, handle = add_checked(ses, args.torrent, os.path.abspath(args.out))
    handle.connect_peer((host, int(port)))
    deadline = started + args.timeout
    finished = False
    while not finished:
        if time.monotonic() > deadline:
            fail("not finished within %.0f s: %d of %d pieces" % (args.timeout, handle.status().num_pieces,
                                                                  ti.num_pieces()))
        ses.wait_for_alert(50)
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.torrent_finished_alert):
                finished = True
            elif isinstance(alert, lt.torrent_error_alert):
                fail("torrent error: " + alert.message())
    seconds = time.monotonic() - started
    if handle.status().num_pieces != ti.num_pieces():
        fail("finished with %d of %d pieces" % (handle.status().num_pieces, ti.num_pieces()))
    size = ti.total_size()
    print(json.dumps({"bytes": size, "seconds": round(seconds, 3), "mib_per_s": round(size / 1048576 / seconds, 1)},
                     separators=(",", ":")), flush=True)


def main():
    parser = argparse.ArgumentParser()
    roles = parser.add_subparsers(dest="role", required=True)
    p = roles.add_parser("make")
    p.add_argument("dir")
    p.add_argument("--size", type=int, default=1 << 30)
    p.add_argument("--piece-length", type=int, default=1 << 20)
    p = roles.add_parser("seed")
    p.add_argument("dir")
    p.add_argument("--safety", type=float, default=600.0)
    p = roles.add_parser("leech")
    p.add_argument("torrent")
    p.add_argument("out")
    p.add_argument("--peer", required=True)
    p.add_argument("--timeout", type=float, default=300.0)
    args = parser.parse_args()
    {"make": make, "seed": seed, "leech": leech}[args.role](args)


if __name__ == "__main__":
    main()
