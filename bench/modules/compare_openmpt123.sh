#!/usr/bin/env bash
# Whole-process render time of tracker modules: openmpt123 --render against
# tavrel-play --render, both through libopenmpt at 44.1 kHz stereo. The runs are
# interleaved and repeated; the medians are compared as openmpt123's time / ours
# (above 1: we are faster), for wall-clock and for CPU (user + system) time, and
# the rendered lengths are compared with libopenmpt's own duration.
#
# Usage: compare_openmpt123.sh [TAVREL_PLAY] [REPETITIONS] [MODULE...]
#   TAVREL_PLAY  default: build/bin/tavrel-play of this checkout
#   REPETITIONS  default: 5
#   MODULE       default: three MODs of Debian's tecnoballz-data, fetched with
#                apt-get download into the cache directory
# Needs openmpt123 installed. The cache directory is $TAVREL_BENCH_CACHE, else
# $TMPDIR/tavrel-module-compare (TMPDIR defaults to /tmp).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common.sh"
play=${1:-$here/../../build/bin/tavrel-play}
reps=${2:-5}
shift $(($# < 2 ? $# : 2))
modules=("$@")
cache=${TAVREL_BENCH_CACHE:-${TMPDIR:-/tmp}/tavrel-module-compare}
mkdir -p "$cache"

[ -x "$play" ] || { echo "no tavrel-play at $play (build it first)" >&2; exit 1; }
command -v openmpt123 >/dev/null || { echo "openmpt123 is not installed" >&2; exit 1; }

if [ ${#modules[@]} -eq 0 ]; then
    if [ ! -d "$cache/unpacked" ]; then
        (cd "$cache" && apt-get download tecnoballz-data >/dev/null &&
            dpkg-deb -x tecnoballz-data_*.deb unpacked)
    fi
    for name in fridge-in-space_from_reg-zbb.mod in-game-music-1_reg.mod area1-game.mod; do
        modules+=("$(find "$cache/unpacked" -name "$name" | head -n 1)")
    done
fi

# Both write 32-bit float WAV at 44.1 kHz, stereo, one pass of the first subsong
# (openmpt123 plays every subsong in turn unless told one).
run_openmpt() {
    timed openmpt123 --batch --quiet --force --samplerate 44100 --channels 2 --float \
        --subsong 0 -o "$cache/openmpt.wav" "$1"
}
run_ours() { timed "$play" --render "$cache/ours.wav" "$1"; }

# Frames of a WAV file, from its header as libsndfile reads it (tavrel-play --info).
frames_of() { "$play" --info "$1" 2>&1 | sed -n 's/.*(\([0-9]*\) frames).*/\1/p' | head -n 1; }

for module in "${modules[@]}"; do
    echo "module: $module"
    wall_o="" cpu_o="" wall_t="" cpu_t=""
    for ((i = 1; i <= reps; i++)); do
        # A different order each round, so drifting load falls on both alike.
        if ((i % 2)); then
            r=$(run_openmpt "$module"); wall_o+="${r% *} "; cpu_o+="${r#* } "
            r=$(run_ours "$module"); wall_t+="${r% *} "; cpu_t+="${r#* } "
        else
            r=$(run_ours "$module"); wall_t+="${r% *} "; cpu_t+="${r#* } "
            r=$(run_openmpt "$module"); wall_o+="${r% *} "; cpu_o+="${r#* } "
        fi
    done
    awk -v wo="$(median "$wall_o")" -v co="$(median "$cpu_o")" \
        -v wt="$(median "$wall_t")" -v ct="$(median "$cpu_t")" 'BEGIN {
        printf "  openmpt123 wall %.3f s cpu %.3f s; tavrel-play wall %.3f s cpu %.3f s\n", wo, co, wt, ct
        printf "  openmpt123 / tavrel-play: wall %.2fx, cpu %.2fx\n", wo / wt, co / ct }'
    echo "  frames: openmpt123 $(frames_of "$cache/openmpt.wav"), tavrel-play $(frames_of "$cache/ours.wav"), libopenmpt's duration $(frames_of "$module")"
done
