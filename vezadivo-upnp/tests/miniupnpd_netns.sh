#!/usr/bin/env bash
# Runs a command beside a real UPnP gateway (Debian's miniupnpd) inside a network namespace of its own,
# which ends with the command: nothing of it touches the host's networks.
#
#   miniupnpd_netns.sh COMMAND [ARG...]
#
# The namespace holds lo and a veth pair: lan0, the gateway's LAN side and the command's own network
# (multicast on, with the route for 239.0.0.0/8, so an SSDP search reaches the gateway), and wan0, the
# gateway's outside. The command sees:
#   UPNP_GATEWAY_LAN_IP       the gateway's address on lan0, which is also the command's own address
#   UPNP_GATEWAY_HTTP_PORT    the port of its description and control URLs
#   UPNP_GATEWAY_EXTERNAL_IP  the address it reports as its outside
#   UPNP_GATEWAY_LOG          the gateway's log (also printed on standard error when the command fails)
# The exit status is the command's (124 when it outlives MINIUPNPD_NETNS_TIMEOUT seconds, 120 by
# default), or 77 when this machine cannot run the gateway; a line on standard error then says why.
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

lan_ip=10.77.0.1
# miniupnpd refuses private and documentation ranges as its outside address. No packet can leave the
# namespace, so this one is never reached.
wan_ip=11.0.0.1
http_port=5555

skip() {
  echo "skip: $*" >&2
  exit 77
}

if [[ ${MINIUPNPD_NETNS_INSIDE:-} != 1 ]]; then
  (($#)) || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
  for program in miniupnpd nft ip ss unshare timeout; do
    command -v "$program" >/dev/null || skip "$program is not installed (scripts/install-deps installs it)"
  done
  # Root gets a plain network namespace; anyone else one inside a user namespace, where allowed.
  if unshare -n true 2>/dev/null; then
    how=(-n)
  elif unshare -rn true 2>/dev/null; then
    how=(-rn)
  else
    skip "this machine refuses a new network namespace: $(unshare -rn true 2>&1 | head -n 1)"
  fi
  export MINIUPNPD_NETNS_INSIDE=1
  exec unshare "${how[@]}" -- bash "${BASH_SOURCE[0]}" "$@"
fi

dir=$(mktemp -d)
gateway_pid=
cleanup() {
  if [[ -n $gateway_pid ]]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

ip link set lo up
ip link add lan0 type veth peer name wan0
ip addr add "$lan_ip/24" dev lan0
ip addr add "$wan_ip/24" dev wan0
ip link set lan0 multicast on
ip link set lan0 up
ip link set wan0 up
ip route add 239.0.0.0/8 dev lan0

# The table and chains that miniupnpd-nftables fills (its defaults: table "filter" of family inet for
# both filtering and NAT); until they exist it answers AddPortMapping with 501.
nft -f - <<'EOF'
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
EOF

cat >"$dir/miniupnpd.conf" <<EOF
ext_ifname=wan0
listening_ip=lan0
http_port=$http_port
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
system_uptime=yes
uuid=6f0c2a4e-3b1d-4c7a-9e55-0a1b2c3d4e50
allow 1024-65535 ${lan_ip%.*}.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF

# -1: describe an IGD v1 (WANIPConnection:1); -P: a pid file of our own, as a stale one in /run stops
# the start.
miniupnpd -d -1 -i wan0 -a lan0 -o "$wan_ip" -P "$dir/miniupnpd.pid" -f "$dir/miniupnpd.conf" \
  >"$dir/miniupnpd.log" 2>&1 &
gateway_pid=$!

# Ready once its HTTP port listens; it binds the SSDP socket before that.
deadline=$((SECONDS + 10))
until [[ -n $(ss -Hltn "sport = :$http_port") ]]; do
  if ! kill -0 "$gateway_pid" 2>/dev/null || ((SECONDS > deadline)); then
    echo "miniupnpd did not come up:" >&2
    cat "$dir/miniupnpd.log" >&2
    exit 1
  fi
  sleep 0.02
done

export UPNP_GATEWAY_LAN_IP=$lan_ip UPNP_GATEWAY_HTTP_PORT=$http_port UPNP_GATEWAY_EXTERNAL_IP=$wan_ip
export UPNP_GATEWAY_LOG=$dir/miniupnpd.log
status=0
timeout -k 5 "${MINIUPNPD_NETNS_TIMEOUT:-120}" "$@" || status=$?
if ((status != 0)); then
  echo "--- miniupnpd log" >&2
  cat "$dir/miniupnpd.log" >&2
fi
exit "$status"
