#!/bin/sh
# busybox udhcpc event script for the router's WAN side: takes the lease,
# routes through it and greets the gateway, as a router's first traffic would.
# udhcpc passes interface, ip, mask and router in the environment.
# shellcheck disable=SC2154
case "$1" in
deconfig)
  ip -4 address flush dev "$interface"
  ;;
bound | renew)
  ip -4 address flush dev "$interface"
  ip -4 address add "$ip/${mask:-24}" dev "$interface"
  if [ -n "$router" ]; then
    gateway=${router%% *}
    ip -4 route replace default via "$gateway" dev "$interface"
    busybox ping -c 1 -W 2 "$gateway" >/dev/null 2>&1
  fi
  ;;
esac
exit 0
