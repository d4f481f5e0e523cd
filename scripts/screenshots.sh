#!/usr/bin/env bash
# Takes the screenshots in docs/ from the real program on a virtual X screen (Xvfb):
#   docs/status-failing-site.png   the window after a few cycles with a failing site
#   docs/status-unwritable-settings.png   a site added while the settings folder is read-only
#   docs/open-dialog-korean.png    the open-file dialog with Qt's Korean texts
#   docs/site-states.png           a working, a failing, a waiting and an unscheduled site
#   docs/site-states-x2.png        the same site list at a device pixel ratio of 2
#   docs/flow-chart-x2.png         the status bar's chart after four minutes of a feeder
#   docs/attached-window.png       a window attached to a copy that runs without a screen
# Needs root for the read-only folder (chattr +i); installs xvfb, imagemagick, xdotool.
# Usage: bash scripts/screenshots.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/dev}
bash scripts/setup.sh xvfb imagemagick xdotool python3
cmake --build "$build" -j2 --target pQuellisardo >/dev/null
exe="$root/$build/app/pQuellisardo"
work=$(mktemp -d)
trap 'chattr -i "$work"/* 2>/dev/null || true; rm -rf "$work"' EXIT

# Setting.dat: 255 records of 2064 bytes (three int32, eight 256-byte strings with a
# length byte, code page 949, two flags, two reserved bytes).
write_settings() { # folder, then one "name|source|save1|save2|start|count|auto|delete" per site
  local folder=$1
  shift
  python3 - "$folder/Setting.dat" "$@" <<'PY'
import struct, sys
out, sites = sys.argv[1], sys.argv[2:]
def text(s):
    b = s.encode("cp949")[:255]
    return bytes([len(b)]) + b + bytes(255 - len(b))
image = bytearray()
for i in range(255):
    if i < len(sites):
        name, src, s1, s2, start, count, auto, delete = sites[i].split("|")
        rec = struct.pack("<iii", 0, i, -1) + text(name) + text(start) + text(count) + \
              text("") + text("") + text(src) + text(s1) + text(s2) + \
              bytes([int(auto), int(delete), 0, 0])
    else:
        rec = bytes(2064)
    assert len(rec) == 2064
    image += rec
open(out, "wb").write(image)
PY
}

scene() { # folder, seconds to wait, output, then commands to run against the window
  # SCALE (Qt's scale factor, 1), SCREEN (1100x760x24) and CROP (968x647+0+0) may be set.
  local folder=$1 wait=$2 out=$3
  shift 3
  [ -e "$folder/pQuellisardo" ] || cp "$exe" "$folder/"
  xvfb-run -a -s "-screen 0 ${SCREEN:-1100x760x24}" bash -c '
    set -e
    folder=$1 wait=$2 out=$3 crop=$4 scale=$5; shift 5
    cd "$folder"
    QT_SCALE_FACTOR=$scale "$folder/pQuellisardo" 2>/dev/null &
    pid=$!
    for i in $(seq 50); do
      xdotool search --name "Morvanta Ver2.3" >/dev/null 2>&1 && break
      sleep 0.2
    done
    for step in "$@"; do eval "$step"; done
    sleep "$wait"
    # No window manager: the window sits at the top left corner, 968 x 647 at scale 1.
    import -window root -crop "$crop" +repage "$out"
    kill $pid
  ' scene "$folder" "$wait" "$out" "${CROP:-968x647+0+0}" "${SCALE:-1}" "$@"
}

mkdir -p "$work/failing"
printf 'A01,00:00:01,10.5,20.5,30.5\r\nA02,00:00:02,10.6,20.6,30.6\r\nA03,00:00:03,10.7,20.7,30.7\r\n' \
  >"$work/failing/east.txt"
printf 'B01,00:00:01,1.1,2.2\r\nB02\r\n' >"$work/failing/west.txt"
printf 'C01,00:00:01,5.5,6.6\r\n' >"$work/failing/north.txt"
write_settings "$work/failing" \
  "동쪽 현장|$work/failing/east.txt|$work/failing/east-1.txt|$work/failing/east-2.txt|1|2|1|0" \
  "서쪽 현장|$work/failing/west.txt|$work/failing/west-1.txt||1|2|1|0" \
  "북쪽 현장|$work/failing/north.txt|$work/failing/north-1.txt||1|1|1|0"
scene "$work/failing" 4 "$root/docs/status-failing-site.png"

mkdir -p "$work/readonly"
write_settings "$work/readonly" "동쪽 현장||||1|2|0|0"
cp "$exe" "$work/readonly/"
chattr +i "$work/readonly"
scene "$work/readonly" 3 "$root/docs/status-unwritable-settings.png" \
  'xdotool search --name "Morvanta Ver2.3" windowfocus --sync; sleep 1' \
  'xdotool key ctrl+a; xdotool type "south"; xdotool key Tab space'
chattr -i "$work/readonly"

mkdir -p "$work/dialog"
write_settings "$work/dialog" "동쪽 현장||||1|2|0|0"
scene "$work/dialog" 2 "$root/docs/open-dialog-korean.png" \
  'sleep 1; xdotool mousemove 850 117 click 1'

# Four sites: one fed by a logger that appends every second, one failing on a short line,
# one whose source a program holds open for writing, one out of the automatic run.
feeder() { # file, seconds: appends 2 to 7 lines a second, a different rate each minute
  local file=$1 seconds=$2 i k rates=(2 5 3 6 4 2)
  for ((i = 0; i < seconds; i++)); do
    for ((k = 0; k < rates[i / 60 % 6] + i % 2; k++)); do
      printf 'A%05d,00:%02d:%02d,10.%d,20.%d\r\n' "$i" $((i / 60)) $((i % 60)) "$k" "$k"
    done >>"$file"
    sleep 1
  done
}
states_folder() { # folder
  local st=$1
  mkdir -p "$st"
  printf 'A00000,00:00:00,10.0,20.0\r\n' >"$st/east.txt"
  printf 'B01,00:00:01,1.1,2.2\r\nB02\r\n' >"$st/west.txt"
  printf 'C01,00:00:01,5.5,6.6\r\n' >"$st/south.txt"
  printf 'D01,00:00:01,7.7,8.8\r\n' >"$st/north.txt"
  write_settings "$st" \
    "동쪽 현장|$st/east.txt|$st/east-1.txt|$st/east-2.txt|1|2|1|0" \
    "서쪽 현장|$st/west.txt|$st/west-1.txt||1|2|1|0" \
    "남쪽 현장|$st/south.txt|$st/south-1.txt||1|2|1|0" \
    "북쪽 현장|$st/north.txt|$st/north-1.txt||1|2|0|0"
}

states_folder "$work/states"
sleep 900 3>>"$work/states/south.txt" &
holder=$!
feeder "$work/states/east.txt" 30 &
fed=$!
# The pointer rests on the failing site, so its tooltip shows.
# Tooltips show only in the active window.
focus='xdotool search --name "Morvanta Ver2.3" windowfocus --sync'
scene "$work/states" 3 "$root/docs/site-states.png" "sleep 3; $focus" \
  'xdotool mousemove 60 125; sleep 0.3; xdotool mousemove 60 131'
SCALE=2 SCREEN=2000x1400x24 CROP=900x600+0+0 scene "$work/states" 3 \
  "$root/docs/site-states-x2.png" "sleep 3; $focus" \
  'xdotool mousemove 140 256; sleep 0.3; xdotool mousemove 140 262'
kill "$fed" 2>/dev/null || true

states_folder "$work/flow"
sleep 900 3>>"$work/flow/south.txt" &
holder2=$!
feeder "$work/flow/east.txt" 300 &
fed=$!
# Four minutes of the feeder at scale 2; the pointer rests on the chart for its tooltip.
SCALE=2 SCREEN=2000x1400x24 CROP=1100x260+900+1094 scene "$work/flow" 4 \
  "$root/docs/flow-chart-x2.png" "sleep 245; $focus" \
  'xdotool mousemove 1760 1268; sleep 0.3; xdotool mousemove 1760 1274'
kill "$fed" "$holder" "$holder2" 2>/dev/null || true

# The same four sites run by a copy without a screen, as the user service runs them; the
# window started for the folder attaches to it. The pointer rests on the failing site.
states_folder "$work/attached"
sleep 900 3>>"$work/attached/south.txt" &
holder3=$!
feeder "$work/attached/east.txt" 30 &
fed=$!
cp "$exe" "$work/attached/"
QT_QPA_PLATFORM=offscreen "$work/attached/pQuellisardo" 2>/dev/null &
service=$!
sleep 2
scene "$work/attached" 3 "$root/docs/attached-window.png" "sleep 3; $focus" \
  'xdotool mousemove 60 125; sleep 0.3; xdotool mousemove 60 131'
kill "$fed" "$holder3" "$service" 2>/dev/null || true

for f in status-failing-site status-unwritable-settings open-dialog-korean site-states \
  site-states-x2 flow-chart-x2 attached-window; do
  echo "docs/$f.png"
done
