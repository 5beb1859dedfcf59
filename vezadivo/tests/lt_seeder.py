#!/usr/bin/python3
# A loopback seeder for the interop tests: makes a small two-file torrent in DIR, seeds it, then
# prints "PORT INFO_HASH_HEX TORRENT_PATH" and stays up until killed (or SAFETY_SECONDS pass).
#
# With TRACKER_URL the torrent names that tracker and the seeder announces to it, retrying until the
# tracker accepts (it may learn the info hash only from the ready line), then prints "announced".
#
# usage: lt_seeder.py DIR [SAFETY_SECONDS [TRACKER_URL]]
import os
import sys
import time

import libtorrent as lt

from lt_loopback import add_checked, fail, loopback_session, seed_until_deadline


def make_payload(dir):
    content = os.path.join(dir, "payload")
    os.makedirs(content, exist_ok=True)
    # Odd sizes, so the last piece is short and a file boundary falls inside a piece.
    for name, size, seed in (("a.bin", 200_003, 7), ("b.bin", 123_457, 11)):
        data = bytes((i * seed + (i >> 8)) & 0xFF for i in range(size))
        with open(os.path.join(content, name), "wb") as f:
            f.write(data)
    return content


def make_torrent(dir, content, tracker_url=None):
    fs = lt.file_storage()
    lt.add_files(fs, content)
    ct = lt.create_torrent(fs, 32768, flags=lt.create_torrent.v1_only)
    if tracker_url:
        ct.add_tracker(tracker_url)
    lt.set_piece_hashes(ct, dir)
    path = os.path.join(dir, "payload.torrent")
    with open(path, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return path


def seed_announcing(torrent_path, dir, deadline):
    c = lt.alert.category_t
    ses = loopback_session(c.error_notification | c.status_notification | c.tracker_notification)
    # A UDP tracker that does not track the torrent yet answers with a reply libtorrent ignores; give
    # up on it after a second instead of the default quarter minute, so the retry comes soon.
    ses.apply_settings({"tracker_receive_timeout": 1})
    ti, handle = add_checked(ses, torrent_path, dir)
    announced = False
    retry_at = None
    ready = False
    while time.monotonic() < deadline:
        for a in ses.pop_alerts():
            if isinstance(a, lt.tracker_reply_alert) and not announced:
                announced = True
                if ready:
                    print("announced", flush=True)
            elif isinstance(a, lt.tracker_error_alert) and not announced:
                retry_at = time.monotonic() + 0.1
        status = handle.status()
        if status.errc.value() != 0:
            fail("torrent error: " + status.errc.message())
        if not ready and status.is_seeding and ses.listen_port() != 0:
            ready = True
            print(ses.listen_port(), str(ti.info_hashes().v1), torrent_path, flush=True)
            if announced:
                print("announced", flush=True)
        if retry_at is not None and time.monotonic() >= retry_at:
            retry_at = None
            handle.force_reannounce(0, -1, lt.reannounce_flags_t.ignore_min_interval)
        time.sleep(0.02)
    if not ready:
        fail("not seeding in time: state " + str(handle.status().state))


def main():
    if len(sys.argv) < 2:
        fail("usage: lt_seeder.py DIR [SAFETY_SECONDS [TRACKER_URL]]")
    dir = os.path.abspath(sys.argv[1])
    safety = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    tracker_url = sys.argv[3] if len(sys.argv) > 3 else None
    deadline = time.monotonic() + safety
    os.makedirs(dir, exist_ok=True)
    torrent_path = make_torrent(dir, make_payload(dir), tracker_url)

    if tracker_url:
        seed_announcing(torrent_path, dir, deadline)
    else:
        seed_until_deadline(loopback_session(), torrent_path, dir, deadline)


if __name__ == "__main__":
    main()
