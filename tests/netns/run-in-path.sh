#!/usr/bin/env bash
# Runs a test program inside a path of network namespaces made for it, and removes them after:
#   src 10.77.1.1 -- r1 -- r2 -- r3 -- dst 10.77.4.2 -- n5 -- ... -- n22 -- far 10.77.23.2
# Link k joins the node k-1 (10.77.k.1) and the node k (10.77.k.2), so the node k answers a
# probe of TTL k from 10.77.k.2: dst is hop 4 and far hop 23. Every node but far forwards.
# The program runs in src and gets the namespaces' prefix in RILL_NETNS. Names resolve from a
# hosts file of the path's own, and from nothing else (no DNS): src.rill.test, r1.rill.test to
# r3.rill.test, dst.rill.test and far.rill.test, and back (ip netns exec mounts
# /etc/netns/<namespace>/hosts and nsswitch.conf over /etc's for the program). Without root or
# network namespaces the test is skipped (exit 77) with the reason.
set -u
program="$1"; shift

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the namespace path needs root"
command -v ip >/dev/null || skip "iproute2 is not installed"
command -v iptables >/dev/null || skip "iptables is not installed"

HOPS=23
P="rill$$"
NODES=(src r1 r2 r3 dst)
for ((k = 5; k < HOPS; k++)); do NODES+=("n$k"); done
NODES+=(far)

cleanup() {
    for n in "${NODES[@]}"; do ip netns del "$P-$n" 2>/dev/null; done
    rm -rf "/etc/netns/$P-src"
    rmdir /etc/netns 2>/dev/null # when no other path has files there
    true
}
trap cleanup EXIT

make_path() {
    local k up down
    for n in "${NODES[@]}"; do
        ip netns add "$P-$n" && ip -n "$P-$n" link set lo up || return 1
        # Back-to-back traces must not meet rate-limited, silent routers: no limit per peer,
        # and a host-wide one far above what a trace sends.
        ip netns exec "$P-$n" sysctl -qw net.ipv4.icmp_ratelimit=0 || return 1
        ip netns exec "$P-$n" sysctl -qw net.ipv4.icmp_msgs_per_sec=100000 net.ipv4.icmp_msgs_burst=10000 2>/dev/null
    done
    for ((k = 1; k <= HOPS; k++)); do
        up="$P-${NODES[k - 1]}" down="$P-${NODES[k]}"
        ip link add next netns "$up" type veth peer name prev netns "$down" || return 1
        ip -n "$up" addr add "10.77.$k.1/24" dev next && ip -n "$up" link set dev next up || return 1
        ip -n "$down" addr add "10.77.$k.2/24" dev prev && ip -n "$down" link set dev prev up || return 1
    done
    ip -n "$P-src" route add default via 10.77.1.2 || return 1
    for ((k = 1; k < HOPS; k++)); do
        local node="$P-${NODES[k]}"
        ip netns exec "$node" sysctl -qw net.ipv4.ip_forward=1 || return 1
        ip -n "$node" route add 10.77.0.0/16 via "10.77.$((k + 1)).2" || return 1
        if [ "$k" -gt 1 ]; then ip -n "$node" route add 10.77.1.0/24 via "10.77.$k.1" || return 1; fi
    done
    ip -n "$P-far" route add default via "10.77.$HOPS.1" || return 1
    ip netns exec "$P-src" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
    mkdir -p "/etc/netns/$P-src" || return 1
    printf '%s\n' "127.0.0.1 localhost" "10.77.1.1 src.rill.test" "10.77.1.2 r1.rill.test" \
        "10.77.2.2 r2.rill.test" "10.77.3.2 r3.rill.test" "10.77.4.2 dst.rill.test" \
        "10.77.$HOPS.2 far.rill.test" >"/etc/netns/$P-src/hosts" || return 1
    printf '%s\n' "hosts: files" >"/etc/netns/$P-src/nsswitch.conf" || return 1
}
make_path >/dev/null 2>&1 || skip "could not build the network namespace path"
for target in 10.77.4.2 "10.77.$HOPS.2"; do
    ip netns exec "$P-src" ping -c 1 -W 2 "$target" >/dev/null 2>&1 ||
        skip "the namespace path does not carry ICMP to $target"
done

RILL_NETNS="$P" ip netns exec "$P-src" "$program" "$@"
