#!/usr/bin/python3
# A loopback seeder for the interop tests: makes a small two-file torrent in DIR, seeds it, then
# prints "PORT INFO_HASH_HEX TORRENT_PATH" and stays up until killed (or SAFETY_SECONDS pass).
#
# usage: lt_seeder.py DIR [SAFETY_SECONDS]
import os
import sys
import time

import libtorrent as lt

from lt_loopback import fail, loopback_session, seed_until_deadline


def make_payload(dir):
    content = os.path.join(dir, "payload")
    os.makedirs(content, exist_ok=True)
    # Odd sizes, so the last piece is short and a file boundary falls inside a piece.
    for name, size, seed in (("a.bin", 200_003, 7), ("b.bin", 123_457, 11)):
        data = bytes((i * seed + (i >> 8)) & 0xFF for i in range(size))
        with open(os.path.join(content, name), "wb") as f:
            f.write(data)
    return content


def make_torrent(dir, content):
    fs = lt.file_storage()
    lt.add_files(fs, content)
    ct = lt.create_torrent(fs, 32768, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, dir)
    path = os.path.join(dir, "payload.torrent")
    with open(path, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return path


def main():
    if len(sys.argv) < 2:
        fail("usage: lt_seeder.py DIR [SAFETY_SECONDS]")
    dir = os.path.abspath(sys.argv[1])
    safety = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    deadline = time.monotonic() + safety
    os.makedirs(dir, exist_ok=True)
    torrent_path = make_torrent(dir, make_payload(dir))

    seed_until_deadline(loopback_session(), torrent_path, dir, deadline)


if __name__ == "__main__":
    main()
