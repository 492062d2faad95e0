#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, and only those
# that are missing. Runs apt-get through sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  qt6-base-dev libgl-dev fonts-liberation
  libsdl2-dev libsndfile1-dev libsoxr-dev libgme-dev libopenmpt-dev libadplug-dev zlib1g-dev
  libfluidsynth-dev libwildmidi-dev timgm6mb-soundfont freepats
  libgtest-dev libgmock-dev libbenchmark-dev libopenal-dev libebur128-dev
  clang libclang-rt-14-dev valgrind locales
  xvfb xdotool python3
  pulseaudio pulseaudio-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
