#!/usr/bin/env bash
# Times one stage of `make test`: `stage.sh NAME COMMAND...` runs the command and appends its name,
# wall time, exit status, start and the CPU time of its processes to build/stage-times.txt;
# `stage.sh --start` begins a new record and `stage.sh --report` prints it with the total wall time
# since the start. (Wall time on fewer cores is about the CPU time divided by the cores, for stages
# that keep every core busy, such as the builds.)
set -uo pipefail
record=build/stage-times.txt
case "${1:-}" in
  --start)
    mkdir -p build
    date +%s > build/stage-start.txt
    : > "$record"
    exit 0
    ;;
  --report)
    [ -f "$record" ] || exit 0
    echo "== wall time of each stage in seconds (the builds run side by side)"
    sort -s -k4,4n "$record" |
      awk '{ printf "  %-14s %6d   cpu %6d  %s\n", $1, $2, $5, ($3 == 0 ? "ok" : "FAILED (" $3 ")") }'
    if [ -f build/stage-start.txt ]; then
      printf "  %-14s %6d\n" total $(( $(date +%s) - $(cat build/stage-start.txt) ))
    fi
    exit 0
    ;;
esac
name=$1
shift
start=$(date +%s)
"$@"
status=$?
end=$(date +%s)
mkdir -p build
# CPU time (user and system) of the processes the stage ran, from the shell's child times.
times > build/stage-$$.times
cpu=$(tail -n 1 build/stage-$$.times | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); s += a[1] * 60 + a[2] } printf "%d", s }')
rm -f build/stage-$$.times
echo "$name $((end - start)) $status $start $cpu" >> "$record"
exit $status
