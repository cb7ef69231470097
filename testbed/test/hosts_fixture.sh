#!/usr/bin/env bash
# hosts_fixture.sh start|stop RUN_DIR: the CTest fixture "testbed-hosts", the
# SSH test hosts h1, h2, h3 and a cluster of three segments placed on them.
# Without root there are no hosts: start reports itself skipped (77), and so
# do the tests that need them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
action=$1
run=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the test hosts need root"
  exit 77
fi
case $action in
  start)
    "$here/qvhosts" start --dir "$run/testbed/hosts" --hosts 3
    "$here/qvcluster" start --fresh --hosts h1,h2,h3 --segments 3 --dir "$run/testbed/hosts-cluster"
    ;;
  stop)
    rc=0
    "$here/qvcluster" stop --dir "$run/testbed/hosts-cluster" || rc=1
    "$here/qvhosts" stop --dir "$run/testbed/hosts" || rc=1
    exit $rc
    ;;
  *) echo "usage: $0 start|stop RUN_DIR" >&2; exit 2 ;;
esac
