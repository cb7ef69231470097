#!/usr/bin/env bash
# Helper of qv_add_pg_regress (QvPg.cmake).
#   qv_pg_regress.sh install CMAKE BINARY_DIR...
#     installs the pgext and testbed components of build directories into
#     their server trees (QV_PG_TREE), so the servers load what was just built.
#   qv_pg_regress.sh run PG_REGRESS BINDIR SRC_DIR WORK_DIR [pg_regress args...]
#     copies SRC_DIR to WORK_DIR and runs pg_regress there with a temporary
#     instance, as qvadmin when started as root (the server refuses root).
set -euo pipefail
mode=${1:?usage: qv_pg_regress.sh install|run ...}
shift
case $mode in
install)
  cmake=$1
  shift
  for dir in "$@"; do
    "$cmake" --install "$dir" --component pgext
    "$cmake" --install "$dir" --component testbed
  done
  ;;
run)
  regress=$1 bindir=$2 src=$3 work=$4
  shift 4
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "$src"/. "$work"/
  runner=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R qvadmin: "$work"
    runner=(runuser -u qvadmin --)
  fi
  cd "$work"
  if "${runner[@]}" "$regress" --bindir="$bindir" --inputdir="$work" --outputdir="$work" \
      --temp-instance="$work/tmp_check" --encoding=UTF8 --no-locale "$@"; then
    exit 0
  fi
  [ -f "$work/regression.diffs" ] && cat "$work/regression.diffs"
  [ -f "$work/log/postmaster.log" ] && tail -n 50 "$work/log/postmaster.log"
  exit 1
  ;;
*)
  echo "unknown mode: $mode" >&2
  exit 2
  ;;
esac
