#!/usr/bin/python3
# The libtorrent side of the many-torrents benchmark (python3-libtorrent; DHT, LSD, UPnP and NAT-PMP
# off). Adds every DIR/torrents/*.torrent over DIR/data in seed mode (the data trusted, not checked)
# and not auto-managed (so all of them seed at once, as ours do), then prints one JSON line
# {"torrents":..,"start_s":..,"peak_rss_mib":..,"idle_rss_mib":..,"idle_cpu_percent":..}: start_s
# from the session's creation until every torrent is seeding, then the process's resident memory
# and CPU time (user + sys, as a percentage of one core) over the idle seconds.
#
# usage: lt_session_scale.py DIR [--idle-seconds N] [--timeout SECONDS]
import argparse
import glob
import json
import os
import resource
import sys
import time

import libtorrent as lt


def fail(text):
    print("error: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def status_mib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
    return -1.0


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    dir = os.path.abspath(args.dir)
    paths = sorted(glob.glob(os.path.join(dir, "torrents", "*.torrent")))
    if not paths:
        fail(f"no torrents in {dir}/torrents: run session_scale --setup first")
    save_path = os.path.join(dir, "data")

    started = time.monotonic()
    c = lt.alert.category_t
    ses = lt.session({
        "listen_interfaces": "0.0.0.0:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": c.error_notification,
    })
    handles = []
    for path in paths:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(path)
        params.save_path = save_path
        params.flags |= lt.torrent_flags.seed_mode
        params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
        ses.async_add_torrent(params)
    deadline = started + args.timeout
    seeding = 0
    while True:
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.add_torrent_alert):
                if alert.error.value() != 0:
                    fail("add failed: " + alert.error.message())
                handles.append(alert.handle)
        if len(handles) == len(paths):
            seeding = sum(1 for h in handles if h.status().is_seeding)
            if seeding == len(paths):
                break
        if time.monotonic() > deadline:
            fail(f"{seeding} of {len(paths)} seeding within {args.timeout} s")
        time.sleep(0.002)
    start_s = time.monotonic() - started

    cpu_before = cpu_seconds()
    idle_from = time.monotonic()
    # Alerts drained now and then, as an application would.
    while time.monotonic() - idle_from < args.idle_seconds:
        time.sleep(min(1.0, max(0.0, args.idle_seconds - (time.monotonic() - idle_from))))
        ses.pop_alerts()
    idle_wall = time.monotonic() - idle_from
    idle_cpu = cpu_seconds() - cpu_before
    print(json.dumps({
        "torrents": len(paths),
        "start_s": round(start_s, 3),
        # The kernel updates the two counters at different moments; the larger is the peak.
        "peak_rss_mib": round(max(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, status_mib("VmHWM:")), 1),
        "idle_rss_mib": round(status_mib("VmRSS:"), 1),
        "idle_seconds": round(idle_wall, 1),
        "idle_cpu_percent": round(100 * idle_cpu / idle_wall, 3) if idle_wall > 0 else 0.0,
    }), flush=True)


if __name__ == "__main__":
    main()
