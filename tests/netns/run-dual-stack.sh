#!/usr/bin/env bash
# Runs a test program in a dual-stack network namespace made for it, and removes it after:
#   here  lo; peer 10.78.1.1/24, 2001:db8:78:1::1/64, fe80::1/64  (the program runs here)
#    |
#   far   back 10.78.1.2/24, 2001:db8:78:1::2/64, fe80::2/64; forwards IPv6, and drops
#         2001:db8:78:2::/64 without a word (a black-hole route): a silent address
# Names resolve from a hosts file of the namespace's own, and from nothing else (no DNS; ip netns
# exec mounts /etc/netns/<namespace>/hosts and nsswitch.conf over /etc's for the program):
#   silent.rill.test    2001:db8:78:2::1 (silent), then 10.78.1.1
#   refusing.rill.test  2001:db8:78:1::2 (far: nothing listens, it refuses), then 10.78.1.1
#   three.rill.test     2001:db8:78:2::1, ::2 and ::3 (all silent), then 10.78.1.1
#   localhost           ::1, then 127.0.0.1
#   xn--bcher-kva.rill.test (bücher.rill.test)  ::1
# The program gets the namespaces' prefix in RILL_NETNS. Without root or network namespaces the
# test is skipped (exit 77) with the reason.
set -u
program="$1"; shift

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the dual-stack namespaces need root"
command -v ip >/dev/null || skip "iproute2 is not installed"

P="rill6$$"
cleanup() {
    ip netns del "$P-here" 2>/dev/null
    ip netns del "$P-far" 2>/dev/null
    rm -rf "/etc/netns/$P-here"
    rmdir /etc/netns 2>/dev/null # when no other test has files there
    true
}
trap cleanup EXIT

make_namespaces() {
    ip netns add "$P-here" && ip netns add "$P-far" || return 1
    ip -n "$P-here" link set lo up && ip -n "$P-far" link set lo up || return 1
    ip link add peer netns "$P-here" type veth peer name back netns "$P-far" || return 1
    ip -n "$P-here" addr add 10.78.1.1/24 dev peer || return 1
    ip -n "$P-here" addr add 2001:db8:78:1::1/64 dev peer nodad || return 1
    ip -n "$P-here" addr add fe80::1/64 dev peer nodad || return 1
    ip -n "$P-far" addr add 10.78.1.2/24 dev back || return 1
    ip -n "$P-far" addr add 2001:db8:78:1::2/64 dev back nodad || return 1
    ip -n "$P-far" addr add fe80::2/64 dev back nodad || return 1
    ip -n "$P-here" link set peer up && ip -n "$P-far" link set back up || return 1
    ip netns exec "$P-far" sysctl -qw net.ipv6.conf.all.forwarding=1 || return 1
    ip -n "$P-far" -6 route add blackhole 2001:db8:78:2::/64 || return 1
    ip -n "$P-here" -6 route add 2001:db8:78:2::/64 via 2001:db8:78:1::2 || return 1
    mkdir -p "/etc/netns/$P-here" || return 1
    printf '%s\n' "::1 localhost" "127.0.0.1 localhost" \
        "2001:db8:78:2::1 silent.rill.test" "10.78.1.1 silent.rill.test" \
        "2001:db8:78:1::2 refusing.rill.test" "10.78.1.1 refusing.rill.test" \
        "2001:db8:78:2::1 three.rill.test" "2001:db8:78:2::2 three.rill.test" \
        "2001:db8:78:2::3 three.rill.test" "10.78.1.1 three.rill.test" \
        "::1 xn--bcher-kva.rill.test" >"/etc/netns/$P-here/hosts" || return 1
    printf '%s\n' "hosts: files" >"/etc/netns/$P-here/nsswitch.conf" || return 1
}
make_namespaces >/dev/null 2>&1 || skip "could not build the dual-stack namespaces"
# The link may take a moment (neighbour discovery on a busy machine): up to 10 s for one answer.
ip netns exec "$P-here" ping -6 -c 1 -w 10 2001:db8:78:1::2 >/dev/null 2>&1 ||
    skip "the namespaces do not carry IPv6 between them"

RILL_NETNS="$P" ip netns exec "$P-here" "$program" "$@"
