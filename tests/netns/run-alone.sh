#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, with loopback up and the whole range of
# local ports: its many connections, and those still closing, meet nothing else on the machine.
# The program gets RILL_OWN_NETNS=1. Without root or network namespaces the test is skipped (exit
# 77) with the reason.
set -u
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "a network namespace of its own needs root"
command -v ip >/dev/null || skip "iproute2 is not installed"
command -v sysctl >/dev/null || skip "procps (sysctl) is not installed"
unshare -n true 2>/dev/null || skip "network namespaces cannot be made here"
exec unshare -n sh -c 'ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range="1024 65535" &&
    RILL_OWN_NETNS=1 exec "$@"' sh "$@"
