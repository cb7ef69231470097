#!/usr/bin/env bash
# hosts_fixture.sh start|stop RUN_DIR [SET]: the CTest fixture "testbed-hosts"
# (SET 1, the default: hosts h1, h2, h3) or "testbed-hosts2" (SET 2: g1, g2,
# g3), a set of SSH test hosts and a cluster of three segments placed on
# them. The two sets run side by side: each has its directories (those its
# tests find in QVTB_HOSTS_DIR) and its own names and addresses.
# Without root there are no hosts: start reports itself skipped (77), and so
# do the tests that need them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
action=$1
run=$2
set=${3:-1}
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the test hosts need root"
  exit 77
fi
case $set in
  1) hosts_dir=$run/testbed/hosts ;;
  2) hosts_dir=$run/testbed/hosts2 ;;
  *) echo "$0: no host set $set" >&2; exit 2 ;;
esac
cluster_dir=$hosts_dir-cluster
case $action in
  start)
    "$here/qvhosts" start --dir "$hosts_dir" --hosts 3 --set "$set"
    eval "$("$here/qvhosts" env --dir "$hosts_dir")"
    "$here/qvcluster" start --fresh --hosts "${QVTB_HOSTS// /,}" --segments 3 --dir "$cluster_dir"
    ;;
  stop)
    rc=0
    "$here/qvcluster" stop --dir "$cluster_dir" || rc=1
    "$here/qvhosts" stop --dir "$hosts_dir" --set "$set" || rc=1
    exit $rc
    ;;
  *) echo "usage: $0 start|stop RUN_DIR [SET]" >&2; exit 2 ;;
esac
