#!/usr/bin/env bash
# A simulated field site in network namespaces of its own: a laptop with
# Wi-Fi and one loose cable, a machine's router and controller, and a small
# Internet holding the support relay (a real OpenSSH sshd) and stand-ins for
# the resolvers of the Internet check. No traffic leaves these namespaces.
#
#   site.sh up                     build it (removing leftovers of an earlier run)
#   site.sh down                   take it all away
#   site.sh status                 where the cable is, and every address
#   site.sh plug lan|wan|none      move the laptop's cable while things run
#   site.sh cable2 on|off          a second active cable on the laptop
#   site.sh internet on|off        the laptop's Wi-Fi
#   site.sh wan open|closed        whether the router answers on its WAN side
#   site.sh block router|controller [PORT...]   refuse TCP ports (all without PORT)
#   site.sh unblock router|controller
#   site.sh exec NODE CMD...       run CMD in laptop, router, controller, inet or relay
#   site.sh hostkey FILE           make the relay host key FILE if missing, print FILE.pub
#   site.sh support ARGS...        tolvaris-support on the relay, with its keys file
#                                  (site.sh support issue 1: a code for the laptop)
#
# Environment: SITE_PREFIX names the namespaces (default "tr": tr-laptop …);
# SITE_HOST_KEY is the relay's private host key (made in the state folder
# when unset); SITE_SUPPORT is the built tolvaris-support (default: the one
# in build/linux), which gives the machine's plan and the relay's settings.
set -Eeuo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=site.env
. "$here/site.env"
support=${SITE_SUPPORT:-$here/../build/linux/src/support/tolvaris-support}
prefix=${SITE_PREFIX:-tr}
state=/run/$prefix-site
nodes=(laptop router controller inet relay)
python=/usr/bin/python3 # Debian's, not a virtual environment's

ns() { echo "$prefix-$1"; }
in_ns() {
  local node=$1
  shift
  ip netns exec "$(ns "$node")" "$@"
}
# Starts a long-running command in a namespace, detached, logging to a file.
spawn() {
  local node=$1 log=$2
  shift 2
  ip netns exec "$(ns "$node")" setsid "$@" >"$log" 2>&1 </dev/null &
  echo $! >"$log.pid"
}
# Polls `check` until it succeeds, for at most 10 s.
await() {
  local what=$1
  shift
  for _ in $(seq 200); do
    "$@" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "site: $what did not come up" >&2
  return 1
}
stop_pid() {
  local file=$1
  [ -f "$file" ] || return 0
  kill "$(cat "$file")" 2>/dev/null || true
  rm -f "$file"
}

need_support() {
  [ -x "$support" ] || {
    echo "site: no tolvaris-support at $support: build it, or set SITE_SUPPORT" >&2
    exit 1
  }
}

# The machine's plan as the programs compute it: PLAN_ROUTER, PLAN_CONTROLLER ...
load_plan() {
  local key value
  need_support
  while IFS='=' read -r key value; do
    printf -v "PLAN_$key" '%s' "$value"
  done < <("$support" plan "$SITE_MACHINE")
}

hostkey() {
  local file=$1
  [ -f "$file" ] || ssh-keygen -q -t ed25519 -N "" -C site-relay -f "$file"
  cat "$file.pub"
}

make_namespaces() {
  local node
  for node in "${nodes[@]}"; do
    ip netns add "$(ns "$node")"
    ip -n "$(ns "$node")" link set lo up
  done
}

# A veth pair from `a` (named a_if) to `b` (named b_if), both up.
link() {
  local a=$1 a_if=$2 b=$3 b_if=$4
  ip -n "$(ns "$a")" link add "$a_if" type veth peer name "$b_if" netns "$(ns "$b")"
  ip -n "$(ns "$a")" link set "$a_if" up
  ip -n "$(ns "$b")" link set "$b_if" up
}

make_internet() {
  local inet laptop relay
  inet=$(ns inet) laptop=$(ns laptop) relay=$(ns relay)
  link laptop wlan0 inet laptop
  ip -n "$laptop" address add "$SITE_WIFI_LAPTOP/24" dev wlan0
  ip -n "$laptop" route add default via "$SITE_WIFI_GATEWAY"
  ip -n "$inet" address add "$SITE_WIFI_GATEWAY/24" dev laptop
  link relay eth0 inet relay
  ip -n "$relay" address add "$SITE_RELAY/24" dev eth0
  ip -n "$relay" route add default via "$SITE_RELAY_GATEWAY"
  ip -n "$inet" address add "$SITE_RELAY_GATEWAY/24" dev relay
  ip -n "$inet" address add "$SITE_PROBE_A/32" dev lo
  ip -n "$inet" address add "$SITE_PROBE_B/32" dev lo
  in_ns inet sysctl -qw net.ipv4.ip_forward=1
}

# The router bridges its LAN ports (the controller, and the cable when it
# is plugged there) and has a WAN bridge that takes its address by DHCP.
# Fixed hardware addresses make the neighbour lines predictable.
make_machine() {
  local router laptop controller
  router=$(ns router) laptop=$(ns laptop) controller=$(ns controller)
  ip -n "$router" link add br-lan address 02:74:72:00:00:10 type bridge forward_delay 0
  ip -n "$router" link add br-wan address 02:74:72:00:01:10 type bridge forward_delay 0
  ip -n "$router" address add "$PLAN_ROUTER/24" dev br-lan
  ip -n "$router" link set br-lan up
  ip -n "$router" link set br-wan up
  link controller eth0 router ctrl
  ip -n "$controller" link set eth0 address 02:74:72:00:00:11
  ip -n "$controller" address add "$PLAN_CONTROLLER/24" dev eth0
  ip -n "$router" link set ctrl master br-lan
  # The cable: the laptop's eth0, its far end loose (down) in the router.
  ip -n "$laptop" link add eth0 address 02:74:72:00:00:19 type veth peer name cable netns "$router"
  ip -n "$laptop" link set eth0 up
  echo none >"$state/plug"
  echo closed >"$state/wan"
  firewall router
}

start_relay() {
  local dir=$state/relay key=${SITE_HOST_KEY:-$state/relay/host_key}
  [ -n "${SITE_HOST_KEY:-}" ] || hostkey "$key" >/dev/null
  install -m 600 "$key" "$dir/host_key.private"
  ssh-keygen -y -f "$key" >"$dir/host_key.pub"
  # No code yet: `site.sh support issue N` adds one.
  install -m 644 /dev/null "$dir/authorized_keys"
  # sshd refuses a locked account when PAM is off; it runs the session
  # hook through the user's shell.
  id rescue >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh rescue
  usermod -p '*' -s /bin/sh rescue
  # The hook records sessions as the relay user, as on a real relay. It
  # runs a copy of the tool here: the build folder may be closed to that
  # user (a clone under /root).
  install -o rescue -m 640 /dev/null "$dir/audit.log"
  install -d -o rescue -m 750 "$dir/sessions"
  install -m 755 "$support" "$dir/tolvaris-support"
  mkdir -p /run/sshd
  # This host's own settings, then the relay user's block exactly as
  # tolvaris-support relay-config prints it for a real relay.
  {
    cat <<EOF
ListenAddress $SITE_RELAY:$SITE_RELAY_PORT
HostKey $dir/host_key.private
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers rescue
UsePAM no
StrictModes no
PermitRootLogin no
LogLevel VERBOSE
EOF
    "$dir/tolvaris-support" --keys "$dir/authorized_keys" --audit "$dir/audit.log" \
      relay-config --host-key "$dir/host_key.pub"
  } >"$dir/sshd_config"
  /usr/sbin/sshd -t -f "$dir/sshd_config"
  spawn relay "$dir/sshd.log" /usr/sbin/sshd -D -e -f "$dir/sshd_config"
  await "the relay" in_ns relay bash -c "exec 3<>/dev/tcp/$SITE_RELAY/$SITE_RELAY_PORT"
}

start_services() {
  local node
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
    -subj /CN=site -keyout "$state/site.pem" -out "$state/site.pem.crt" 2>/dev/null
  cat "$state/site.pem.crt" >>"$state/site.pem"
  for node in router controller inet; do
    local role=$node
    [ "$node" = inet ] && role=internet
    spawn "$node" "$state/$node.log" "$python" "$here/services.py" "$role" \
      --cert "$state/site.pem" --ready "$state/$node.ready" \
      --probe "$SITE_PROBE_A" --probe "$SITE_PROBE_B"
  done
  for node in router controller inet; do
    await "the $node's services" test -f "$state/$node.ready"
  done
}

up() {
  load_plan
  down >/dev/null 2>&1 || true
  trap 'echo "site: set-up failed; taking it down" >&2; down >/dev/null 2>&1 || true' ERR
  mkdir -p "$state/relay"
  chmod 755 "$state" "$state/relay" # sshd reads authorized_keys as the relay user
  make_namespaces
  make_internet
  make_machine
  start_services
  start_relay
  trap - ERR
  echo "site $prefix is up: cable unplugged; relay $SITE_RELAY:$SITE_RELAY_PORT"
}

down() {
  local node pid pids=()
  for node in "${nodes[@]}"; do
    [ -e "/run/netns/$(ns "$node")" ] || continue
    for pid in $(ip netns pids "$(ns "$node")"); do pids+=("$pid"); done
  done
  # Every process in these namespaces was started in them for the site
  # (the program under test too): ask first, then insist.
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 100); do
      alive=0
      for pid in "${pids[@]}"; do [ -d "/proc/$pid" ] && alive=1; done
      [ $alive = 0 ] && break
      sleep 0.05
    done
    kill -KILL "${pids[@]}" 2>/dev/null || true
  fi
  for node in "${nodes[@]}"; do
    [ -e "/run/netns/$(ns "$node")" ] && ip netns del "$(ns "$node")"
  done
  rm -rf "$state"
}

require_up() {
  [ -d "$state" ] || {
    echo "site $prefix is not up: run site.sh up" >&2
    exit 1
  }
}

# Rewrites a node's input filter from the state files: the router's WAN
# mode and the blocked ports. Refused ports answer with a reset at once.
firewall() {
  local node=$1 rules=""
  if [ "$node" = router ] && [ "$(cat "$state/wan")" = closed ]; then
    rules+='iifname "br-wan" tcp dport { 22, 80, 443 } reject with tcp reset; '
  fi
  if [ -f "$state/block-$node" ]; then
    local ports
    ports=$(cat "$state/block-$node")
    if [ -z "$ports" ]; then
      rules+='meta l4proto tcp reject with tcp reset; '
    else
      rules+="tcp dport { ${ports// /, } } reject with tcp reset; "
    fi
  fi
  in_ns "$node" nft -f - <<EOF
add table inet site
delete table inet site
table inet site {
  chain input {
    type filter hook input priority 0; policy accept;
    $rules
  }
}
EOF
}

start_dhcp() {
  spawn router "$state/udhcpc.log" busybox udhcpc -f -i br-wan -t 3 -T 1 -A 1 \
    -s "$here/udhcpc.sh"
}

stop_dhcp() {
  stop_pid "$state/udhcpc.log.pid"
  ip -n "$(ns router)" -4 address flush dev br-wan
}

plug() {
  local where=$1 router
  router=$(ns router)
  case $where in lan | wan | none) ;; *) usage ;; esac
  ip -n "$router" link set cable down
  ip -n "$router" link set cable nomaster
  stop_dhcp
  echo none >"$state/plug"
  [ "$where" = none ] && return 0
  ip -n "$router" link set cable master "br-$where"
  ip -n "$router" link set cable up
  # A router asks for an address whenever its WAN link comes up.
  [ "$where" = wan ] && start_dhcp
  echo "$where" >"$state/plug"
}

cable2() {
  case $1 in
  on) link laptop eth1 router cable2 ;;
  off) ip -n "$(ns laptop)" link del eth1 2>/dev/null || true ;;
  *) usage ;;
  esac
}

internet() {
  local laptop
  laptop=$(ns laptop)
  case $1 in
  on)
    ip -n "$laptop" link set wlan0 up
    ip -n "$laptop" route replace default via "$SITE_WIFI_GATEWAY"
    ;;
  off) ip -n "$laptop" link set wlan0 down ;;
  *) usage ;;
  esac
}

status() {
  local node
  echo "site $prefix: cable $(cat "$state/plug"), router WAN side $(cat "$state/wan")"
  for node in "${nodes[@]}"; do
    echo "== $node ($(ns "$node"))"
    ip -n "$(ns "$node")" -brief address show | grep -v '^lo ' || true
  done
}

node_name() {
  case $1 in laptop | router | controller | inet | relay) ;; *) usage ;; esac
}

usage() {
  sed -n '/^#   site.sh/s/^# *//p' "$0" >&2
  exit 2
}

[ $# -ge 1 ] || usage
command=$1
shift
case $command in
up) up ;;
down) down ;;
hostkey) [ $# = 1 ] || usage && hostkey "$1" ;;
support)
  require_up
  need_support
  exec ip netns exec "$(ns relay)" "$support" --keys "$state/relay/authorized_keys" \
    --audit "$state/relay/audit.log" "$@"
  ;;
status) require_up && status ;;
plug) [ $# = 1 ] || usage && require_up && plug "$1" ;;
cable2) [ $# = 1 ] || usage && require_up && cable2 "$1" ;;
internet) [ $# = 1 ] || usage && require_up && internet "$1" ;;
wan)
  [ $# = 1 ] && [[ $1 =~ ^(open|closed)$ ]] || usage
  require_up
  echo "$1" >"$state/wan"
  firewall router
  ;;
block | unblock)
  [ $# -ge 1 ] && [[ $1 =~ ^(router|controller)$ ]] || usage
  require_up
  node=$1
  shift
  if [ "$command" = block ]; then
    echo "$*" >"$state/block-$node"
  else
    rm -f "$state/block-$node"
  fi
  firewall "$node"
  ;;
exec)
  [ $# -ge 2 ] || usage
  node_name "$1"
  require_up
  node=$1
  shift
  exec ip netns exec "$(ns "$node")" "$@"
  ;;
*) usage ;;
esac
