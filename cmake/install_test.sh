#!/usr/bin/env bash
# The installation as an operator makes it (ctest install_test):
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR PG_CONFIG PG_BINDIR PG_PKGLIBDIR PG_EXTENSION_DIR
# (PG_CONFIG the system server's; the others the build's server tree's.)
# 1. `cmake --install` with DESTDIR into a scratch directory and a prefix of
#    its own: the programs, the examples and the plug-ins land where they
#    belong, the stand-in server layer does not, and no program keeps a path
#    of the build tree to run from.
# 2. Every program runs from the prefix with the build and source trees
#    hidden (empty directories mounted over them in a private mount
#    namespace; a user namespace as well when not root).
# 3. The plug-ins' install rules write into a copy of the server tree made
#    for the test, and a cluster running from that copy creates every
#    extension installed there.
set -euo pipefail
cmake=$1 build=$(realpath "$2") source=$(realpath "$3") pg_config=$4 pg_bindir=$5 pg_pkglibdir=$6 pg_extdir=$7
# The server tree the plug-ins install into (the system's /usr with QV_PG_TREE=/).
pg_tree=${pg_pkglibdir%/lib/postgresql/*}
prefix=/opt/qorvane-install-test
programs=(qvss qvsscli qvkafka qvpkg qvsupport)

fail() { printf 'install_test: %s\n' "$*" >&2; exit 1; }

scratch=$(mktemp -d /var/tmp/qvinstall.XXXXXX)
chmod 755 "$scratch"
cluster=$scratch/cluster
cleanup() {
  if [ -f "$cluster/cluster.json" ]; then
    QV_BUILD_DIR=$scratch/build "$source/testbed/qvcluster" stop --dir "$cluster" >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# ---- 1. cmake --install with DESTDIR -------------------------------------
stage=$scratch/stage
DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
for p in "${programs[@]}"; do
  [ -x "$stage$prefix/bin/$p" ] || fail "no program bin/$p under the prefix"
  # No run path into the build tree (nor any other): the libraries are the system's.
  if readelf -d "$stage$prefix/bin/$p" | grep -Eq 'R(UN)?PATH'; then
    fail "bin/$p keeps a run path: $(readelf -d "$stage$prefix/bin/$p" | grep -E 'R(UN)?PATH')"
  fi
done
for f in qvss.json orders.yaml orders.sql; do
  [ -f "$stage$prefix/share/qorvane/examples/$f" ] || fail "no example share/qorvane/examples/$f"
done
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$stage$prefix/share/qorvane/examples/qvss.json" ||
  fail "the example qvss.json is no JSON"
extensions=(qorvane_fdw tallyhold credwarden rawcompat qvss vannet)
for e in "${extensions[@]}"; do
  [ -f "$stage$pg_extdir/$e.control" ] || fail "no $e.control in the server tree's extension directory"
done
for l in qorvane_fdw tallyhold-2.3 credwarden rawcompat qvfmt_qvss qvfmt_protobuf vannet; do
  [ -f "$stage$pg_pkglibdir/$l.so" ] || fail "no $l.so in the server tree's library directory"
done
# The stand-in for the cluster's server is no part of an installation.
if find "$stage" -name 'qvhost*' | grep -q .; then fail "the testbed's qvhost was installed: $(find "$stage" -name 'qvhost*')"; fi
# Nothing lands outside the prefix and the server tree.
outside=$(cd "$stage" && find . -type f | sed 's|^\.||' | grep -v -e "^$prefix/" -e "^$pg_tree/" || true)
[ -z "$outside" ] || fail "installed outside the prefix and the server tree: $outside"

# ---- 2. the programs with the build tree out of reach ----------------------
cat >"$scratch/run-programs" <<EOF
set -e
for d in "\$@"; do mount -t tmpfs -o ro,mode=755 none "\$d"; done
[ ! -e "$build" ] || [ -z "\$(ls -A "$build")" ] || { echo "the build tree is still visible" >&2; exit 1; }
export PATH=$prefix/bin:/usr/bin:/bin QVHOME=$scratch/qvhome
cd /
echo "qvss: \$("$stage$prefix/bin/qvss" --version)"
echo "qvsscli: \$("$stage$prefix/bin/qvsscli" --version 2>&1 | head -1)"
echo "qvpkg: \$("$stage$prefix/bin/qvpkg" -V)"
echo "qvsupport: \$("$stage$prefix/bin/qvsupport" version)"
echo "qvkafka: \$("$stage$prefix/bin/qvkafka" --version 2>&1 | head -1)"
EOF
mkdir -p "$scratch/qvhome"
hide=("$source")
case $build/ in "$source"/*) ;; *) hide+=("$build") ;; esac
if [ "$(id -u)" -eq 0 ]; then ns=(unshare --mount --propagation private)
else ns=(unshare --user --map-root-user --mount --propagation private); fi
out=$("${ns[@]}" bash "$scratch/run-programs" "${hide[@]}" 2>&1) || { printf '%s\n' "$out" >&2; fail "a program failed to run from the prefix"; }
printf '%s\n' "$out"
want=("qvss: qvss version " "qvsscli: Client version is " "qvpkg: qvpkg " "qvsupport: version " "qvkafka: qvkafka version ")
for w in "${want[@]}"; do
  grep -q "^$w" <<<"$out" || fail "no line '$w...' in the programs' output"
done

# ---- 3. the plug-ins into a copy of the server tree -------------------------
# The copy has the system server's shape at the build's server tree path
# below a DESTDIR of its own, so that the install rules themselves fill it.
server=$scratch/server
bin_parent=$(dirname "$server$pg_bindir")
mkdir -p "$bin_parent" "$(dirname "$server$(dirname "$pg_extdir")")"
sys_bindir=$("$pg_config" --bindir)
cp -a "$(dirname "$sys_bindir")/bin" "$("$pg_config" --pkglibdir)" "$bin_parent/"
cp -a "$("$pg_config" --sharedir)" "$(dirname "$server$(dirname "$pg_extdir")")/"
for e in "${extensions[@]}"; do
  [ ! -e "$server$pg_extdir/$e.control" ] || fail "the copied server tree already holds $e"
done
# The plug-ins, then the stand-in server layer they are built against.
DESTDIR=$server "$cmake" --install "$build" --component pgext >>"$scratch/install.log"
DESTDIR=$server "$cmake" --install "$build" --component testbed >>"$scratch/install.log"
chmod -R a+rX "$server"

# qvcluster runs the servers from <build>/pgserver: a stand-in build tree
# whose server tree is the copy.
mkdir -p "$scratch/build"
ln -s "$server$pg_tree" "$scratch/build/pgserver"
export QV_BUILD_DIR=$scratch/build QVHOST_LIB=$server$pg_pkglibdir/qvhost.so
qvcluster=$source/testbed/qvcluster
"$qvcluster" start --fresh --segments 1 --dir "$cluster" --preload tallyhold-2.3 --preload credwarden \
  --init-sql "$source/tallyhold/test/cluster_init.sql" >"$scratch/cluster.log" 2>&1 ||
  { cat "$scratch/cluster.log" >&2; fail "the cluster on the copied server tree did not start"; }
psql() { "$qvcluster" psql --dir "$cluster" -X -q -v ON_ERROR_STOP=1 "$@"; }
[ "$(psql -At -d postgres -c 'SHOW data_directory' | grep -c "^$cluster")" = 1 ] ||
  fail "the cluster does not run from the scratch directory"
# tallyhold's launcher answers once it has made its objects.
for ((i = 0; i < 120; i++)); do
  [ "$(psql -At -d tallyhold -c "SELECT count(*) FROM pg_stat_activity WHERE backend_type = '[tallyhold] - launcher'
        AND to_regclass('tallyhold_namespace.database_list') IS NOT NULL")" = 1 ] && break
  sleep 1
done
{
  echo 'SET qvhost.forward_ddl = on;'
  echo 'CREATE DATABASE install_test;'
  echo '\c install_test'
  echo 'SET qvhost.forward_ddl = on;'
  for e in "${extensions[@]}"; do echo "CREATE EXTENSION $e;"; done
} >"$scratch/create.sql"
psql -d postgres -f "$scratch/create.sql" 2>"$scratch/create.err" ||
  { cat "$scratch/create.err" >&2; fail "CREATE EXTENSION failed on the copied server tree"; }
got=$(psql -At -d install_test -c "SELECT string_agg(extname || ' ' || extversion, ', ' ORDER BY extname)
        FROM pg_extension WHERE extname <> 'plpgsql'")
echo "extensions: $got"
for e in "${extensions[@]}"; do
  grep -Eq "(^|, )$e " <<<"$got" || fail "extension $e is not there: $got"
done
# The preloaded plug-ins were loaded from the copy.
pm=$(head -1 "$(psql -At -d postgres -c 'SHOW data_directory')/postmaster.pid")
for l in tallyhold-2.3 credwarden; do
  grep -q " $server$pg_pkglibdir/$l.so\$" "/proc/$pm/maps" || fail "$l.so is not loaded from the copied tree"
done
echo "install test passed"
