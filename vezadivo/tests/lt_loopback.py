# What the loopback libtorrent scripts share: a session on 127.0.0.1 with every outside service off,
# and a seed that serves only once it has checked its files itself.
import sys
import time

import libtorrent as lt


def fail(text):
    print("error: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def loopback_session(alert_mask=None, interface="127.0.0.1"):
    """Listens on, and connects from, `interface` only."""
    c = lt.alert.category_t
    return lt.session({
        "listen_interfaces": interface + ":0",
        "outgoing_interfaces": interface,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": alert_mask if alert_mask is not None else c.error_notification | c.status_notification,
    })


def add_checked(ses, torrent_path, save_path):
    """Adds the torrent so that libtorrent checks its files first (not taken on trust, and not
    hashed piece by piece at first request, which would slow the first download)."""
    ti = lt.torrent_info(torrent_path)
    params = lt.add_torrent_params()
    params.ti = ti
    params.save_path = save_path
    params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    return ti, ses.add_torrent(params)


def seed_until_deadline(ses, torrent_path, save_path, deadline):
    """Seeds the torrent, prints "PORT INFO_HASH_HEX TORRENT_PATH" once it serves, and stays up until
    the deadline (or until killed)."""
    ti, handle = add_checked(ses, torrent_path, save_path)
    while True:
        ses.pop_alerts()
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
