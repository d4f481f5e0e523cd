#!/usr/bin/env bash
# Keeps the machine busy the way a shared CI machine is: two CPU-bound processes and one
# that writes and syncs a large file over and over.
#
#   bash scripts/load.sh COMMAND [ARG...]   runs COMMAND under that load, exits with its status
#   bash scripts/load.sh                    loads until stopped (Ctrl-C, SIGTERM)
#
# For example, the suite five times under load:
#   bash scripts/load.sh bash -c 'for i in 1 2 3 4 5; do ctest --test-dir build/test -j2; done'
set -uo pipefail
folder="$(mktemp -d "${TMPDIR:-/tmp}/pq-load.XXXXXX")"
pids=()
stop() {
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  pkill -f "of=$folder/big" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$folder"
}
trap stop EXIT
trap 'exit 130' INT TERM

for _ in 1 2; do
  (while :; do :; done) &
  pids+=($!)
done
# 256 MB written and synced, again and again: the page cache and the disk stay busy.
(while :; do
  dd if=/dev/zero of="$folder/big" bs=1M count=256 conv=fsync status=none
  rm -f "$folder/big"
done) &
pids+=($!)

echo "load: 2 CPU-bound processes and a syncing writer in $folder" >&2
if (($#)); then
  "$@"
  exit $?
fi
# In the background, so that a stop signal is taken at once.
sleep infinity &
pids+=($!)
wait $!
