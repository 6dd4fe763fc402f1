#!/usr/bin/env bash
# Runs every benchmark of the release build.
set -euo pipefail
dir=${1:-build/release}
[ -f "$dir/benches.txt" ] || { echo "bench: no benchmarks"; exit 0; }
while read -r b; do
  [ -n "$b" ] || continue
  exe=$(find "$dir" -type f -name "$b" -perm -u+x | head -n 1)
  echo "== $b"
  "$exe" --benchmark_counters_tabular=true
done < "$dir/benches.txt"
