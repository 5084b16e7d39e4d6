#!/usr/bin/env bash
# Builds what the benchmark needs and runs it: quarnet against socat, the simplest relay and
# plain UDP, all on 127.0.0.1. About a minute; "bench/run.sh --quick" is a few seconds.
# Usage: bench/run.sh [--quick]   (BUILD_DIR overrides the build folder, default build-bench)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target quarnet-bench bench-simple-relay
quarnet_args=()
if cmake --build "$build" -j2 --target quarnet >/dev/null 2>&1 && [ -x "$build/server/quarnet" ]; then
  quarnet_args=(--quarnet "$build/server/quarnet")
else
  echo "run.sh: quarnet does not build yet; measuring the others only" >&2
fi
socat_args=()
if command -v socat >/dev/null; then socat_args=(--socat "$(command -v socat)"); fi

work="$(mktemp -d "${TMPDIR:-/tmp}/quarnet-bench.XXXXXX")"
pid=""
cleanup() {
  # The driver stops its relays itself; this covers an interrupted run.
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/bench/quarnet-bench" "$@" "${quarnet_args[@]}" "${socat_args[@]}" \
  --simple-relay "$build/bench/bench-simple-relay" --workdir "$work" &
pid=$!
status=0
wait "$pid" || status=$?
pid=""
exit "$status"
