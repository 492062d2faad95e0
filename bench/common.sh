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
