#!/bin/sh
# The libulmarin demonstration: starts the simulated vacuum controller (vacsim) on a
# pseudo-terminal, gives its port to instrument 1 in a settings directory of its own and lets
# vhost drive the plug-in with tools/vhost/demo-ulmarin.txt.
#
#   ulmarin_demo.sh VACSIM VHOST PLUGIN SCRIPT [EMULATOR...]
#   e.g. tests/sources/vacmain/ulmarin_demo.sh build/native/tests/sim/vacuum/vacsim \
#          build/native/tools/vhost/vhost build/native/plugins/libulmarin.so \
#          tools/vhost/demo-ulmarin.txt
#
# With CHECK=1 the session must also show its milestones in order (the ctest ulmarin_demo).
set -u
[ $# -ge 4 ] || { echo "usage: $0 VACSIM VHOST PLUGIN SCRIPT [EMULATOR...]" >&2; exit 2; }
vacsim=$1 vhost=$2 plugin=$3 script=$4
shift 4  # what is left runs the binaries (qemu-i386 -L / in the i386 configuration)

tmp=$(mktemp -d)
sim=
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$@" "$vacsim" --quiet --seconds 300 >"$tmp/port" &
sim=$!
port=
for _ in $(seq 100); do  # at most 10 s for vacsim to print its port
  port=$(head -n 1 "$tmp/port")
  [ -n "$port" ] && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "vacsim did not start" >&2; exit 1; }

mkdir -p "$tmp/etc"
printf '[I1]\nComName=%s\n' "$port" >"$tmp/etc/Vantrel.ini"
VANTREL=$tmp "$@" "$vhost" "$plugin" -f "$script" >"$tmp/out" 2>&1
rc=$?
cat "$tmp/out"
[ "$rc" -eq 0 ] || { echo "vhost ended with $rc" >&2; exit 1; }
[ "${CHECK:-0}" = 1 ] || exit 0

# The milestones of the session, in order.
if grep -q '^  ! ' "$tmp/out"; then
  echo "vhost complained during the session" >&2
  exit 1
fi
awk '
  BEGIN {
    n = split("HASPRIN-01: I1: HASPRIN-01\n" \
              "> instrument 1: handle 1\n" \
              "> text [-1,0 / 6,0] = \"Pa,kPa\"\n" \
              "> text [-1,0 / 6,1] = \"Pb,kPa\"\n" \
              "> value [2,0 / 1,0 / kind 0] = 0\n" \
              "> value [2,0 / 1,0 / kind 1] = 10\n" \
              "> set [2,0 / 1,0 / kind 1] := 12.3: accepted\n" \
              "HASPRIN-01: I1: Range set: CFVC 12300,500\n" \
              "> value [2,0 / 1,0 / kind 1] = 12.3\n" \
              "> data on channel 0: 742 0\n" \
              "  notification -2 (run started) from handle 1\n" \
              "  notification -3 (state changed) from handle 1\n" \
              "> state is 3\n" \
              "> close: ok", want, "\n")
    i = 1
  }
  i <= n && $0 == want[i] { i++ }
  # The first -1 comes from the worker and may be printed before or after the handle.
  $0 == "  notification -1 (values changed) from handle 1" { seen = 1 }
  END {
    if (!seen) { print "the session lacks the -1 of the status reply" > "/dev/stderr"; exit 1 }
    if (i <= n) { print "the session lacks, at this point: " want[i] > "/dev/stderr"; exit 1 }
  }' "$tmp/out"
