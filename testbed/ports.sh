# Ports of the testbed's servers, sourced by its server commands (qvcluster,
# etcd, rabbitmq, qvss-cluster).
#
# Every server of this user takes its ports from one registry ("port time
# dir" per line), so that servers made at the same time never pick the same
# port and a stopped server keeps its ports until it starts again: a test
# that restarts its etcd, or stops it for a while, finds the ports still its
# own, not taken by a cluster or an etcd started in between. An entry stays
# while its directory holds the server's state (a *.env file), or for ten
# minutes while the server is being made.
port_registry=${TMPDIR:-/tmp}/qvcluster-ports-$(id -u)

# reserve_ports COUNT DIR [HOST]: sets `picked_ports` to COUNT ports below
# the ephemeral range that nothing listens on (on 127.0.0.1, and on HOST when
# given) and no other server holds, and registers them for DIR.
picked_ports=""
reserve_ports() {
  local count=$1 owner=$2 also=${3:-} now p t d held=" " kept="" tries=0
  now=$(date +%s)
  exec 8>>"$port_registry.lock"
  flock 8
  touch "$port_registry"
  while read -r p t d; do
    [ -n "$p" ] || continue
    if compgen -G "$d/*.env" >/dev/null || [ $((now - t)) -lt 600 ]; then
      held="$held$p "
      kept="$kept$p $t $d"$'\n'
    fi
  done <"$port_registry"
  picked_ports=""
  while [ "$(wc -w <<<"$picked_ports")" -lt "$count" ]; do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
    tries=$((tries + 1))
    [ $tries -lt 2000 ] || { exec 8>&-; die "no free port found"; }
    case $held in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null &&
      { [ -z "$also" ] || ! (exec 3<>"/dev/tcp/$also/$p") 2>/dev/null; }; then
      held="$held$p "
      picked_ports="$picked_ports${picked_ports:+ }$p"
      kept="$kept$p $now $owner"$'\n'
    fi
  done
  printf '%s' "$kept" >"$port_registry.tmp.$$"
  mv "$port_registry.tmp.$$" "$port_registry"
  exec 8>&-
}
