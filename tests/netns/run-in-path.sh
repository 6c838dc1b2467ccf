#!/usr/bin/env bash
# Runs a test program inside a path of network namespaces made for it, and removes them after:
#   src 10.77.1.1 -- r1 -- r2 -- r3 -- dst 10.77.4.2
# The program runs in src and gets the namespaces' prefix in RILL_NETNS. Without root or
# network namespaces the test is skipped (exit 77) with the reason.
set -u
program="$1"; shift

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the namespace path needs root"
command -v ip >/dev/null || skip "iproute2 is not installed"
command -v iptables >/dev/null || skip "iptables is not installed"

P="rill$$"
cleanup() { for n in src r1 r2 r3 dst; do ip netns del "$P-$n" 2>/dev/null; done; }
trap cleanup EXIT

make_path() {
    for n in src r1 r2 r3 dst; do
        ip netns add "$P-$n" && ip -n "$P-$n" link set lo up || return 1
    done
    link() { ip link add "$1" netns "$P-$2" type veth peer name "$3" netns "$P-$4"; }
    link a0 src a1 r1 && link b0 r1 b1 r2 && link c0 r2 c1 r3 && link d0 r3 d1 dst || return 1
    addr() { ip -n "$P-$1" addr add "$3" dev "$2" && ip -n "$P-$1" link set "$2" up; }
    addr src a0 10.77.1.1/24 && addr r1 a1 10.77.1.2/24 && addr r1 b0 10.77.2.1/24 &&
        addr r2 b1 10.77.2.2/24 && addr r2 c0 10.77.3.1/24 && addr r3 c1 10.77.3.2/24 &&
        addr r3 d0 10.77.4.1/24 && addr dst d1 10.77.4.2/24 || return 1
    ip -n "$P-src" route add default via 10.77.1.2 &&
        ip -n "$P-r1" route add default via 10.77.2.2 &&
        ip -n "$P-r2" route add 10.77.4.0/24 via 10.77.3.2 &&
        ip -n "$P-r2" route add 10.77.1.0/24 via 10.77.2.1 &&
        ip -n "$P-r3" route add default via 10.77.3.1 &&
        ip -n "$P-dst" route add default via 10.77.4.1 || return 1
    for r in r1 r2 r3; do
        ip netns exec "$P-$r" sysctl -qw net.ipv4.ip_forward=1 || return 1
        # Back-to-back traces must not meet rate-limited, silent routers.
        ip netns exec "$P-$r" sysctl -qw net.ipv4.icmp_ratelimit=0 || return 1
    done
    ip netns exec "$P-dst" sysctl -qw net.ipv4.icmp_ratelimit=0
    ip netns exec "$P-src" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
}
make_path >/dev/null 2>&1 || skip "could not build the network namespace path"
ip netns exec "$P-src" ping -c 1 -W 2 10.77.4.2 >/dev/null 2>&1 || skip "the namespace path does not carry ICMP"

RILL_NETNS="$P" ip netns exec "$P-src" "$program" "$@"
