#!/usr/bin/env bash
# Installs what the build needs on a Debian 12 machine, only what is missing.
set -euo pipefail

# desktop-file-utils, appstream: validators of the menu entry and the metainfo; dpkg-dev
# (dpkg-shlibdeps) and file: the Debian package; librsvg2-bin: the PNG icons; xvfb and
# xdotool: a test that needs a real screen; libqt6svg6: the plugins that draw the SVG
# program icon; qt6-translations-l10n: Qt's own texts (file dialog, standard buttons) in
# Korean; qt6-base-dev-tools: uic for the window's form; clang-format: the layout check
# of the sources; pkg-config, libsystemd-dev: log lines as journal entries with fields;
# systemd: the journal that a test reads them back from; qt6-httpserver-dev: the /metrics
# endpoint (QtHttpServer), whose CMake package also needs qt6-websockets-dev.
packages=(cmake g++ make qt6-base-dev libgl-dev libicu-dev fonts-nanum desktop-file-utils appstream
  dpkg-dev file librsvg2-bin xvfb xdotool libqt6svg6 qt6-translations-l10n
  qt6-base-dev-tools clang-format pkg-config libsystemd-dev systemd qt6-httpserver-dev
  qt6-websockets-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
