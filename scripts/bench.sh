#!/usr/bin/env bash
# Set-up, Release build of the benchmark, then the benchmark itself (a few minutes).
# Its data goes to a temporary folder ($TMPDIR, about 1.3 GB while it runs), never
# into the repository. Arguments are passed on: --reps N, --small-reps N, --small-only,
# --program-reps N, --sites N, --sites-seconds S, --program-only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# strace times the real program's conversions by its own system calls.
bash "$root/scripts/setup.sh" strace
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target pq_bench
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/pq_bench" "$@"
