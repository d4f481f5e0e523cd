#!/usr/bin/env bash
# Set-up, Release build, then the Debian package (build/release/pquellisardo_*.deb),
# to be installed with: sudo apt install ./build/release/pquellisardo_*.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/pquellisardo_*.deb
