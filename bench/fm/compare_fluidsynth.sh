#!/usr/bin/env bash
# Whole-process render time of a MIDI song: FluidSynth with the OPL3 SoundFont
# against tavrel-play with each of its OPL3 emulators. The runs are interleaved and
# repeated; the medians are compared as FluidSynth's time / ours (above 1: we are
# faster), for wall-clock and for CPU (user + system) time.
#
# Usage: compare_fluidsynth.sh [TAVREL_PLAY] [REPETITIONS] [MIDI]
#   TAVREL_PLAY  default: build/bin/tavrel-play of this checkout
#   REPETITIONS  default: 5
#   MIDI         default: music009.mid of Debian's planetblupi-music-midi, fetched
#                with apt-get download into the cache directory
# Needs fluidsynth and opl3-soundfont installed. The cache directory is
# $TAVREL_BENCH_CACHE, else $TMPDIR/tavrel-fm-compare (TMPDIR defaults to /tmp).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common.sh"
play=${1:-$here/../../build/bin/tavrel-play}
reps=${2:-5}
midi=${3:-}
cache=${TAVREL_BENCH_CACHE:-${TMPDIR:-/tmp}/tavrel-fm-compare}
mkdir -p "$cache"

[ -x "$play" ] || { echo "no tavrel-play at $play (build it first)" >&2; exit 1; }
command -v fluidsynth >/dev/null || { echo "fluidsynth is not installed" >&2; exit 1; }
sf2=$(dpkg -L opl3-soundfont 2>/dev/null | grep -i '\.sf2$' | head -n 1 || true)
[ -n "$sf2" ] && [ -f "$sf2" ] || { echo "opl3-soundfont is not installed" >&2; exit 1; }

[ -n "$midi" ] || midi=$(planetblupi_song "$cache") || exit 1
echo "song: $midi"
echo "soundfont: $sf2"

# FluidSynth renders as fast as it can with -F; reverb and chorus are off, which
# only makes it quicker.
run_fluidsynth() {
    timed fluidsynth -ni -q -R 0 -C 0 -F "$cache/fluidsynth.wav" -r 44100 -T wav "$sf2" "$midi"
}
run_ours() { timed "$play" --emulator "$1" --render "$cache/ours-$1.wav" "$midi"; }

run() { if [ "$1" = fluidsynth ]; then run_fluidsynth; else run_ours "$1"; fi; }
names=(fluidsynth dosbox nuked)
rounds "$reps" "${names[@]}"

echo
printf '%-11s %10s %10s\n' "" "wall (s)" "cpu (s)"
for name in "${names[@]}"; do
    printf '%-11s %10.3f %10.3f\n' "$name" "$(median "${wall[$name]}")" "$(median "${cpu[$name]}")"
done
fw=$(median "${wall[fluidsynth]}")
fc=$(median "${cpu[fluidsynth]}")
for name in dosbox nuked; do
    awk -v n="$name" -v fw="$fw" -v fc="$fc" -v w="$(median "${wall[$name]}")" \
        -v c="$(median "${cpu[$name]}")" \
        'BEGIN { printf "fluidsynth / tavrel-play --emulator %s: wall %.2fx, cpu %.2fx\n", n, fw / w, fc / c }'
done
