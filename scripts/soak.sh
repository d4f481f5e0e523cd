#!/usr/bin/env bash
# Soak run (not part of the tests): 255 sites through the real window, offscreen, while a
# feeder process keeps dropping source lines; prints cycles, lines fed and found, memory
# and open files at start and end, and fails when a line is lost or doubled.
#
#   scripts/soak.sh [cycles] [folder]
#
# PQ_SOAK_BUILD names another build folder; PQ_SANITIZE=ON builds it with the sanitizers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${PQ_SOAK_BUILD:-$root/build/soak}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DPQ_SANITIZE="${PQ_SANITIZE:-OFF}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target pq_soak
QT_QPA_PLATFORM=offscreen "$build/soak/pq_soak" "$@"
