#!/bin/sh
# relay-setup on this host's system, seen through a mount namespace of its
# own: /etc is a copy, /home and /var/log are empty, so nothing here
# changes. As on a fresh relay the relay user does not exist yet.
#   relay_setup_test.sh PROGRAM
# Root only (skips with 77 otherwise).
set -eu
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
program=$1
if [ "${RELAY_SETUP_INSIDE:-}" != 1 ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp -a /etc "$work/etc"
  cp "$program" "$work/tolvaris-support"
  RELAY_SETUP_INSIDE=1 RELAY_SETUP_WORK=$work \
    exec unshare --mount --net --propagation private sh "$0" "$work/tolvaris-support"
fi
work=$RELAY_SETUP_WORK
mount --bind "$work/etc" /etc
mount -t tmpfs tmpfs /home
mount -t tmpfs tmpfs /var/log
# CUBIC's module setting is the host's, not the namespace's: a stand-in.
hystart=/sys/module/tcp_cubic/parameters/hystart_detect
if [ -e "$hystart" ]; then
  echo 3 >"$work/hystart_detect"
  mount --bind "$work/hystart_detect" "$hystart"
fi
# Forced: other tests' laptops may be logged in as the relay user now.
userdel -f rescue 2>/dev/null || true
groupdel rescue 2>/dev/null || true
groupdel tolvaris-support 2>/dev/null || true
! getent passwd rescue >/dev/null || { echo "relay-setup: cannot remove rescue" >&2; exit 1; }
rm -f /etc/ssh/sshd_config.d/tolvaris-support.conf /etc/sudoers.d/tolvaris-support \
  /etc/sysctl.d/60-tolvaris-support.conf /etc/tmpfiles.d/tolvaris-support.conf

fail() { echo "relay-setup: $*" >&2; exit 1; }
setup() { "$program" relay-setup --host relay.test "$@" 2>&1; }

first=$(setup) || fail "first run failed: $first"
for said in "Made the group tolvaris-support" "Made the relay user rescue" \
  "Wrote the sudo rule" "Wrote sshd's settings" "The relay is ready" \
  "-DRESCUE_RELAY_ADDRS=relay.test:8443 -DRESCUE_RELAY_HOST_KEY=\"ssh-ed25519 "; do
  echo "$first" | grep -qF -- "$said" || fail "first run did not say \"$said\": $first"
done
[ "$(getent passwd rescue | cut -d: -f7)" = /bin/sh ] || fail "the relay user's shell"
[ "$(stat -c '%U %a' /home/rescue/.ssh/authorized_keys)" = "rescue 600" ] ||
  fail "keys file: $(stat -c '%U %a' /home/rescue/.ssh/authorized_keys)"
[ "$(stat -c '%U %G %a' /var/log/tolvaris-support/audit.log)" = "rescue tolvaris-support 640" ] ||
  fail "audit log: $(stat -c '%U %G %a' /var/log/tolvaris-support/audit.log)"
[ -d /var/log/tolvaris-support/sessions ] || fail "no sessions folder"
conf=/etc/ssh/sshd_config.d/tolvaris-support.conf
grep -q '^Port 8443$' "$conf" || fail "no Port 8443 in $conf"
grep -q "ForceCommand '$program' session" "$conf" || fail "no session hook in $conf"
/usr/sbin/sshd -t || fail "sshd -t refuses what relay-setup wrote"
visudo -cqf /etc/sudoers.d/tolvaris-support || fail "bad sudo rule"
if [ -e "$hystart" ]; then
  [ "$(cat "$hystart")" = 1 ] || fail "hystart_detect is $(cat "$hystart"), not 1"
  grep -q "^w $hystart - - - - 1$" /etc/tmpfiles.d/tolvaris-support.conf ||
    fail "no boot-time setting in /etc/tmpfiles.d/tolvaris-support.conf"
fi
# TCP's settings are this network namespace's.
sysctls=/etc/sysctl.d/60-tolvaris-support.conf
[ "$(cat /proc/sys/net/ipv4/tcp_notsent_lowat)" = 32768 ] ||
  fail "tcp_notsent_lowat is $(cat /proc/sys/net/ipv4/tcp_notsent_lowat), not 32768"
grep -q '^net.ipv4.tcp_notsent_lowat = 32768$' "$sysctls" || fail "no boot-time lowat in $sysctls"
# History works on the fresh relay, as staff run it.
"$program" history >/dev/null || fail "history on a fresh relay"

# A second run changes nothing and says only how to build the laptops.
files="$conf /etc/sudoers.d/tolvaris-support /etc/passwd /etc/group $sysctls"
[ -e "$hystart" ] && files="$files /etc/tmpfiles.d/tolvaris-support.conf"
# shellcheck disable=SC2086 # a list of paths without spaces
before=$(cat $files | md5sum)
second=$(setup) || fail "second run failed: $second"
[ "$(echo "$second" | head -1)" = "The relay is ready. Build the laptop program for it with:" ] ||
  fail "second run changed something: $second"
# shellcheck disable=SC2086
[ "$before" = "$(cat $files | md5sum)" ] ||
  fail "second run rewrote a file"

# sshd refusing the new settings leaves the old ones in place.
echo "NoSuchOption yes" >/etc/ssh/sshd_config.d/broken.conf
if third=$(setup --port 9443); then fail "a run that sshd -t refused succeeded: $third"; fi
echo "$third" | grep -q "sshd refused the new settings, the old ones stay" ||
  fail "the refusal was not said: $third"
grep -q '^Port 8443$' "$conf" || fail "the old settings are gone"
grep -q '9443' "$conf" && fail "the refused settings stayed"
echo "ok"
