#!/usr/bin/env bash
# Runs the quick-start block of README.md as it stands there (extracted, never
# copied): the indented commands below the "## Quick start" heading, with a
# directory and ports of this run. Checks the rows the block prints and that
# the block stops what it started.
set -euo pipefail
root=${1:?usage: quickstart_test.sh SOURCE_DIR BUILD_DIR}
build=${2:?}
run=$build/run/quickstart_test_$$
block=$run/quickstart.sh

cleanup() {
  "$root/scripts/stop-services" "$run" || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run"

# The block: indented lines from the heading to the next heading.
awk '/^## Quick start/ {on = 1; next} on && /^## / {exit} on && /^    / {print substr($0, 5)}' \
  "$root/README.md" > "$block"
[ -s "$block" ] || { echo "no quick-start block in README.md" >&2; exit 1; }

free_port() {
  local p
  for _ in $(seq 200); do
    # Below the kernel's ephemeral range, where outgoing connections take ports.
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "no free port" >&2
  exit 1
}

cd "$root"
out=$run/out
# A port found free can be taken by a test running beside this one before
# the block binds it: then the block runs again on other ports.
for attempt in 1 2 3; do
  export QV_BUILD_DIR=$build QS_DIR=$run/qs QS_QVSS_PORT=$(free_port) QS_QVFDIST_PORT=$(free_port)
  if bash -euo pipefail "$block" > "$out" 2>&1; then break; fi
  if [ "$attempt" -lt 3 ] && grep -q "Address already in use" "$out"; then
    "$root/scripts/stop-services" "$run" > /dev/null 2>&1 || true
    rm -rf "$run/qs"
    continue
  fi
  cat "$out"
  echo "the quick-start block failed" >&2
  exit 1
done
cat "$out"
fail=0
for item in apples bread cheese dates eggs; do
  grep -Eq "^ *[1-5] \| $item +\| +[0-9]+ *$" "$out" || { echo "row of $item missing" >&2; fail=1; }
done
grep -q '(5 rows)' "$out" || { echo "not exactly five rows" >&2; fail=1; }
# Nothing of the block still runs.
while IFS= read -r -d '' f; do
  pid=$(head -n1 "$f" | tr -dc '0-9')
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then echo "still running: $f ($pid)" >&2; fail=1; fi
done < <(find "$run" -name '*.pid' -print0)
exit $fail
