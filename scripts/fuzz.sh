#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from the seed corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# New inputs the fuzzer finds go to build/fuzz/runs/<target>/corpus (the seeds in the
# repository are only read); a failing input is kept there as crash-* and ends the run
# with a non-zero status. PQ_FUZZ_BUILD names another build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_linecut fuzz_sourcereader fuzz_resultwriter fuzz_settings fuzz_request)

bash "$root/scripts/setup.sh" clang libclang-rt-14-dev
build="${PQ_FUZZ_BUILD:-$root/build/fuzz}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DPQ_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# The targets that go through real files work in here, on a memory file system if possible.
PQ_FUZZ_SCRATCH="$(mktemp -d /dev/shm/pqfuzz.XXXXXX 2>/dev/null || mktemp -d)"
export PQ_FUZZ_SCRATCH
trap 'rm -rf "$PQ_FUZZ_SCRATCH"' EXIT
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
for t in "${targets[@]}"; do
  case "$t" in
    fuzz_settings) max_len=600004 ;; # images up to 600,000 bytes, plus the mode byte
    fuzz_sourcereader) max_len=65536 ;;
    fuzz_request) max_len=16384 ;; # a few lines over the largest small limit (4081 bytes)
    *) max_len=4096 ;;
  esac
  work="$build/runs/$t"
  mkdir -p "$work/corpus"
  echo "fuzz: $t for ${seconds}s" >&2
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
      -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/corpus" "$root/fuzz/corpus/$t" >"$work/log" 2>&1; then
    tail -n 60 "$work/log" >&2
    echo "fuzz: $t found a failing input (see $work/)" >&2
    exit 1
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)" "$work/log" >&2 || true
done
