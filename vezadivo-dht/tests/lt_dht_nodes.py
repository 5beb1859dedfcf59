#!/usr/bin/python3
# Three python3-libtorrent DHT nodes on 127.0.0.2, .3 and .4 that know each other. Prints
# "ready ADDR ADDR ADDR" once each has the other two in its routing table, then every 0.2 s
# "nodes N N N": each one's routing-table size, which grows when another node answers its queries.
# Runs until killed or SAFETY_SECONDS pass.
#
# usage: lt_dht_nodes.py [SAFETY_SECONDS]
import random
import socket
import sys
import time

import libtorrent as lt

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
        "alert_mask": c.dht_notification | c.error_notification,
    }) for node in nodes]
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
        for s in sessions:
            size = 0
            for a in s.pop_alerts():
                if isinstance(a, lt.dht_stats_alert):
                    size = sum(b["num_nodes"] for b in a.routing_table)
            sizes.append(size)
        if not ready and all(n >= 2 for n in sizes):
            ready = True
            print("ready " + " ".join("%s:%d" % node for node in nodes), flush=True)
        if ready:
            print("nodes " + " ".join(str(n) for n in sizes), flush=True)


if __name__ == "__main__":
    main()
