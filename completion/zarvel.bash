# Bash completion for the zarvel lab tools, zvlab and zvlabd.
#
# Options are read as the tools read them (getopt: clustered letters, a
# value attached or in the next word, options after the operands, "--" ends
# them), so that the word being completed is known to be an option, an
# option's value or the n-th operand. Router ids come from the lab itself,
# `zvlab list --ids`, one a line; without a lab there are none to offer.

# Adds the lab's router ids that begin with $1.
_zv_router_ids() {
    local ids line
    ids=$(zvlab list --ids 2>/dev/null) || return 0
    local -a valid=()
    while IFS= read -r line; do
        [[ $line =~ ^[0-9]+$ ]] && valid+=("$line")
    done <<<"$ids"
    ((${#valid[@]})) && COMPREPLY+=($(compgen -W "${valid[*]}" -- "$1"))
}

# Adds the names of the lab's settings that begin with $1, as `zvlab config`
# shows them: "<name> = <value>   # <what it means>", one a line.
_zv_config_names() {
    local settings line
    settings=$(zvlab config 2>/dev/null) || return 0
    local -a names=()
    while IFS= read -r line; do
        line=${line%% *}
        [[ $line =~ ^[a-z_]+$ ]] && names+=("$line")
    done <<<"$settings"
    ((${#names[@]})) && COMPREPLY+=($(compgen -W "${names[*]}" -- "$1"))
}

# Adds the settings functions that begin with $1 of router $2 (of every
# router when it is not known yet), in the profile $3, as `zvlab settings`
# lists them, one a line. The names are the routers' own files': only
# plain ones are offered, never one with a blank, a pattern or a control
# character in it, nor a piece of one.
_zv_functions() {
    local cur=$1 router=$2 profile=$3 ids id name
    if [[ $router =~ ^[0-9]+$ ]]; then
        ids=$router
    else
        ids=$(zvlab list --ids 2>/dev/null) || return 0
    fi
    local -a words=()
    local -A seen=()
    for id in $ids; do
        [[ $id =~ ^[0-9]+$ ]] || continue
        while IFS= read -r name; do
            [[ $name =~ ^[A-Za-z0-9_.-]+$ && -z ${seen[$name]:-} ]] || continue
            seen[$name]=1
            words+=("$name")
        done < <(zvlab settings "$id" ${profile:+--profile "$profile"} 2>/dev/null)
    done
    ((${#words[@]})) && COMPREPLY+=($(compgen -W "${words[*]}" -- "$cur"))
}

# Adds the names of the directories in $1 that begin with $2.
_zv_subdirs() {
    local dir=$1 entry
    [[ -d $dir ]] || return 0
    for entry in "$dir"/"$2"*/; do
        [[ -d $entry ]] || continue
        entry=${entry%/}
        COMPREPLY+=("${entry##*/}")
    done
}

# Adds the names, without the suffix $3, of the files in the directory $1
# whose names begin with $2 and end with $3; with a fourth argument, of the
# files in every directory of $1.
_zv_stems() {
    local dir=$1 prefix=$2 suffix=$3 file name
    local -a files
    local -A seen=()
    if (($# > 3)); then
        files=("$dir"/*/"$prefix"*"$suffix")
    else
        files=("$dir"/"$prefix"*"$suffix")
    fi
    for file in "${files[@]}"; do
        [[ -f $file ]] || continue
        name=${file##*/}
        name=${name%"$suffix"}
        [[ -n ${seen[$name]:-} ]] && continue
        seen[$name]=1
        COMPREPLY+=("$name")
    done
}

# A directory named on the command line, with a leading ~/ expanded.
_zv_path() {
    local path=$1
    [[ $path == "~/"* ]] && path=$HOME/${path#"~/"}
    printf '%s' "$path"
}

# Reads the words before the cursor as getopt reads them with the option
# string $1. Sets _zv_opts (each option's last value, or 1 for a flag),
# _zv_operands (the operands so far), _zv_value_of (the option whose value
# is being completed, or empty) and _zv_options_ended.
_zv_parse() {
    local optstring=$1 i word letter j
    _zv_opts=()
    _zv_operands=()
    _zv_value_of=""
    _zv_options_ended=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        # Tools without options take every word as it comes.
        if [[ -z $optstring || -n $_zv_options_ended || $word != -?* ]]; then
            _zv_operands+=("$word")
            continue
        fi
        if [[ $word == -- ]]; then
            _zv_options_ended=1
            continue
        fi
        for ((j = 1; j < ${#word}; j++)); do
            letter=${word:j:1}
            if [[ $optstring == *"$letter:"* ]]; then
                if ((j + 1 < ${#word})); then
                    _zv_opts[$letter]=${word:j+1}
                elif ((i + 1 < COMP_CWORD)); then
                    ((i++))
                    _zv_opts[$letter]=${COMP_WORDS[i]}
                else
                    _zv_value_of=$letter
                fi
                break
            fi
            _zv_opts[$letter]=1
        done
    done
}

# Completes a tool's word: $1 is its option string, $2 the function that
# completes an option's value ($2 value <letter> <word>) and an operand
# ($2 operand <index> <word>).
_zv_complete() {
    local optstring=$1 complete_word=$2 cur=${COMP_WORDS[COMP_CWORD]} letter j
    local -A _zv_opts
    local -a _zv_operands
    local _zv_value_of _zv_options_ended
    COMPREPLY=()
    _zv_parse "$optstring"
    if [[ -n $_zv_value_of ]]; then
        "$complete_word" value "$_zv_value_of" "$cur"
        return 0
    fi
    if [[ -z $_zv_options_ended && $cur == -* && -n $optstring ]]; then
        local -a options=()
        for ((j = 0; j < ${#optstring}; j++)); do
            letter=${optstring:j:1}
            [[ $letter == : ]] || options+=("-$letter")
        done
        COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
        return 0
    fi
    "$complete_word" operand "${#_zv_operands[@]}" "$cur"
}

# Most tools: an id as the first operand, nothing else to offer.
_zv_id_first() {
    [[ $1 == operand && $2 == 0 ]] && _zv_router_ids "$3"
}

_zv_pingb_word() {
    case $1 in
    operand)
        case $2 in
        0) _zv_router_ids "$3" ;;
        1) COMPREPLY=($(compgen -A hostname -- "$3")) ;;
        esac
        ;;
    esac
}

# The upload tools: -d names the directory of the files (default $1), the
# option $2 one of its directories, and -f a file in there ending $3; with
# $4 set, the files lie one level deeper, in a directory per router.
#   zv_updateconf -f <config> -t <function> [-d <confdir>] <router>
#   zv_updatefw -r <release> -f <firmware> [-d <dir>] <router>
_zv_upload_word() {
    local default=$1 group_option=$2 suffix=$3 per_router=$4
    shift 4
    local dir group router base
    dir=$(_zv_path "${_zv_opts[d]:-$default}")
    group=${_zv_opts[$group_option]:-}
    router=${_zv_operands[0]:-}
    case $1 in
    value)
        case $2 in
        d)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$3"))
            ;;
        "$group_option") _zv_subdirs "$dir" "$3" ;;
        f)
            # Without the router (or the release), the files of all of them.
            local every=""
            if [[ -n $per_router ]]; then
                [[ -n $group ]] || return 0
                base=$dir/$group
                if [[ -n $router ]]; then base=$base/$router; else every=every; fi
            else
                base=$dir
                if [[ -n $group ]]; then base=$base/$group; else every=every; fi
            fi
            _zv_stems "$base" "$3" "$suffix" $every
            ;;
        esac
        ;;
    operand) [[ $2 == 0 ]] && _zv_router_ids "$3" ;;
    esac
}

_zv_updateconf_word() { _zv_upload_word /var/zarvel/conf t .cfg per-router "$@"; }
_zv_updatefw_word() { _zv_upload_word /var/zarvel/firmware r .bin "" "$@"; }

_zv_remote() { _zv_complete "" _zv_id_first; }
_zv_status() { _zv_complete "" _zv_id_first; }
_zv_slog() { _zv_complete "n:p:" _zv_id_first; }
_zv_klog() { _zv_complete "p:" _zv_id_first; }
_zv_rlog() { _zv_complete "p:" _zv_id_first; }
_zv_tcpdump() { _zv_complete "qbrt:i:" _zv_id_first; }
_zv_pingb() { _zv_complete "c:s:i:" _zv_pingb_word; }
# The functions for -f, of the router when it is given already.
_zv_settings_word() {
    if [[ $1 == value && $2 == f ]]; then
        _zv_functions "$3" "${_zv_operands[0]:-}" "${_zv_opts[r]:-}"
    else
        _zv_id_first "$@"
    fi
}
_zv_paramchange() { _zv_complete "f:p:r:" _zv_settings_word; }
_zv_paraminfo() { _zv_complete "f:p:r:" _zv_settings_word; }
_zv_remoteinfo() { _zv_complete "piust" _zv_id_first; }
_zv_remotechange() { _zv_complete "p:i:u:s:t:" _zv_id_first; }
_zv_routerready() { _zv_complete "t:" _zv_id_first; }
_zv_mobileready() { _zv_complete "t:" _zv_id_first; }
_zv_updateconf() { _zv_complete "f:d:t:" _zv_updateconf_word; }
_zv_updatefw() { _zv_complete "r:f:d:" _zv_updatefw_word; }
_zv_sim() { _zv_complete "inockp:" _zv_id_first; }
_zv_interface() { _zv_complete "inpt:" _zv_id_first; }
_zv_checkproduct() { _zv_complete "" _zv_id_first; }
_zv_port() { COMPREPLY=(); }

for _zv_tool in zv_remote zv_status zv_slog zv_klog zv_rlog zv_tcpdump zv_pingb zv_paramchange zv_paraminfo \
    zv_remoteinfo zv_remotechange zv_routerready zv_mobileready zv_updateconf zv_updatefw zv_sim zv_interface \
    zv_checkproduct zv_port; do
    complete -F "_$_zv_tool" "$_zv_tool"
done
unset _zv_tool

# A zvlab command's router id, and then one of the words $2.
_zvlab_id_then() {
    if ((COMP_CWORD == 2)); then
        _zv_router_ids "$1"
    elif ((COMP_CWORD == 3)); then
        COMPREPLY=($(compgen -W "$2" -- "$1"))
    fi
}

# zvlab <command> [<argument>...]
_zvlab() {
    local cur=${COMP_WORDS[COMP_CWORD]} command=${COMP_WORDS[1]}
    local commands="create add remove start stop reboot service config requests sim interface product status settings
        mobile run capture link topology web log list accept-key disconnect shell export import dashboard record replay
        --version --help"
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return 0
    fi
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $command in
    add)
        case $prev in
        --address | --port | --user | --protocol) return 0 ;;
        --replay)
            COMPREPLY=($(compgen -f -- "$cur"))
            return 0
            ;;
        esac
        ((COMP_CWORD > 2)) &&
            COMPREPLY=($(compgen -W "--address --port --user --password-stdin --protocol --real --replay --cycle
                --miss-fails" -- "$cur"))
        ;;
    record)
        if ((COMP_CWORD == 2)); then
            COMPREPLY=($(compgen -W "start stop" -- "$cur"))
        elif ((COMP_CWORD == 3)); then
            _zv_router_ids "$cur"
        elif ((COMP_CWORD == 4)) && [[ ${COMP_WORDS[2]} == start ]]; then
            COMPREPLY=($(compgen -W "--to" -- "$cur"))
        elif ((COMP_CWORD == 5)) && [[ $prev == --to ]]; then
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        ;;
    replay)
        if ((COMP_CWORD == 2)); then
            COMPREPLY=($(compgen -W "show" -- "$cur"))
        elif ((COMP_CWORD == 3)); then
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        ;;
    remove | start | stop | sim | interface | product | status | mobile | capture | accept-key | disconnect | shell)
        ((COMP_CWORD == 2)) && _zv_router_ids "$cur"
        ;;
    reboot) _zvlab_id_then "$cur" "--down" ;;
    service)
        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "start stop status" -- "$cur"))
        ;;
    link)
        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "add set down up remove list" -- "$cur"))
        ;;
    topology)
        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "export apply" -- "$cur"))
        ;;
    config)
        ((COMP_CWORD == 2)) && _zv_config_names "$cur"
        ;;
    requests)
        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "--follow" -- "$cur"))
        ;;
    settings)
        # zvlab settings <id> [--profile <profile>] <function> <line>...
        if ((COMP_CWORD == 2)); then
            _zv_router_ids "$cur"
        elif ((COMP_CWORD == 3)); then
            COMPREPLY=($(compgen -W "--profile" -- "$cur"))
            _zv_functions "$cur" "${COMP_WORDS[2]}" ""
        elif ((COMP_CWORD == 5)) && [[ ${COMP_WORDS[3]} == --profile ]]; then
            _zv_functions "$cur" "${COMP_WORDS[2]}" "${COMP_WORDS[4]}"
        fi
        ;;
    log) _zvlab_id_then "$cur" "slog rlog dmesg" ;;
    web)
        if ((COMP_CWORD == 2)); then
            COMPREPLY=($(compgen -W "start stop" -- "$cur"))
        elif ((COMP_CWORD == 3)); then
            _zv_router_ids "$cur"
        fi
        ;;
    list)
        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "--ids --json" -- "$cur"))
        ;;
    dashboard)
        # The address and port are the user's to type.
        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "--listen" -- "$cur"))
        ;;
    create)
        # The store's location is the user's to type.
        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "--store" -- "$cur"))
        ;;
    export)
        ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "--passwords" -- "$cur"))
        ;;
    esac
    return 0
}
complete -F _zvlab zvlab

# zvlabd [--background --ready-fd <fd>], or --version, or --help
_zvlabd() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} option
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "--background --ready-fd --version --help" -- "$cur"))
        return 0
    fi
    [[ $prev == --ready-fd || ${COMP_WORDS[1]} == --version || ${COMP_WORDS[1]} == --help ]] && return 0
    local -a left=()
    for option in --background --ready-fd; do
        [[ " ${COMP_WORDS[*]:1:COMP_CWORD-1} " == *" $option "* ]] || left+=("$option")
    done
    ((${#left[@]})) && COMPREPLY=($(compgen -W "${left[*]}" -- "$cur"))
    return 0
}
complete -F _zvlabd zvlabd
