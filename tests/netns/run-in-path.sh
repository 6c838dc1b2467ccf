#!/usr/bin/env bash
# Runs a test program inside network namespaces made for it, and removes them after. The program
# runs in src, and gets the namespaces' prefix in RILL_NETNS. Three networks hang off src:
#
# The path, dual-stack, with ICMP rate limits off:
#   src 10.77.1.1 -- r1 -- r2 -- r3 -- dst 10.77.4.2 -- n5 -- ... -- n22 -- far 10.77.23.2
# Link k joins the node k-1 (10.77.k.1, fd77:k::1) and the node k (10.77.k.2, fd77:k::2), so the
# node k answers a probe of TTL k from 10.77.k.2 or fd77:k::2: dst is hop 4 and far hop 23.
# Every node but far forwards, IPv4 and IPv6.
#
# The limited path, dual-stack, with the kernel's default ICMP rate limits:
#   src 10.78.1.1 -- q1 10.78.1.2 -- q2 10.78.2.2 -- q3 10.78.3.3
# (fd78:k::... alike). On q2's last link nobody has 10.78.3.2 or fd78:3::2: a host that is down
# behind the last router (down.rill.test). q1 and q2 forward.
#
# The LAN: src 10.79.1.1, g1 10.79.1.2 and g2 10.79.1.3 on one bridge; behind g2, t 10.79.2.2.
# src reaches 10.79.2.0/24 through g1, which forwards to g2 on the same link and so sends src an
# ICMP Redirect (src takes no redirects into its routes: every trace meets the same set-up).
#
# Names resolve from a hosts file of the namespaces' own, and from nothing else (no DNS):
# src.rill.test, r1.rill.test to r3.rill.test, dst.rill.test (both families), dst6.rill.test
# (IPv6 only), far.rill.test (both), far6.rill.test, down.rill.test, q3.rill.test, t.rill.test,
# and the international name bücher.rill.test (stored as xn--bcher-kva.rill.test, 10.77.200.1),
# a name that mixes scripts (xn--pple-43d.rill.test, "аpple" with a Cyrillic а, 10.77.200.2), a
# name for hop 5 (10.77.5.2) that holds a terminal's escape sequences (ESC ] 0;pwned BEL ESC [31m
# before n5.rill.test), and back (ip netns exec mounts /etc/netns/<namespace>/hosts and nsswitch.conf over /etc's for
# the program). RILL_NETNS_IPV6 is 1 when the path carries ICMPv6 (else IPv6 tests skip).
# Without root or network namespaces the test is skipped (exit 77) with the reason.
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
LIMITED=(q1 q2 q3)
LAN=(lan g1 g2 t)

cleanup() {
    for n in "${NODES[@]}" "${LIMITED[@]}" "${LAN[@]}"; do ip netns del "$P-$n" 2>/dev/null; done
    rm -rf "/etc/netns/$P-src"
    rmdir /etc/netns 2>/dev/null # when no other path has files there
    true
}
trap cleanup EXIT

# link NAMESPACE1 IFNAME1 NAMESPACE2 IFNAME2: a veth pair between two namespaces, both ends up.
link() {
    ip link add "$2" netns "$P-$1" type veth peer name "$4" netns "$P-$3" || return 1
    ip -n "$P-$1" link set dev "$2" up && ip -n "$P-$3" link set dev "$4" up
}

# address NAMESPACE IFNAME ADDRESS/PREFIX...: IPv6 ones without duplicate address detection.
address() {
    local namespace="$P-$1" device="$2" a
    shift 2
    for a in "$@"; do
        case "$a" in
        *:*) ip -n "$namespace" -6 addr add "$a" dev "$device" nodad || return 1 ;;
        *) ip -n "$namespace" addr add "$a" dev "$device" || return 1 ;;
        esac
    done
}

forwarding() {
    ip netns exec "$P-$1" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
}

make_path() {
    local k up down
    for n in "${NODES[@]}"; do
        ip netns add "$P-$n" && ip -n "$P-$n" link set lo up || return 1
        # Back-to-back traces must not meet rate-limited, silent routers: no limit per peer,
        # and a host-wide one far above what a trace sends.
        ip netns exec "$P-$n" sysctl -qw net.ipv4.icmp_ratelimit=0 || return 1
        ip netns exec "$P-$n" sysctl -qw net.ipv6.icmp.ratelimit=0 2>/dev/null
        ip netns exec "$P-$n" sysctl -qw net.ipv4.icmp_msgs_per_sec=100000 net.ipv4.icmp_msgs_burst=10000 2>/dev/null
    done
    for ((k = 1; k <= HOPS; k++)); do
        up="${NODES[k - 1]}" down="${NODES[k]}"
        link "$up" next "$down" prev || return 1
        address "$up" next "10.77.$k.1/24" && address "$down" prev "10.77.$k.2/24" || return 1
        address "$up" next "fd77:$k::1/64" 2>/dev/null && address "$down" prev "fd77:$k::2/64" 2>/dev/null
    done
    ip -n "$P-src" route add default via 10.77.1.2 || return 1
    ip -n "$P-src" -6 route add default via fd77:1::2 2>/dev/null
    for ((k = 1; k < HOPS; k++)); do
        local node="${NODES[k]}"
        forwarding "$node" || return 1
        ip -n "$P-$node" route add 10.77.0.0/16 via "10.77.$((k + 1)).2" || return 1
        ip -n "$P-$node" -6 route add fd77::/16 via "fd77:$((k + 1))::2" 2>/dev/null
        if [ "$k" -gt 1 ]; then
            ip -n "$P-$node" route add 10.77.1.0/24 via "10.77.$k.1" || return 1
            ip -n "$P-$node" -6 route add fd77:1::/64 via "fd77:$k::1" 2>/dev/null
        fi
    done
    ip -n "$P-far" route add default via "10.77.$HOPS.1" || return 1
    ip -n "$P-far" -6 route add default via "fd77:$HOPS::1" 2>/dev/null
    ip netns exec "$P-src" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
}

# The kernel's own ICMP rate limits are left as they are in a new namespace.
make_limited_path() {
    for n in "${LIMITED[@]}"; do
        ip netns add "$P-$n" && ip -n "$P-$n" link set lo up || return 1
    done
    link src lim q1 prev && link q1 next q2 prev && link q2 next q3 prev || return 1
    address src lim 10.78.1.1/24 && address q1 prev 10.78.1.2/24 || return 1
    address q1 next 10.78.2.1/24 && address q2 prev 10.78.2.2/24 || return 1
    address q2 next 10.78.3.1/24 && address q3 prev 10.78.3.3/24 || return 1
    ip -n "$P-src" route add 10.78.0.0/16 via 10.78.1.2 || return 1
    ip -n "$P-q1" route add 10.78.3.0/24 via 10.78.2.2 || return 1
    ip -n "$P-q2" route add 10.78.1.0/24 via 10.78.2.1 || return 1
    ip -n "$P-q3" route add default via 10.78.3.1 || return 1
    forwarding q1 && forwarding q2 || return 1
    {
        address src lim fd78:1::1/64 && address q1 prev fd78:1::2/64 &&
            address q1 next fd78:2::1/64 && address q2 prev fd78:2::2/64 &&
            address q2 next fd78:3::1/64 && address q3 prev fd78:3::3/64 &&
            ip -n "$P-src" -6 route add fd78::/16 via fd78:1::2 &&
            ip -n "$P-q1" -6 route add fd78:3::/64 via fd78:2::2 &&
            ip -n "$P-q2" -6 route add fd78:1::/64 via fd78:2::1 &&
            ip -n "$P-q3" -6 route add default via fd78:3::1
    } 2>/dev/null
    true
}

make_lan() {
    for n in "${LAN[@]}"; do
        ip netns add "$P-$n" && ip -n "$P-$n" link set lo up || return 1
        ip netns exec "$P-$n" sysctl -qw net.ipv4.icmp_ratelimit=0 || return 1
    done
    ip -n "$P-lan" link add name br0 type bridge && ip -n "$P-lan" link set dev br0 up || return 1
    local member
    for member in src g1 g2; do
        link lan "$member" "$member" lan || return 1
        ip -n "$P-lan" link set dev "$member" master br0 || return 1
    done
    address src lan 10.79.1.1/24 && address g1 lan 10.79.1.2/24 && address g2 lan 10.79.1.3/24 || return 1
    link g2 next t prev || return 1
    address g2 next 10.79.2.1/24 && address t prev 10.79.2.2/24 || return 1
    ip -n "$P-src" route add 10.79.2.0/24 via 10.79.1.2 || return 1
    ip -n "$P-g1" route add 10.79.2.0/24 via 10.79.1.3 || return 1
    ip -n "$P-t" route add default via 10.79.2.1 || return 1
    forwarding g1 && forwarding g2 || return 1
    ip netns exec "$P-g1" sysctl -qw net.ipv4.conf.all.send_redirects=1 net.ipv4.conf.lan.send_redirects=1 || return 1
    ip netns exec "$P-src" sysctl -qw net.ipv4.conf.all.accept_redirects=0 net.ipv4.conf.lan.accept_redirects=0 || return 1
}

make_names() {
    mkdir -p "/etc/netns/$P-src" || return 1
    printf '%s\n' "127.0.0.1 localhost" "::1 localhost" "10.77.1.1 src.rill.test" "10.77.1.2 r1.rill.test" \
        "10.77.2.2 r2.rill.test" "10.77.3.2 r3.rill.test" "10.77.4.2 dst.rill.test" \
        "10.77.$HOPS.2 far.rill.test" "fd77:1::2 r1.rill.test" "fd77:2::2 r2.rill.test" \
        "fd77:3::2 r3.rill.test" "fd77:4::2 dst.rill.test dst6.rill.test" \
        "fd77:$HOPS::2 far.rill.test far6.rill.test" "10.77.200.1 xn--bcher-kva.rill.test" \
        "10.78.3.2 down.rill.test" "fd78:3::2 down.rill.test" "10.78.3.3 q3.rill.test" \
        "fd78:3::3 q3.rill.test" "10.79.2.2 t.rill.test" \
        "10.77.5.2 "$'\e]0;pwned\a\e[31m'"n5.rill.test" "10.77.200.2 xn--pple-43d.rill.test" \
        >"/etc/netns/$P-src/hosts" || return 1
    printf '%s\n' "hosts: files" >"/etc/netns/$P-src/nsswitch.conf" || return 1
}

{ make_path && make_limited_path && make_lan && make_names; } >/dev/null 2>${RILL_NETNS_TRACE:-/dev/null} ||
    skip "could not build the network namespaces"
# (Through g1 only by way of g2 address: a redirect now would damp the ones the tests wait for.)
for target in 10.77.4.2 "10.77.$HOPS.2" 10.78.3.3 10.79.1.3; do
    ip netns exec "$P-src" ping -c 3 -i 0.2 -W 2 "$target" >/dev/null 2>&1 ||
        skip "the namespaces do not carry ICMP to $target"
done
ipv6=1
for target in fd77:4::2 "fd77:$HOPS::2" fd78:3::3; do
    ip netns exec "$P-src" ping -6 -c 1 -w 10 "$target" >/dev/null 2>&1 || ipv6= # neighbour discovery may take a moment
done

RILL_NETNS="$P" RILL_NETNS_IPV6="$ipv6" ip netns exec "$P-src" "$program" "$@"
