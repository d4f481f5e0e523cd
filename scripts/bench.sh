#!/usr/bin/env bash
# Set-up, Release build of the benchmark, then the benchmark itself (a few minutes).
# Its data goes to a temporary folder ($TMPDIR, about 1.3 GB while it runs), never
# into the repository. Arguments are passed on: --reps N, --small-reps N, --small-only,
# --program-reps N, --sites N (0: no many-sites rows), --sites-seconds S, --program-only,
# --large, --large-reps N.
#
# --large adds the program's rows on 8,000,000-line sources (about 4.2 GB each, code page
# 949 and UTF-8; about 11 GB more in $TMPDIR while they run, and some ten minutes): the
# program converts them under an address-space limit of 1 GB (prlimit), each conversion
# timed and checked byte for byte, against the reference and the I/O floor, with the same
# targets and the same 96 MB memory ceiling. For example:
#   bash scripts/bench.sh --program-only --sites 0 --large
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target pq_bench
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/pq_bench" "$@"
