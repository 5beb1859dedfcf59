#!/usr/bin/python3
# Three small multi-file torrents for the program's end-to-end test, on a loopback tracker.
#   seed_torrents.py make DIR TRACKER_URL   makes DIR/alpha, beta, gamma and their .torrent files; prints
#                                           their info hashes in that order
#   seed_torrents.py seed DIR SAFETY_SECONDS  seeds them all, prints "seeding" once all serve, and stays up
# LT_SCRIPTS (the engine's test scripts' folder) must be on sys.path for lt_loopback.
import os
import sys
import time

import libtorrent as lt

from lt_loopback import add_checked, fail, loopback_session

NAMES = ("alpha", "beta", "gamma")


def make(dir, tracker_url):
    for n, name in enumerate(NAMES):
        content = os.path.join(dir, name)
        os.makedirs(os.path.join(content, "sub"), exist_ok=True)
        # Odd sizes, so a file boundary falls inside a piece; the contents differ per torrent.
        for rel, size in (("one.bin", 70_001 + n), (os.path.join("sub", "two.bin"), 45_003 + n)):
            data = bytes((i * (7 + n) + (i >> 9)) & 0xFF for i in range(size))
            with open(os.path.join(content, rel), "wb") as f:
                f.write(data)
        fs = lt.file_storage()
        lt.add_files(fs, content)
        ct = lt.create_torrent(fs, 16384, flags=lt.create_torrent.v1_only)
        ct.add_tracker(tracker_url)
        lt.set_piece_hashes(ct, dir)
        path = os.path.join(dir, name + ".torrent")
        with open(path, "wb") as f:
            f.write(lt.bencode(ct.generate()))
        print(str(lt.torrent_info(path).info_hashes().v1), flush=True)


def seed(dir, safety):
    deadline = time.monotonic() + safety
    c = lt.alert.category_t
    ses = loopback_session(c.error_notification | c.status_notification | c.tracker_notification)
    ses.apply_settings({"tracker_receive_timeout": 1})
    handles = [add_checked(ses, os.path.join(dir, name + ".torrent"), dir)[1] for name in NAMES]
    announced = set()
    next_try = time.monotonic() + 1
    ready = False
    # "seeding" only once the tracker lists them all, so the program's first announce finds the seeder.
    while time.monotonic() < deadline:
        for a in ses.pop_alerts():
            if isinstance(a, lt.tracker_reply_alert):
                announced.add(str(a.handle.info_hashes().v1))
        if not ready and len(announced) == len(handles) and all(h.status().is_seeding for h in handles):
            ready = True
            print("seeding", flush=True)
        for h in handles:
            if h.status().errc.value() != 0:
                fail("torrent error: " + h.status().errc.message())
        if not ready and time.monotonic() >= next_try:
            next_try = time.monotonic() + 1
            for h in handles:
                if str(h.info_hashes().v1) not in announced:
                    h.force_reannounce(0, -1, lt.reannounce_flags_t.ignore_min_interval)
        time.sleep(0.05)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "make":
        make(os.path.abspath(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "seed":
        seed(os.path.abspath(sys.argv[2]), float(sys.argv[3]))
    else:
        fail("usage: seed_torrents.py make DIR TRACKER_URL | seed DIR SAFETY_SECONDS")
