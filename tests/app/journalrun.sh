#!/usr/bin/env bash
# Runs the program the way the service manager does, its standard error a journal stream and
# JOURNAL_STREAM naming it, against a journal of its own: a journald started here, in a mount
# namespace of this script's own (unshare -m), so the machine's journal is never touched.
#   journalrun.sh PROGRAM DATA_FOLDER SOURCE OUT_FOLDER
# SOURCE: a source the program converts and deletes; the run ends once it is gone and the
# log holds a line.
# Leaves in OUT_FOLDER: all.json (the program's entries), filtered.json (priority err and
# below, of the site named "나쁜현장"). Exit 77: no journal can be run here.
set -uo pipefail
program=$1 data=$2 source=$3 out=$4

journald=/lib/systemd/systemd-journald
[ -x "$journald" ] && command -v journalctl >/dev/null && command -v systemd-cat >/dev/null || exit 77
mkdir -p /run/systemd/journal /run/log/journal || exit 77
mount -t tmpfs none /run/systemd/journal || exit 77
mount -t tmpfs none /run/log/journal || exit 77
if [ -d /var/log/journal ]; then mount -t tmpfs none /var/log/journal || exit 77; fi

"$journald" >"$out/journald.out" 2>&1 &
journal=$!
trap 'kill "$journal" 2>/dev/null; wait' EXIT
for _ in $(seq 300); do [ -S /run/systemd/journal/socket ] && break; sleep 0.1; done
[ -S /run/systemd/journal/socket ] || { echo "journald did not start" >&2; exit 1; }

# As a unit's ExecStart: standard output and error connected to the journal.
systemd-cat -t pquellisardo bash -c \
  'export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec "$0" --data-dir "$1"' \
  "$program" "$data" &
run=$!
# Until the failing site has been logged and the delivering one converted (at most 60 s).
for _ in $(seq 600); do
  [ -s "$data/LogFile.Log" ] && [ ! -e "$source" ] && break
  sleep 0.1
done
kill -TERM "$run"
wait "$run"

journalctl -D /run/log/journal -o json --no-pager SYSLOG_IDENTIFIER=pquellisardo >"$out/all.json"
journalctl -D /run/log/journal -o json --no-pager -p err SITE=나쁜현장 >"$out/filtered.json"
