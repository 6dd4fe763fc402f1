#!/usr/bin/env bash
# The demo: the host stand-in drives the monochromator emulator plug-in, which needs no device,
# with a settings directory of its own.
set -euo pipefail
build=${1:-build/native}
top=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/etc"
[ -f "$top/tools/vhost/demo-brackel.ini" ] && cp "$top/tools/vhost/demo-brackel.ini" "$tmp/etc/Vantrel.ini"
export VANTREL="$tmp"
exec "$build/tools/vhost/vhost" "$build/plugins/libbrackel.so" -f "$top/tools/vhost/demo-brackel.txt"
