#!/usr/bin/env bash
# Runs a fuzzer for a few seconds from its kept corpus; new inputs land in a scratch directory.
set -uo pipefail
fuzzer=$1
corpus=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fuzzer" -max_total_time="${OVANE_FUZZ_SECONDS:-4}" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$scratch/" "$scratch" "$corpus" >"$scratch/log" 2>&1
rc=$?
tail -n 15 "$scratch/log"
exit $rc
