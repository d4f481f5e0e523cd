#!/usr/bin/env bash
# Set-up, build, and every test under ctest (offscreen, in parallel); then the same
# program and tests under AddressSanitizer and UndefinedBehaviorSanitizer, and a short run
# of every fuzz target.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# prometheus (with promtool): the tests scrape the program with the real server and check
# the shipped rules.
bash "$root/scripts/setup.sh" prometheus

# The layout of every C++ source against .clang-format, first: a format fault fails in
# seconds rather than after the builds.
(cd "$root" && find . -path ./build -prune -o -path './build*' -prune -o -path ./.git -prune \
  -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror)

build="$root/build/test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" -j"$(nproc)" --output-on-failure

# The sanitizer build: Debug at -O1 keeps it quick; the first fault ends the test that met it.
asan="$root/build/asan"
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DPQ_SANITIZE=ON >/dev/null
cmake --build "$asan" -j"$(nproc)"
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1" \
  LSAN_OPTIONS="suppressions=$root/sanitizers/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  QT_QPA_PLATFORM=offscreen ctest --test-dir "$asan" -j"$(nproc)" --output-on-failure

# Each fuzz target for a short while over its seed corpus.
bash "$root/scripts/fuzz.sh" "${PQ_FUZZ_SMOKE_SECONDS:-20}"
