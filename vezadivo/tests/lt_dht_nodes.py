#!/usr/bin/python3
# Three python3-libtorrent DHT nodes on 127.0.0.2, .3 and .4 that know each other. Prints
# "ready ADDR ADDR ADDR" once each has the other two in its routing table, then every 0.2 s
# "nodes N N N": each one's routing-table size, which grows when another node answers its queries.
# Runs until killed or SAFETY_SECONDS pass.
#
# With SEED_DIR the third node also seeds a small torrent made there (no tracker) and announces it
# into the DHT; "seeding INFO_HASH_HEX" follows once the first node finds it by a DHT lookup.
#
# usage: lt_dht_nodes.py [SAFETY_SECONDS [SEED_DIR]]
import os
import random
import socket
import sys
import time

import libtorrent as lt

from lt_loopback import add_checked
from lt_seeder import make_payload, make_torrent

HOSTS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def free_port(host):
    for _ in range(100):
        port = random.randint(20000, 60000)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
            try:
                u.bind((host, port))
                t.bind((host, port))
                return port
            except OSError:
                continue
    raise SystemExit("no free port on " + host)


def main():
    deadline = time.monotonic() + (float(sys.argv[1]) if len(sys.argv) > 1 else 60.0)
    nodes = [(h, free_port(h)) for h in HOSTS]
    c = lt.alert.category_t
    sessions = [lt.session({
        "listen_interfaces": "%s:%d" % node,
        "enable_dht": True,
        # Routers never enter a routing table; the others are added as nodes below instead.
        "dht_bootstrap_nodes": "",
        # All three share 127.0.0.0/24, which would otherwise allow one of them per table.
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_block_ratelimit": 100000,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": c.dht_notification | c.dht_operation_notification | c.error_notification,
    }) for node in nodes]
    seed_dir = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    info_hash = None
    seeding = False
    ready = False
    introduced = 0.0
    while time.monotonic() < deadline:
        # Introduced again until all know each other: a node not listening yet misses its ping.
        if not ready and time.monotonic() - introduced > 0.5:
            introduced = time.monotonic()
            for i, s in enumerate(sessions):
                for j, node in enumerate(nodes):
                    if j != i:
                        s.add_dht_node(node)
        for s in sessions:
            s.post_dht_stats()
        time.sleep(0.2)
        sizes = []
        found = False
        for s in sessions:
            size = 0
            for a in s.pop_alerts():
                if isinstance(a, lt.dht_stats_alert):
                    size = sum(b["num_nodes"] for b in a.routing_table)
                elif isinstance(a, lt.dht_get_peers_reply_alert) and a.num_peers() > 0:
                    found = True
            sizes.append(size)
        if not ready and all(n >= 2 for n in sizes):
            ready = True
            print("ready " + " ".join("%s:%d" % node for node in nodes), flush=True)
            if seed_dir:
                torrent_path = make_torrent(seed_dir, make_payload(seed_dir))
                ti, _ = add_checked(sessions[2], torrent_path, seed_dir)
                info_hash = ti.info_hashes().v1
        if info_hash is not None and not seeding:
            # Seeding once another node's lookup finds the seeder.
            if found:
                seeding = True
                print("seeding %s" % info_hash, flush=True)
            else:
                sessions[0].dht_get_peers(info_hash)
        if ready:
            print("nodes " + " ".join(str(n) for n in sizes), flush=True)


if __name__ == "__main__":
    main()
