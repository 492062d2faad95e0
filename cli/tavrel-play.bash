# bash completion for tavrel-play
_tavrel_play() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local options="--render --info --list --help --version --loops --track --seconds
        --volume --fade-in --fade-out --rate --format --effect --bank --bank-id --tremolo
        --vibrato --scale-mod --adlib --log-volumes --volume-model --emulator
        --midi-device --soundfont --timidity-cfg"

    case $prev in
        --render | --bank | --soundfont | --timidity-cfg)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "f32 s24 s16" -- "$cur"))
            return
            ;;
        --emulator)
            COMPREPLY=($(compgen -W "nuked dosbox" -- "$cur"))
            return
            ;;
        --midi-device)
            COMPREPLY=($(compgen -W "fm fluidsynth timidity" -- "$cur"))
            return
            ;;
        --bank-id)
            COMPREPLY=($(compgen -W "0 1" -- "$cur"))
            return
            ;;
        --volume-model)
            COMPREPLY=($(compgen -W "0 1 2" -- "$cur"))
            return
            ;;
        --loops | --track | --seconds | --volume | --fade-in | --fade-out | --rate)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _tavrel_play tavrel-play
