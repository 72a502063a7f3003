#!/bin/sh
# A UPnP gateway for the tests, made inside the caller's own network
# namespace (from `unshare -rn`): a nested gateway namespace joined to this
# one by a veth pair (this side 10.0.0.2/24, the gateway 10.0.0.1/24, the
# default route through it), a WAN veth whose address 100.128.0.1 exists only
# inside the gateway namespace, the nftables table the daemon expects, and
# miniupnpd in the foreground (-d) with its own config, pid and lease file.
#   upnp_gateway.sh DIR    start; DIR gets leases, miniupnpd.log and pids
#   upnp_gateway.sh DIR stop
# Refuses to run where any interface but loopback exists.
set -eu
dir=$1
if [ "${2:-}" = stop ]; then
  for f in "$dir/daemon.pid" "$dir/holder.pid"; do
    [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  # The pair would go with the gateway namespace, but only once the kernel
  # gets round to tearing that down; a next start must find none.
  ip link del lan0 2>/dev/null || true
  exit 0
fi
others=$(ip -o link show | awk -F': ' '{print $2}' | grep -vx lo || true)
if [ -n "$others" ]; then echo "upnp_gateway: not a namespace of our own ($others exists)" >&2; exit 3; fi
mkdir -p "$dir"
ip link set lo up
unshare -n sleep 100000 </dev/null >/dev/null 2>&1 &
holder=$!
echo "$holder" > "$dir/holder.pid"
i=0
until [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "upnp_gateway: no gateway namespace" >&2; exit 4; }; sleep 0.02
done
ip link add lan0 type veth peer name lan1 netns "/proc/$holder/ns/net"
ip addr add 10.0.0.2/24 dev lan0
ip link set lan0 up
ip route add default via 10.0.0.1
cat > "$dir/rules.nft" <<'RULES'
table inet filter {
  chain miniupnpd { }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
RULES
cat > "$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan1
http_port=5555
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
lease_file=$dir/leases
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 10.0.0.0/8 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
: > "$dir/leases"
nsenter -t "$holder" -n sh -c "
  ip link set lo up
  ip addr add 10.0.0.1/24 dev lan1
  ip link set lan1 up
  ip link add wan0 type veth peer name wan1
  ip link set wan1 up
  ip addr add 100.128.0.1/24 dev wan0
  ip link set wan0 up
  nft -f '$dir/rules.nft'
  /usr/sbin/miniupnpd -d -f '$dir/miniupnpd.conf' -P '$dir/miniupnpd.pid' </dev/null >'$dir/miniupnpd.log' 2>&1 &
  echo \$! > '$dir/daemon.pid'
"
i=0
until grep -q "HTTP listening" "$dir/miniupnpd.log" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 250 ] || { cat "$dir/miniupnpd.log" >&2; exit 5; }; sleep 0.02
done
