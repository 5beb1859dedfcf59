#!/usr/bin/python3
# A loopback seeder for the interop tests: makes a small two-file torrent in DIR, seeds it, then
# prints "PORT INFO_HASH_HEX TORRENT_PATH" and stays up until killed (or SAFETY_SECONDS pass).
#
# usage: lt_seeder.py DIR [SAFETY_SECONDS]
import os
import sys
import time

import libtorrent as lt


def fail(text):
    print("error: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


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

    ses = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
    })
    ti = lt.torrent_info(torrent_path)
    params = lt.add_torrent_params()
    params.ti = ti
    params.save_path = dir
    # Let it check the files: a seed it has verified itself, not one taken on trust.
    params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    handle = ses.add_torrent(params)

    while True:
        status = handle.status()
        if status.is_seeding and ses.listen_port() != 0:
            break
        if status.errc.value() != 0:
            fail("torrent error: " + status.errc.message())
        if time.monotonic() > deadline:
            fail("not seeding in time: state " + str(status.state))
        time.sleep(0.02)

    print(ses.listen_port(), str(ti.info_hashes().v1), torrent_path, flush=True)

    while time.monotonic() < deadline:
        ses.pop_alerts()
        time.sleep(0.2)


if __name__ == "__main__":
    main()
