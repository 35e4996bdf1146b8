#!/usr/bin/env bash
# The program on the simulated site (site/site.sh): installs what is
# missing, builds the program for the site's support relay, starts the site
# and the program in its laptop, and brings the page to this machine's
# 127.0.0.1 so a browser here can open it. Ctrl+C takes it all down.
#
#   scripts/demo.sh [--auto] [--port N] [--program EXE]
#
# --auto walks step 1 and step 2 by itself and prints the log.
# --port is the local port of the page (default: a free one).
# --program runs EXE, already built for the site (with SITE_HOST_KEY set to
#   the relay host key it was built with, and SITE_SUPPORT to the built
#   tolvaris-support), and skips installing and building.
# Needs root for the network namespaces; all traffic stays inside them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

args=("$@")
auto=false port="" program=""
while [ $# -gt 0 ]; do
  case $1 in
  --auto) auto=true ;;
  --port) port=$2 && shift ;;
  --program) program=$(realpath "$2") && shift ;;
  *) sed -n '8,14s/^# \{0,1\}//p' "$0" >&2 && exit 2 ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || exec sudo --preserve-env=SITE_PREFIX,SITE_HOST_KEY,SITE_SUPPORT "$0" "${args[@]}"

# shellcheck source=../site/site.env
. site/site.env
export SITE_PREFIX=${SITE_PREFIX:-tr}
site=site/site.sh
laptop=$SITE_PREFIX-laptop
run=$(mktemp -d /tmp/tolvaris-demo.XXXXXX)
chmod 755 "$run"

build() {
  scripts/install-deps.sh demo
  local dir=build/site-relay
  mkdir -p "$dir"
  export SITE_HOST_KEY=$root/$dir/relay_host_key
  local key
  key=$("$site" hostkey "$SITE_HOST_KEY")
  echo "Building the program for the site's relay in $dir ..."
  cmake --preset linux -B "$dir" -DRESCUE_RELAY_HOST_KEY="$key" \
    -DRESCUE_RELAY_ADDRS="$SITE_RELAY:$SITE_RELAY_PORT" \
    -DRESCUE_INTERNET_PROBE="$SITE_INTERNET_PROBE" >/dev/null
  cmake --build "$dir" -j2 --target tolvaris-rescue tolvaris-support
  program=$root/$dir/src/tolvaris-rescue
  export SITE_SUPPORT=$root/$dir/src/support/tolvaris-support
}

pids=()
cleanup() {
  trap - EXIT INT TERM
  echo
  echo "Taking the demo down ..."
  # The program first: on SIGTERM it undoes its network changes.
  if [ -f "$run/program.pid" ]; then
    local pid
    pid=$(cat "$run/program.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 300); do [ -d "/proc/$pid" ] || break && sleep 0.1; done
  fi
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
  "$site" down || true
  echo "The report file and the console output are in $run."
}

# Waits until the file holds the text, for at most `seconds`.
await_text() {
  local file=$1 text=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for \"$text\"" >&2
  return 1
}

start_program() {
  cp "$program" "$run/"
  ip netns exec "$laptop" "$run/$(basename "$program")" --no-browser >"$run/console.txt" 2>&1 &
  echo $! >"$run/program.pid"
  await_text "$run/console.txt" "http://127.0.0.1:" 20
  inner=$(grep -o 'http://127\.0\.0\.1:[0-9]*/[0-9a-f]*/' "$run/console.txt")
}

# The page listens on the laptop's loopback. A socket file is seen from
# every namespace, so one socat there and one here join the two loopbacks.
bridge_page() {
  local inner_port=${inner#http://127.0.0.1:}
  inner_port=${inner_port%%/*}
  ip netns exec "$laptop" socat UNIX-LISTEN:"$run/page.sock",fork \
    TCP:127.0.0.1:"$inner_port" &
  pids+=($!)
  [ -n "$port" ] || port=$(python3 -c 'import socket; s = socket.socket()
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  for _ in $(seq 50); do [ -S "$run/page.sock" ] && break || sleep 0.1; done
  socat TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$run/page.sock" &
  pids+=($!)
  page=http://127.0.0.1:$port/${inner#http://127.0.0.1:*/}
  for _ in $(seq 50); do curl -fs -o /dev/null "${page}status" && break || sleep 0.1; done
}

post() {
  curl -fsS -X POST "$page$1" --data-urlencode "machine=$SITE_MACHINE" \
    --data-urlencode "relay=$SITE_RELAY:$SITE_RELAY_PORT" --data-urlencode "code=$code"
}

# Polls the page's log until it holds the text `count` times.
await_log() {
  local text=$1 count=$2
  for _ in $(seq 900); do
    [ "$(curl -fs "${page}status" | grep -oF -- "$text" | wc -l)" -ge "$count" ] && return 0
    sleep 0.2
  done
  echo "demo: the log never showed \"$text\"" >&2
  return 1
}

page_log() {
  curl -fs "${page}status" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["log"], end="")'
}

# What support sees on the relay: how to reach the machine, its live log
# and the router's web page.
support_view() {
  local web
  web=https://127.0.0.1:$("$site" support plan "$SITE_MACHINE" | sed -n 's/^PORT_ROUTER_WEB=//p')/
  echo "-- Support: tolvaris-support reach $SITE_MACHINE"
  "$site" support reach "$SITE_MACHINE"
  echo "-- Support: tolvaris-support log $SITE_MACHINE"
  "$site" support log "$SITE_MACHINE"
  echo "-- Support opens the router's web page through the relay: $("$site" exec relay curl -sk "$web")"
}

walk() {
  echo "== Step 1: the cable in the router's LAN port"
  "$site" plug lan
  post report
  await_log "CONNECTED:" 1
  support_view
  curl -fsS -X POST "${page}stop"
  echo "== Step 2: the cable in the router's WAN port"
  "$site" plug wan
  post share
  await_log "CONNECTED:" 2
  support_view
  curl -fsS -X POST "${page}stop"
  echo "== The log on the page"
  page_log
}

[ -n "$program" ] || build
trap cleanup EXIT
trap 'exit 130' INT TERM
"$site" up
"$site" wan open # so support reaches the router in step 2 as well
# Support issues the code on the relay; the person on site types it.
issued=$("$site" support issue "$SITE_MACHINE" --hours 1 --note demo)
code=${issued%%$'\n'*}
start_program
bridge_page

cat <<EOF

The simulated site is up and the program runs in its laptop.
  Page:                $page
  Machine number:      $SITE_MACHINE
  Support server:      $SITE_RELAY:$SITE_RELAY_PORT (pre-filled)
  Access code:         the first line below
Move the cable with   site/site.sh plug lan   (step 1),   site/site.sh plug wan   (step 2)
or pull it with       site/site.sh plug none.   site/site.sh status shows the site.
Support's side:       site/site.sh support reach $SITE_MACHINE | list | log $SITE_MACHINE --follow

Support issued the code on the relay (tolvaris-support issue $SITE_MACHINE):
$issued
EOF
[ "$SITE_PREFIX" = tr ] || echo "(with SITE_PREFIX=$SITE_PREFIX set for site/site.sh)"
echo

if $auto; then
  walk
else
  echo "Press Ctrl+C to take everything down. The program's console:"
  tail -n +1 -f "$run/console.txt"
fi
