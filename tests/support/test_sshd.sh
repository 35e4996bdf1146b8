#!/bin/sh
# A throw-away OpenSSH sshd on loopback for the tunnel tests, run as root:
#   test_sshd.sh RESULT COMMAND DIR [ARGS...]
# RESULT is "-" to print the command's output, or a file that receives it
# once the command has finished (for callers that cannot wait for a Linux
# process, such as Windows programs under Wine).
set -eu
result=$1 cmd=$2 dir=$3
shift 3

descendants() {
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}

sshd_pid() { cat "$dir/sshd.pid" 2>/dev/null; }

# Kills sshd and every session it started; once only.
stop_sshd() {
  main=$(sshd_pid) || return 0
  rm -f "$dir/sshd.pid"
  for p in $(descendants "$main") $main; do
    kill -CONT "$p" 2>/dev/null || true
    kill -9 "$p" 2>/dev/null || true
  done
}

run() {
  case $cmd in
  start) # PORT PERMIT_LISTEN [CIPHERS [EXTRA_CONFIG]]
    port=$1 permit=$2 ciphers=${3:-} extra=${4:-}
    mkdir -p /run/sshd "$dir"
    chmod 755 "$dir"
    # A shell, not nologin: sshd runs the relay's session hook through it.
    id rescue >/dev/null 2>&1 || useradd --system --no-create-home \
      --shell /bin/sh rescue 2>/dev/null || id rescue >/dev/null
    [ "$(getent passwd rescue | cut -d: -f7)" = /bin/sh ] || usermod -s /bin/sh rescue
    usermod -p '*' rescue
    [ -f "$dir/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/host_ed25519"
    touch "$dir/authorized_keys"
    chmod 644 "$dir/authorized_keys"
    cat >"$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile none
UsePAM no
StrictModes no
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers rescue
AllowTcpForwarding remote
PermitListen $permit
PermitTTY no
X11Forwarding no
AllowAgentForwarding no
ClientAliveInterval 0
MaxStartups 100
LogLevel DEBUG1
EOF
    [ -z "$ciphers" ] || echo "Ciphers $ciphers" >>"$dir/sshd_config"
    [ -z "$extra" ] || printf '%s\n' "$extra" >>"$dir/sshd_config"
    /usr/sbin/sshd -D -e -f "$dir/sshd_config" >>"$dir/sshd.log" 2>&1 &
    echo $! >"$dir/sshd.pid"
    # sshd ends with the test process that started it, however that ends
    # (a failed assertion, a crash, ctest's time limit). Not for a Windows
    # program under Wine, which is not this script's parent.
    [ "$result" != "-" ] ||
      (tail --pid="$PPID" -f /dev/null && stop_sshd) </dev/null >/dev/null 2>&1 &
    cut -d' ' -f1,2 "$dir/host_ed25519.pub"
    ;;
  authorize) # KEY_LINE
    echo "$1" >"$dir/authorized_keys"
    ;;
  sessions) # the per-connection processes
    pgrep -P "$(sshd_pid)" || true
    ;;
  kill-sessions) # each connection's monitor and its unprivileged child
    for p in $(descendants "$(sshd_pid)"); do kill -9 "$p" 2>/dev/null || true; done
    ;;
  freeze) # sshd and every session stop answering; the kernel still accepts
    for p in $(sshd_pid) $(descendants "$(sshd_pid)"); do kill -STOP "$p" 2>/dev/null || true; done
    ;;
  thaw)
    for p in $(sshd_pid) $(descendants "$(sshd_pid)"); do kill -CONT "$p" 2>/dev/null || true; done
    ;;
  stop)
    stop_sshd
    ;;
  remove)
    rm -rf "$dir"
    ;;
  uid)
    id -u
    ;;
  log)
    cat "$dir/sshd.log"
    ;;
  *)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
  esac
}

if [ "$result" = "-" ]; then
  run "$@"
else
  run "$@" >"$result.tmp" 2>&1 || echo "FAILED" >>"$result.tmp"
  mv "$result.tmp" "$result"
fi
