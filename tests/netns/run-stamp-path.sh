#!/usr/bin/env bash
# Runs a test program in a path of three network namespaces made for it, and removes them after:
#   sender 10.80.1.1 -- router 10.80.1.2 | 10.80.2.1 -- host 10.80.2.2
# The program runs in sender, and gets the namespaces' prefix in RILL_NETNS (the router is
# "$RILL_NETNS-router", the host "$RILL_NETNS-host": the program puts its own iptables rules on
# the router's FORWARD chain and starts what it needs in the host). Without root, network
# namespaces or iptables the test is skipped (exit 77) with the reason.
set -u
program="$1"; shift

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the stamp path needs root"
command -v ip >/dev/null || skip "iproute2 is not installed"
command -v iptables >/dev/null || skip "iptables is not installed"

P="rills$$"
cleanup() {
    for n in sender router host; do ip netns del "$P-$n" 2>/dev/null; done
    true
}
trap cleanup EXIT

make_path() {
    for n in sender router host; do
        ip netns add "$P-$n" && ip -n "$P-$n" link set lo up || return 1
    done
    ip link add out netns "$P-sender" type veth peer name in netns "$P-router" || return 1
    ip link add out netns "$P-router" type veth peer name in netns "$P-host" || return 1
    ip -n "$P-sender" addr add 10.80.1.1/24 dev out && ip -n "$P-sender" link set out up || return 1
    ip -n "$P-router" addr add 10.80.1.2/24 dev in && ip -n "$P-router" link set in up || return 1
    ip -n "$P-router" addr add 10.80.2.1/24 dev out && ip -n "$P-router" link set out up || return 1
    ip -n "$P-host" addr add 10.80.2.2/24 dev in && ip -n "$P-host" link set in up || return 1
    ip -n "$P-sender" route add default via 10.80.1.2 || return 1
    ip -n "$P-host" route add default via 10.80.2.1 || return 1
    ip netns exec "$P-router" sysctl -qw net.ipv4.ip_forward=1 || return 1
    ip netns exec "$P-router" iptables -L FORWARD -n >/dev/null || return 1
}
make_path >/dev/null 2>&1 || skip "could not build the network namespaces (or iptables does not run in them)"
ip netns exec "$P-sender" ping -c 1 -w 10 10.80.2.2 >/dev/null 2>&1 || skip "the namespaces do not carry IPv4 to the host"

RILL_NETNS="$P" ip netns exec "$P-sender" "$program" "$@"
