# Shared by the comparison scripts: timing a command, and the General MIDI song they
# render. Sourced, not run.

# Seconds of wall-clock and of CPU time for one run of a command, as "wall cpu".
timed() {
    local TIMEFORMAT='%R %U %S' t
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1) || { echo "failed: $*" >&2; exit 1; }
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$t"
}

# The path of music009.mid of Debian's planetblupi-music-midi in the folder $1,
# fetched with apt-get download and unpacked there (never installed) the first time.
planetblupi_song() {
    local cache=$1 midi=$1/music009.mid
    if [ ! -f "$midi" ]; then
        (cd "$cache" && apt-get download planetblupi-music-midi >/dev/null &&
            dpkg-deb -x planetblupi-music-midi_*.deb unpacked) || exit 1
        cp "$(find "$cache/unpacked" -name music009.mid | head -n 1)" "$midi"
    fi
    echo "$midi"
}

# The median of the numbers in $1 (separated by spaces).
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# Runs `run NAME` (which prints "wall cpu") for each NAME given, $1 rounds of them in
# a different order each round, so that drifting load falls on all alike; each
# name's figures go into the associative arrays wall and cpu.
declare -A wall cpu
rounds() {
    local reps=$1 i name r
    shift
    local names=("$@") n=$#
    for ((i = 1; i <= reps; i++)); do
        local order=("${names[@]:i%n}" "${names[@]:0:i%n}")
        for name in "${order[@]}"; do
            r=$(run "$name")
            wall[$name]+="${r% *} "
            cpu[$name]+="${r#* } "
            echo "round $i $name: wall ${r% *} s, cpu ${r#* } s"
        done
    done
}
