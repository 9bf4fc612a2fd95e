#!/bin/sh
# Every program in the build has its man page; each page passes the
# linter and renders without a warning, carries the project's version, and its synopsis agrees with the
# usage text the program itself prints.
# A page that scdoc refuses fails its build.
# Arguments: the build tree, the project's version and the page builder.
set -eu
build=$1
version=$2
builder=$3
pages=$build/share/man
export LC_ALL=C.UTF-8 MANWIDTH=1000
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# A command line as words, the brackets standing alone, one word a line:
# "-p <param>[-r" and "-p <param> [-r" agree.
words() { sed 's/\[/ [ /g; s/\]/ ] /g' | tr -s ' \t' '\n\n' | sed '/^$/d'; }

# The usage text as the program prints it, without the word "usage": a
# tool's, given no arguments; another program's, the first line of --help.
usage_of() {
    case ${1##*/} in
    zv_*) "$1" 2>&1 || true ;;
    *) "$1" --help 2>&1 | head -n 1 ;;
    esac | sed -e 's/^usage:\{0,1\} //' -e 's/^usage //'
}

count=0
# The commands a user runs: the tools and zvlab, and the lab service.
for program in "$build"/bin/* "$build"/sbin/*; do
    name=${program##*/}
    [ -x "$program" ] || continue
    count=$((count + 1))
    page=$(ls "$pages"/man[1-9]/"$name".[1-9] 2>/dev/null | head -n 1)
    if [ -z "$page" ]; then
        fail "$name has no man page"
        continue
    fi
    warnings=$(mandoc -Tlint -W warning "$page" 2>&1) || fail "$name: the linter finds faults: $warnings"
    [ -z "$warnings" ] || fail "$name: the linter warns: $warnings"
    rendered=$(man -E ascii -l "$page" 2>&1) || fail "$name: man cannot render its page"
    case $rendered in *warning*) fail "$name: man warns: $rendered" ;; esac
    printf '%s\n' "$rendered" | tail -n 1 | grep -q "zarvel $version " || fail "$name: the page does not say version $version"
    synopsis=$(printf '%s\n' "$rendered" | sed -n '/^SYNOPSIS$/,/^[^ ]/p' | sed '1d;$d')
    [ -n "$synopsis" ] || { fail "$name: the page has no synopsis"; continue; }
    [ "$(printf '%s\n' "$synopsis" | words | head -n 1)" = "$name" ] || fail "$name: the synopsis names another program: $synopsis"

    if [ "$name" = zv_port ]; then
        # The placeholder reads no arguments and has no usage text.
        [ "$("$program" 2>&1 || true)" = "Not implemented" ] || fail "zv_port printed more than its message"
        continue
    fi
    usage=$(usage_of "$program")
    # The program's own name leads the usage text; zv_paraminfo's names
    # zv_paramchange, as it always has, and its page says so.
    expected=$(printf '%s\n' "$usage" | words | sed 1d)
    got=$(printf '%s\n' "$synopsis" | words | sed 1d)
    [ -n "$expected" ] || fail "$name printed no usage text"
    [ "$expected" = "$got" ] ||
        fail "$name: the synopsis \"$(echo $synopsis)\" does not agree with the usage text \"$usage\""
done
[ "$count" -ge 21 ] || fail "only $count programs in $build/bin and $build/sbin"

# scdoc stops at a line it cannot read: the build fails, rather than
# installing the page cut short there.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'bad(1) "zarvel @ZV_VERSION@" "zarvel"\n\n# NAME\n\nbad - a page\n\n# OPTIONS\n\n-x is not a list\n' \
    >"$scratch/bad.1.scd"
if sh "$builder" "$(command -v scdoc)" "$scratch/bad.1.scd" "$version" "$scratch/bad.1" 2>/dev/null; then
    fail "a page that scdoc refuses was built"
fi
[ ! -e "$scratch/bad.1" ] || fail "a page that scdoc refuses was written"
[ "$failed" -eq 0 ] || exit 1
echo "man pages: $count programs, each page rendered and its synopsis checked"
