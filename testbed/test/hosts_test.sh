#!/usr/bin/env bash
# hosts_test.sh CASE QVHOSTS BUILD_DIR RUN_DIR: the SSH test hosts of the fixture
# "testbed-hosts" as OpenSSH's ssh and sftp clients meet them. Cases that
# restart hosts leave them as the fixture made them (h1..h3, no alias).
set -euo pipefail
case_name=$1
qvhosts=$2
build=$3
run=$4
here_dir=$(dirname "$qvhosts")
D=$run/testbed/hosts
user=qvadmin

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the test hosts need root"
  exit 77
fi
D=$(realpath "$D")
eval "$("$qvhosts" env --dir "$D")"
read -r -a names <<<"$QVTB_HOSTS"
read -r -a addrs <<<"$QVTB_ADDRS"
home=$(getent passwd "$user" | cut -d: -f6)
known_hosts=$home/.ssh/known_hosts
program=$build/qvsupport/qvsupport

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected '$2', got '$1'"; }
as_user() { (cd / && runuser -u "$user" -- "$@"); }
ussh() { as_user ssh -o BatchMode=yes -o ConnectTimeout=10 "$@"; }
work=$(mktemp -d "$run/hosts-test.XXXXXX")
chown "$user:" "$work"
cleanup_steps=("rm -rf '$work'")
cleanup() {
  local i
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[$i]}" || true; done
}
trap cleanup EXIT
probe=qvhosts-probe-$$-$RANDOM

# Logins by name and address as qvadmin; no password, no root.
case_logins() {
  local i out
  for i in "${!names[@]}"; do
    expect_eq "$(ussh "${names[$i]}" hostname)" "${names[$i]}" "ssh ${names[$i]} hostname"
    expect_eq "$(ussh "${addrs[$i]}" hostname)" "${names[$i]}" "ssh ${addrs[$i]} hostname"
  done
  expect_eq "$(ussh h2 "$program" version)" "version 1.1.0" "a program of the build tree on h2"

  # The server offers public keys only: the refusal lists its methods.
  out=$(ussh -o PubkeyAuthentication=no h2 true 2>&1) && fail "login without a key succeeded"
  [[ $out == *"Permission denied (publickey)."* ]] || fail "unexpected refusal: $out"

  # root, with a key that qvadmin may use, is refused by the server's rules.
  local rc=0
  (cd / && ssh -o BatchMode=yes -o IdentitiesOnly=yes -i "$home/.ssh/id_ed25519" \
     -o UserKnownHostsFile="$known_hosts" root@h2 true) 2>/dev/null || rc=$?
  expect_eq "$rc" 255 "ssh root@h2"
  grep -q "User root from .* not allowed" "$D/h2/sshd.log" || fail "h2 logged no refusal of root"

  # Host-key checking stays on: no wildcard entries, one plain line per host.
  ! grep -q '[*?]' "$known_hosts" || fail "wildcard entry in known_hosts"
  for i in "${!names[@]}"; do
    expect_eq "$(grep -c "^${names[$i]},${addrs[$i]} ssh-ed25519 " "$known_hosts")" 1 "known_hosts line of ${names[$i]}"
  done
}

# Private /tmp and install root per host; the build tree is shared.
case_filesystems() {
  local h
  cleanup_steps+=("rm -f '$D'/h*/tmp/$probe '$D'/h*/install/$probe")
  ussh h1 "echo one >/tmp/$probe"
  ussh h2 "test ! -e /tmp/$probe" || fail "h1's /tmp file is visible on h2"
  [ ! -e "/tmp/$probe" ] || fail "h1's /tmp file is visible outside"
  expect_eq "$(cat "$D/h1/tmp/$probe")" one "D/h1/tmp"

  for h in h1 h2; do ussh "$h" "echo $h >$QVTB_INSTALL/$probe"; done
  for h in h1 h2; do
    expect_eq "$(ussh "$h" cat "$QVTB_INSTALL/$probe")" "$h" "install root of $h"
    expect_eq "$(cat "$D/$h/install/$probe")" "$h" "D/$h/install"
  done
  ussh h3 "test ! -e $QVTB_INSTALL/$probe" || fail "install root shared with h3"
  [ ! -e "$QVTB_INSTALL/$probe" ] || fail "install root of a host visible outside"

  local here_id
  here_id=$(stat -c %d:%i "$program")
  for h in "${names[@]}"; do
    expect_eq "$(ussh "$h" stat -c %d:%i "$program")" "$here_id" "build tree on $h"
  done
  expect_eq "$(cat "$QVTB_HOSTFILE")" "$(printf '%s\n' "${names[@]}")" "hostfile"
}

# h1 also on 127.0.0.21 with --alias, known under that address too.
case_alias() {
  cleanup_steps+=("'$qvhosts' start --dir '$D' --hosts 3 >/dev/null 2>&1")
  "$qvhosts" start --dir "$D" --hosts 3 --alias 2>/dev/null
  echo alias >"$D/h1/tmp/$probe"
  cleanup_steps+=("rm -f '$D/h1/tmp/$probe'")
  expect_eq "$(ussh 127.0.0.21 "hostname; cat /tmp/$probe")" $'h1\nalias' "ssh 127.0.0.21"
  grep -q "^h1,127.0.0.11,127.0.0.21 ssh-ed25519 " "$known_hosts" || fail "no known_hosts line for the alias"

  "$qvhosts" start --dir "$D" --hosts 3 2>/dev/null
  ! ussh 127.0.0.21 true 2>/dev/null || fail "127.0.0.21 still answers without --alias"
  ! grep -q "127.0.0.21" "$known_hosts" || fail "the alias stayed in known_hosts"
  expect_eq "$(ussh h1 hostname)" h1 "h1 after the alias went"
}

# sftp in batch mode: put and get, landing in the host's own /tmp.
case_sftp() {
  head -c 300000 /dev/urandom >"$work/data"
  chown "$user:" "$work/data"
  cleanup_steps+=("rm -f '$D/h2/tmp/$probe'")
  printf 'put %s /tmp/%s\nget /tmp/%s %s\n' "$work/data" "$probe" "$probe" "$work/back" >"$work/batch"
  as_user sftp -q -b "$work/batch" -o BatchMode=yes h2 >/dev/null
  cmp "$work/data" "$work/back" || fail "sftp get returned other bytes"
  cmp "$work/data" "$D/h2/tmp/$probe" || fail "sftp put did not land in h2's /tmp"
  ussh h3 "test ! -e /tmp/$probe" || fail "sftp put to h2 reached h3"
  # A failing batch line fails the run.
  printf 'get /tmp/%s-missing %s\n' "$probe" "$work/none" >"$work/batch2"
  ! as_user sftp -q -b "$work/batch2" -o BatchMode=yes h2 >/dev/null 2>&1 || fail "sftp of a missing file succeeded"
}

# exec: qvadmin or root inside a host's namespaces; root changes one host.
case_exec() {
  echo two >"$D/h2/tmp/$probe"
  cleanup_steps+=("rm -f '$D/h2/tmp/$probe'")
  expect_eq "$("$qvhosts" exec --dir "$D" h2 -- sh -c "id -un; hostname; cat /tmp/$probe; echo \$HOME; pwd")" \
    "qvadmin"$'\n'"h2"$'\n'"two"$'\n'"$home"$'\n'"$home" "exec h2"
  expect_eq "$("$qvhosts" exec --dir "$D" h2 --root -- id -u)" 0 "exec --root"

  # A fake program bound over a path of the build tree on h2 only.
  printf '#!/bin/sh\necho "version 0.0.1"\n' >"$D/h2/install/$probe"
  chmod 755 "$D/h2/install/$probe"
  cleanup_steps+=("rm -f '$D/h2/install/$probe'")
  "$qvhosts" exec --dir "$D" h2 --root -- mount --bind "$QVTB_INSTALL/$probe" "$program"
  cleanup_steps+=("'$qvhosts' exec --dir '$D' h2 --root -- umount '$program'")
  expect_eq "$(ussh h2 "$program" version)" "version 0.0.1" "fake program on h2"
  expect_eq "$(ussh h1 "$program" version)" "version 1.1.0" "real program on h1"
  expect_eq "$("$program" version)" "version 1.1.0" "real program outside"

  # /tmp remounted noexec on h3 only.
  cp /bin/true "$D/h3/tmp/$probe"
  cp /bin/true "$D/h1/tmp/$probe"
  cleanup_steps+=("rm -f '$D/h3/tmp/$probe' '$D/h1/tmp/$probe'")
  "$qvhosts" exec --dir "$D" h3 --root -- mount -o remount,bind,noexec /tmp
  cleanup_steps+=("'$qvhosts' exec --dir '$D' h3 --root -- mount -o remount,bind,exec /tmp")
  local rc=0
  ussh h3 "/tmp/$probe" 2>/dev/null || rc=$?
  expect_eq "$rc" 126 "a program in h3's noexec /tmp"
  ussh h1 "/tmp/$probe" || fail "a program in h1's /tmp did not run"

  ! "$qvhosts" exec --dir "$D" h7 -- true 2>/dev/null || fail "exec on a host that does not exist"
}

# The pids outside the hosts of the processes whose command line holds $1.
pids_with() {
  local p out=""
  for p in /proc/[0-9]*; do
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF -- "$1" && out="$out ${p#/proc/}"
  done
  echo $out
}

# Each host is a PID namespace of its own: ps there lists that host's
# processes under the host's own pids, with its sshd as process 1.
case_pids() {
  local inner outer i
  inner=$("$qvhosts" exec --dir "$D" h2 -- bash -c "exec -a '$probe' sleep 300 </dev/null >/dev/null 2>&1 & echo \$!")
  outer=$(pids_with "$probe")
  cleanup_steps+=("kill -KILL $outer")
  [ -n "$outer" ] && [ "$outer" != "$inner" ] || fail "pid inside h2 $inner, outside '$outer'"
  expect_eq "$(awk '$1 == "NSpid:" { print $NF }' "/proc/$outer/status")" "$inner" "the inner pid outside"
  expect_eq "$(ussh h2 ps -o args= -p "$inner")" "$probe 300" "ps -p on h2"
  expect_eq "$(ussh h2 ps -C sshd -o pid= | awk '$1 == 1' | xargs)" 1 "sshd as process 1 of h2"
  ussh h2 ps -eo args | grep -qF "$probe" || fail "ps -e on h2 misses h2's process"
  for i in h1 h3; do
    ! ussh "$i" ps -eo args | grep -qF "$probe" || fail "h2's process is listed on $i"
    ! "$qvhosts" exec --dir "$D" "$i" -- ps -eo args | grep -qF "$probe" || fail "h2's process listed by exec on $i"
  done
  # The servers run outside every host.
  ! ussh h1 ps -eo comm | grep -qx postgres || fail "a server process is listed on h1"
}

ours_running() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF -- "-f $D/h" && return 0
  done
  return 1
}

# start twice, stop, start again: same host keys, known_hosts still valid.
# The known_hosts lines of this set's hosts (the other set's start rewrites
# its own lines beside them).
own_known_hosts() { grep "^h[1-9]," "$known_hosts" | md5sum; }
case_lifecycle() {
  cleanup_steps+=("'$qvhosts' start --dir '$D' --hosts 3 >/dev/null 2>&1")
  local keys_before kh_before pids_before rc i
  keys_before=$(cat "$D"/h*/ssh_host_ed25519_key.pub)
  kh_before=$(own_known_hosts)
  pids_before=$(cat "$D"/h*/sshd.pid)
  "$qvhosts" start --dir "$D" --hosts 3 2>/dev/null
  expect_eq "$(cat "$D"/h*/sshd.pid)" "$pids_before" "sshd pids after a second start"
  expect_eq "$(own_known_hosts)" "$kh_before" "known_hosts after a second start"

  # What runs on a host ends with it.
  "$qvhosts" exec --dir "$D" h3 -- bash -c "exec -a '$probe' sleep 300 </dev/null >/dev/null 2>&1 &"
  [ -n "$(pids_with "$probe")" ] || fail "no process started on h3"
  "$qvhosts" stop --dir "$D"
  ! ours_running || fail "an sshd of ours runs after stop"
  for ((i = 0; i < 100; i++)); do [ -z "$(pids_with "$probe")" ] && break; sleep 0.1; done
  expect_eq "$(pids_with "$probe")" "" "h3's process after stop"
  ! grep -qF "# qvhosts" /etc/hosts || fail "the /etc/hosts block stayed"
  rc=0
  "$qvhosts" status --dir "$D" >/dev/null || rc=$?
  expect_eq "$rc" 3 "status after stop"
  ! ussh h1 true 2>/dev/null || fail "h1 answers after stop"

  "$qvhosts" start --dir "$D" --hosts 3 2>/dev/null
  expect_eq "$(cat "$D"/h*/ssh_host_ed25519_key.pub)" "$keys_before" "host keys after a restart"
  expect_eq "$(own_known_hosts)" "$kh_before" "known_hosts after a restart"
  expect_eq "$(ussh h3 hostname)" h3 "ssh h3 after a restart"
  "$qvhosts" status --dir "$D" >/dev/null || fail "status after start"
  [ "$(stat -c %a "$D/h1/ssh_host_ed25519_key")" = 600 ] || fail "host key mode"
  [ "$(stat -c %a "$home/.ssh/id_ed25519")" = 600 ] || fail "user key mode"
}

# The second set (fixture testbed-hosts2) beside the first: names,
# addresses and a block of /etc/hosts of its own, and the start and stop of
# either set leave the other's hosts, /etc/hosts lines, known_hosts lines
# and nftables tables as they were. Both sets and their clusters are left
# running as their fixtures made them.
case_sets() {
  local D2 C1=$run/testbed/hosts-cluster C2=$run/testbed/hosts2-cluster i
  D2=$(realpath "$run/testbed/hosts2")
  local -a names2 addrs2
  read -r -a names2 <<<"$(eval "$("$qvhosts" env --dir "$D2")"; echo "$QVTB_HOSTS")"
  read -r -a addrs2 <<<"$(eval "$("$qvhosts" env --dir "$D2")"; echo "$QVTB_ADDRS")"
  expect_eq "${names2[*]}" "g1 g2 g3" "names of the second set"
  expect_eq "${addrs2[*]}" "127.0.0.31 127.0.0.32 127.0.0.33" "addresses of the second set"
  expect_eq "$(eval "$("$qvhosts" env --dir "$D2")"; echo "$QVTB_HOSTS_SET $QVTB_ALIAS_ADDR")" "2 127.0.0.41" \
    "set and alias address of the second set"
  for i in "${!names2[@]}"; do
    expect_eq "$(ussh "${names2[$i]}" hostname)" "${names2[$i]}" "ssh ${names2[$i]} hostname"
    expect_eq "$(ussh "${addrs2[$i]}" hostname)" "${names2[$i]}" "ssh ${addrs2[$i]} hostname"
  done
  expect_eq "$(grep -c ' # test hosts 2 (qvhosts)$' /etc/hosts)" 3 "the second set's /etc/hosts block"

  # A set as the other one sees it: its lines in /etc/hosts and known_hosts,
  # its sshd pids, and the table its tests would make.
  seen() {
    awk -v m=" $3" 'length($0) > length(m) && substr($0, length($0) - length(m) + 1) == m' /etc/hosts
    grep "^$2[1-9]," "$known_hosts"
    cat "$1/$2"[1-9]/sshd.pid
  }
  set1() { seen "$D" h '# qvhosts'; }
  set2() { seen "$D2" g '# test hosts 2 (qvhosts)'; }
  cleanup_steps+=("'$qvhosts' start --dir '$D' --hosts 3 >/dev/null 2>&1; '$here_dir/qvcluster' start --dir '$C1' >/dev/null 2>&1")
  cleanup_steps+=("'$qvhosts' start --dir '$D2' --hosts 3 >/dev/null 2>&1; '$here_dir/qvcluster' start --dir '$C2' >/dev/null 2>&1")
  cleanup_steps+=("nft delete table inet qvsupport_silent_host 2>/dev/null; nft delete table inet qvsupport_silent_host_2 2>/dev/null")

  # The first set stopped and started again: the second one's stays.
  nft add table inet qvsupport_silent_host_2
  local before
  before=$(set2)
  "$qvhosts" stop --dir "$D"
  expect_eq "$(set2)" "$before" "the second set after the first one's stop"
  expect_eq "$(ussh g2 hostname)" g2 "ssh g2 with the first set stopped"
  ! ussh h2 true 2>/dev/null || fail "h2 answers after its set's stop"
  "$qvhosts" start --dir "$D" --hosts 3 2>/dev/null
  expect_eq "$(set2)" "$before" "the second set after the first one's start"
  nft list table inet qvsupport_silent_host_2 >/dev/null 2>&1 || fail "the first set's start and stop deleted the second's table"
  expect_eq "$(ussh h2 hostname)" h2 "ssh h2 after its set's restart"

  # And the other way round; a set's start deletes its own tables only.
  nft add table inet qvsupport_silent_host
  before=$(set1)
  "$qvhosts" stop --dir "$D2"
  expect_eq "$(set1)" "$before" "the first set after the second one's stop"
  expect_eq "$(ussh h3 hostname)" h3 "ssh h3 with the second set stopped"
  "$qvhosts" start --dir "$D2" --hosts 3 2>/dev/null
  expect_eq "$(set1)" "$before" "the first set after the second one's start"
  nft list table inet qvsupport_silent_host >/dev/null 2>&1 || fail "the second set's start and stop deleted the first's table"
  ! nft list table inet qvsupport_silent_host_2 >/dev/null 2>&1 || fail "the second set's start left its table"
  expect_eq "$(ussh g3 hostname)" g3 "ssh g3 after its set's restart"
}

# Arguments and directories qvhosts refuses.
case_usage() {
  local args out
  for args in "start --hosts 0" "start --hosts 10" "start --set 3" "status --set 2" \
              "exec h1" "rekey" "status h1" "start --bogus"; do
    # shellcheck disable=SC2086
    if out=$("$qvhosts" $args 2>&1); then fail "qvhosts $args succeeded"; fi
    [[ $out == qvhosts:* ]] || fail "qvhosts $args: no message: $out"
  done
  out=$(runuser -u "$user" -- "$qvhosts" status --dir "$D" 2>&1) && fail "status ran without root"
  [[ $out == *"needs root"* ]] || fail "without root: $out"
}

"case_$case_name"
echo ok
