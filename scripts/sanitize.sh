#!/usr/bin/env bash
# Runs the project under the sanitizers and the fuzzers:
#   asan  - every test built with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)
#   tsan  - the tests that run the engine's thread, event loop and sockets, under
#           ThreadSanitizer (build-tsan)
#   fuzz  - every libFuzzer target, built with clang and ASan/UBSan (build-fuzz), each for
#           FUZZ_SECONDS (default 20) starting from its checked-in seeds
# Usage: scripts/sanitize.sh [asan] [tsan] [fuzz]    (no argument: all three, in that order)
# Fuzzer findings are written to build-fuzz/findings/<target>/; the checked-in corpus is not
# changed. Exits non-zero when any step fails, after running the others.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs=2
fuzz_seconds="${FUZZ_SECONDS:-20}"
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan fuzz)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# Leaks inside system libraries (fontconfig and the like, loaded by Qt) are not ours to fix.
supp="$(mktemp)"
trap 'rm -f "$supp"' EXIT
printf 'leak:libfontconfig\nleak:libdbus\nleak:libglib\n' > "$supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$supp}"

configure() {   # folder, extra cmake arguments...
  local dir="$1"; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

failed=()

run_asan() {
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests (build-asan)"
  configure build-asan -DQUARNET_SANITIZE=address,undefined || { failed+=(asan); return; }
  # One target that does not build must not hide what the others' tests find.
  cmake --build "$root/build-asan" -j"$jobs" -- -k 0 || failed+=("asan(build)")
  ctest --test-dir "$root/build-asan" --output-on-failure -j2 --timeout 300 || failed+=(asan)
}

run_tsan() {
  echo "== ThreadSanitizer: engine thread, event loop and socket tests (build-tsan)"
  configure build-tsan -DQUARNET_SANITIZE=thread &&
    { cmake --build "$root/build-tsan" -j"$jobs" --target engine_test socket_test server_test quarnet tools_test -- -k 0 ||
      failed+=("tsan(build)"); } &&
    ctest --test-dir "$root/build-tsan" --output-on-failure -j2 --timeout 300 \
      -R '^(RelayLoopback|Thread|Loop|Notifications|Socket[A-Za-z]*|SyncSockets|QueryFreeDevices|QuarnetProgram|ServiceRun|GprsService|DeviceSimulator)\.' ||
    failed+=(tsan)
}

run_fuzz() {
  echo "== libFuzzer: every target for ${fuzz_seconds} s (build-fuzz)"
  if ! command -v clang++ >/dev/null; then
    echo "clang++ is missing (scripts/install-deps.sh installs it)"; failed+=(fuzz); return
  fi
  CC=clang CXX=clang++ configure build-fuzz -DQUARNET_FUZZ=ON -DQUARNET_SANITIZE=address,undefined || { failed+=(fuzz); return; }
  local targets=()
  for f in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
  # The console's fuzzer exists only when the console is built (Qt present).
  local built=()
  for t in "${targets[@]}"; do
    if cmake --build "$root/build-fuzz" -j"$jobs" --target "$t"; then built+=("$t"); else failed+=("fuzz:$t(build)"); fi
  done
  for t in "${built[@]}"; do
    local work="$root/build-fuzz/findings/$t" corpus
    corpus="$(mktemp -d)"
    mkdir -p "$work"
    cp -r "$root/fuzz/corpus/$t/." "$corpus/" 2>/dev/null || true
    echo "-- $t"
    if ! "$root/build-fuzz/fuzz/$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
         -print_final_stats=1 -artifact_prefix="$work/" "$corpus" >"$work/log.txt" 2>&1; then
      failed+=("fuzz:$t")
      grep -E 'ERROR|SUMMARY|Test unit written' "$work/log.txt" | head -5
    fi
    grep -E '^#[0-9]+.*DONE' "$work/log.txt" | tail -1
    rm -rf "$corpus"
  done
}

for step in "${steps[@]}"; do
  case "$step" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    fuzz) run_fuzz ;;
    *) echo "unknown step: $step (asan, tsan, fuzz)"; exit 2 ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitize.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "sanitize.sh: all steps passed"
