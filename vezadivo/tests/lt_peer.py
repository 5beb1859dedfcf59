#!/usr/bin/python3
# A loopback libtorrent peer for the live torrent's interop tests. Makes a multi-file payload in
# DIR/payload and its v1 torrent DIR/payload.torrent, then either
#   seed:  seeds DIR/payload and prints "PORT INFO_HASH_HEX TORRENT_PATH" once it seeds;
#   leech: adds the torrent with the empty save path DIR/leech (the files land in
#          DIR/leech/payload/...), prints the same line once it listens and has checked, then
#          "finished" once it has every piece, or "hash failed PIECE" at the first bad piece.
# Either stays up until killed (or SAFETY seconds pass). Every alert, the peer log included, goes
# with its time to DIR/lt.log, for a failing test to show.
#
# With --torrent it makes nothing: it seeds that torrent's files from DIR, or leeches them into
# DIR/leech. --interface binds it to another loopback address (it listens and connects from there),
# and --connect has it dial that peer once it is ready.
#
# usage: lt_peer.py seed|leech DIR [--piece-length N] [--files PATH:SIZE,...] [--torrent PATH]
#                   [--interface IP] [--connect HOST:PORT] [--safety SECONDS]
import argparse
import os
import sys
import time

import libtorrent as lt

from lt_loopback import add_checked, fail, loopback_session

# Odd sizes: the last piece is short and file boundaries fall inside pieces.
DEFAULT_FILES = "a.bin:300001,b.bin:524287,sub/c.bin:700003"


def parse_files(text):
    files = []
    for item in text.split(","):
        path, _, size = item.rpartition(":")
        if not path or not size.isdigit():
            fail("bad --files entry: " + item)
        files.append((path, int(size)))
    return files


def make_payload(dir, files):
    content = os.path.join(dir, "payload")
    for number, (path, size) in enumerate(files):
        full = os.path.join(content, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        seed = 7 + 4 * number
        data = bytes((i * seed + (i >> 9) + number) & 0xFF for i in range(size))
        with open(full, "wb") as f:
            f.write(data)
    return content


def make_torrent(dir, content, piece_length):
    fs = lt.file_storage()
    lt.add_files(fs, content)
    ct = lt.create_torrent(fs, piece_length, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, dir)
    path = os.path.join(dir, "payload.torrent")
    with open(path, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return path


class AlertLog:
    def __init__(self, path):
        self.file = open(path, "w", buffering=1)
        self.start = time.monotonic()
        self.finished = False
        self.hash_failed = []

    def drain(self, ses):
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.torrent_finished_alert):
                self.finished = True
            if isinstance(alert, lt.hash_failed_alert):
                self.hash_failed.append(alert.piece_index)
            self.file.write("%8.3f %s: %s\n" % (time.monotonic() - self.start, alert.what(), alert.message()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=("seed", "leech"))
    parser.add_argument("dir")
    parser.add_argument("--piece-length", type=int, default=32768)
    parser.add_argument("--files", default=DEFAULT_FILES)
    parser.add_argument("--torrent")
    parser.add_argument("--interface", default="127.0.0.1")
    parser.add_argument("--connect")
    parser.add_argument("--safety", type=float, default=60.0)
    args = parser.parse_args()
    connect = None
    if args.connect:
        host, _, port = args.connect.rpartition(":")
        if not host or not port.isdigit():
            fail("bad --connect " + args.connect)
        connect = (host, int(port))

    deadline = time.monotonic() + args.safety
    dir = os.path.abspath(args.dir)
    os.makedirs(dir, exist_ok=True)
    if args.torrent:
        torrent_path = os.path.abspath(args.torrent)
    else:
        torrent_path = make_torrent(dir, make_payload(dir, parse_files(args.files)), args.piece_length)
    log = AlertLog(os.path.join(dir, "lt.log"))

    c = lt.alert.category_t
    ses = loopback_session(c.error_notification | c.status_notification | c.peer_notification
                           | c.connect_notification | c.peer_log_notification | c.torrent_log_notification,
                           args.interface)
    if args.role == "seed":
        save_path = dir
    else:
        save_path = os.path.join(dir, "leech")
        os.makedirs(save_path, exist_ok=True)
    ti, handle = add_checked(ses, torrent_path, save_path)

    ready_states = (lt.torrent_status.seeding,) if args.role == "seed" else (
        lt.torrent_status.downloading, lt.torrent_status.seeding, lt.torrent_status.finished)
    while True:
        log.drain(ses)
        status = handle.status()
        if status.state in ready_states and ses.listen_port() != 0:
            break
        if status.errc.value() != 0:
            fail("torrent error: " + status.errc.message())
        if time.monotonic() > deadline:
            fail("not ready in time: state " + str(status.state))
        time.sleep(0.02)

    print(ses.listen_port(), str(ti.info_hashes().v1), torrent_path, flush=True)
    if connect:
        handle.connect_peer(connect)

    announced = args.role == "seed"
    while time.monotonic() < deadline:
        log.drain(ses)
        if not announced and log.hash_failed:
            print("hash failed", log.hash_failed[0], flush=True)
            announced = True
        if not announced and (log.finished or handle.status().is_seeding):
            print("finished", flush=True)
            announced = True
        time.sleep(0.05)


if __name__ == "__main__":
    main()
