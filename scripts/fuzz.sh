#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz for a short bounded time (FUZZ_SECONDS, default 20).
set -euo pipefail
dir=${1:-build/fuzz}
secs=${FUZZ_SECONDS:-20}
[ -f "$dir/fuzzers.txt" ] || { echo "fuzz: no targets"; exit 0; }
status=0
while read -r f; do
  [ -n "$f" ] || continue
  exe=$(find "$dir" -type f -name "$f" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { echo "fuzz: $f not built"; status=1; continue; }
  corpus=$(mktemp -d)
  # A target's kept inputs (fuzz/<unit>/corpus/<target>) seed the run; new ones go to the
  # temporary directory only.
  seeds=()
  for s in fuzz/*/corpus/"$f"; do [ -d "$s" ] && seeds+=("$s"); done
  echo "fuzz: $f for ${secs}s"
  if ! "$exe" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" ${seeds[@]+"${seeds[@]}"} >"$corpus.log" 2>&1; then
    tail -n 40 "$corpus.log"; status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done < "$dir/fuzzers.txt"
exit $status
