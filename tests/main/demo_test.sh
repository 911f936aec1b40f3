#!/usr/bin/env bash
# Runs scripts/demo on the binaries of this build and checks its summary: every job of
# the three services is reported working.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
output=$(mktemp)
trap 'rm -f "$output"' EXIT

"$source_dir/scripts/demo" --no-build --build-dir "$build_dir" --time-limit 110 >"$output" 2>&1
code=$?

failed=0
for job in "replication installed" "queued catalogue requests sent and marked" \
  "central article received and saved" "central lock confirmed" "central check confirmed" \
  "archive built" "archive uploaded" "stopped promptly, settings written back"; do
  if ! grep -q "^OK      $job (" "$output"; then
    echo "not reported working: $job"
    failed=1
  fi
done
if ! grep -q '^demo: every job worked$' "$output"; then
  echo "the demo's verdict is missing"
  failed=1
fi
if ((code != 0)); then
  echo "scripts/demo ended with exit code $code"
  failed=1
fi
if ((failed)); then
  echo "---- scripts/demo output"
  cat "$output"
  exit 1
fi
sed -n '/^== summary$/,/^== log$/p' "$output"
exit 0
