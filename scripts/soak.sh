#!/usr/bin/env bash
# Soak runs (not part of the tests).
#
#   scripts/soak.sh [cycles] [folder]
#     255 sites through the real window, offscreen, while a feeder process keeps dropping
#     source lines; prints cycles, lines fed and found, memory and open files at start and
#     end, and fails when a line is lost or doubled.
#
#   scripts/soak.sh --mode nolock,kill,copies,live,rotate,rsyslog [--seconds S] [--sites N] ...
#     the real program, offscreen in a folder of its own, fed by logger processes that take
#     no lock (nolock), killed with SIGKILL at random moments and restarted (kill), run
#     as two copies from one folder (copies), or fed by loggers that hold their files open
#     for the whole run beside those that take no lock (live, with the delay from a line's
#     write to its result file timed against targets), by loggers that rename their file
#     away every few seconds (rotate), or by rsyslogd fed through logger and rotated by
#     logrotate every 5 s (rsyslog, both run in the setting's folder); prints lines fed, found, lost,
#     doubled and garbled per setting and fails on any of them. --other-user runs the
#     program as another user than the loggers (root only). `pq_soak --help` lists the
#     options.
#
# PQ_SOAK_BUILD names another build folder; PQ_SANITIZE=ON builds it with the sanitizers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# rsyslog and logrotate: the rsyslog setting runs both, in a folder of their own.
bash "$root/scripts/setup.sh" rsyslog logrotate
build="${PQ_SOAK_BUILD:-$root/build/soak}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DPQ_SANITIZE="${PQ_SANITIZE:-OFF}" "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target pq_soak pQuellisardo
if [[ "${1:-}" == --* ]]; then
  exec "$build/soak/pq_soak" --program "$build/app/pQuellisardo" "$@"
fi
QT_QPA_PLATFORM=offscreen exec "$build/soak/pq_soak" "$@"
