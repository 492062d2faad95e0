#!/usr/bin/env bash
# Whole-process render time of a General MIDI song through our sampled MIDI devices
# against the programs of the same synthesizers: our FluidSynth device against
# `fluidsynth -F` with the same SoundFont, our Timidity-style device against
# `timidity -Ow` with the same patch set. The runs are interleaved and repeated; the
# medians are compared as the program's time / ours (above 1: we are faster), for
# wall-clock and for CPU (user + system) time. Reverb and chorus are left at each
# side's default (on), 16-bit output at 44100 Hz on both sides.
#
# Usage: compare_sampled.sh [TAVREL_PLAY] [REPETITIONS] [MIDI]
#   TAVREL_PLAY  default: build/bin/tavrel-play of this checkout
#   REPETITIONS  default: 5
#   MIDI         default: music009.mid of Debian's planetblupi-music-midi (a
#                10-minute General MIDI song), fetched with apt-get download into
#                the cache directory
# Needs the fluidsynth and timidity programs (bench only: not installed by
# scripts/install-deps.sh), timgm6mb-soundfont and freepats. The cache directory
# is $TAVREL_BENCH_CACHE, else $TMPDIR/tavrel-midi-compare.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common.sh"
play=${1:-$here/../../build/bin/tavrel-play}
reps=${2:-5}
midi=${3:-}
cache=${TAVREL_BENCH_CACHE:-${TMPDIR:-/tmp}/tavrel-midi-compare}
sf2=/usr/share/sounds/sf2/TimGM6mb.sf2
cfg=/etc/timidity/freepats.cfg
mkdir -p "$cache"

[ -x "$play" ] || { echo "no tavrel-play at $play (build it first)" >&2; exit 1; }
for p in fluidsynth timidity; do
    command -v $p >/dev/null || { echo "$p is not installed" >&2; exit 1; }
done
[ -f "$sf2" ] || { echo "timgm6mb-soundfont is not installed" >&2; exit 1; }
[ -f "$cfg" ] || { echo "freepats is not installed" >&2; exit 1; }

[ -n "$midi" ] || midi=$(planetblupi_song "$cache") || exit 1
echo "song: $midi"
echo "soundfont: $sf2"
echo "patches: $cfg"

run() {
    case $1 in
    fluidsynth) timed fluidsynth -ni -q -F "$cache/fluidsynth.wav" -r 44100 -T wav "$sf2" "$midi" ;;
    timidity) timed timidity -c "$cfg" -Ow -s 44100 -o "$cache/timidity.wav" "$midi" ;;
    ours-fluidsynth)
        timed "$play" --midi-device fluidsynth --soundfont "$sf2" --rate 44100 --format s16 \
            --render "$cache/ours-fluidsynth.wav" "$midi" ;;
    ours-timidity)
        timed "$play" --midi-device timidity --timidity-cfg "$cfg" --rate 44100 --format s16 \
            --render "$cache/ours-timidity.wav" "$midi" ;;
    esac
}

names=(fluidsynth ours-fluidsynth timidity ours-timidity)
rounds "$reps" "${names[@]}"

echo
printf '%-16s %10s %10s\n' "" "wall (s)" "cpu (s)"
for name in "${names[@]}"; do
    printf '%-16s %10.3f %10.3f\n' "$name" "$(median "${wall[$name]}")" "$(median "${cpu[$name]}")"
done
for synth in fluidsynth timidity; do
    awk -v n="$synth" -v pw="$(median "${wall[$synth]}")" -v pc="$(median "${cpu[$synth]}")" \
        -v w="$(median "${wall[ours-$synth]}")" -v c="$(median "${cpu[ours-$synth]}")" \
        'BEGIN { printf "%s / ours: wall %.2fx, cpu %.2fx\n", n, pw / w, pc / c }'
done
# Loudness of each render (RMS over the whole file), where sox is there.
if command -v sox >/dev/null; then
    for f in fluidsynth ours-fluidsynth timidity ours-timidity; do
        printf '%-16s RMS %s dB\n' "$f" \
            "$(sox "$cache/$f.wav" -n stats 2>&1 | awk '/RMS lev dB/ { print $4 }')"
    done
fi
