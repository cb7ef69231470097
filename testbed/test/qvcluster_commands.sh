#!/usr/bin/env bash
# The qvcluster commands people use by hand, against the fixture's cluster:
# env sets up psql for the proxy, psql reaches the coordinator and a segment,
# status reports everything running.
set -euo pipefail
qvcluster=$1
dir=$2

"$qvcluster" status --dir "$dir" >/dev/null

eval "$("$qvcluster" env --dir "$dir")"
version=$(psql -XAtc 'select version()')
case $version in *"Qorvane Database 7."*) ;; *) echo "unexpected version: $version" >&2; exit 1 ;; esac

content=$("$qvcluster" psql --dir "$dir" --segment 1 -XAtc 'select content from qv_id')
[ "$content" = 1 ] || { echo "segment 1 answered content $content" >&2; exit 1; }
role=$("$qvcluster" psql --dir "$dir" -XAt -d postgres -c 'show qv_role')
[ "$role" = dispatch ] || { echo "coordinator role $role" >&2; exit 1; }
echo ok
