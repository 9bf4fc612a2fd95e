#!/bin/sh
# Builds a man page from its scdoc source: the version goes into the
# footer, and the empty paragraphs that scdoc leaves around section
# headings and at the ends of indented blocks are dropped or moved behind
# them, which the linter rightly
# flags.
# Arguments: the scdoc program, the source, the version, the page to write.
set -eu
scdoc=$1
source=$2
version=$3
page=$4
# scdoc's own output first, so that a page it refuses fails the build
# rather than ending where scdoc stopped.
sed "s/@ZV_VERSION@/$version/" "$source" | "$scdoc" >"$page.scdoc"
awk '
    held && /^\.RE$/ { print; prev = $0; next }
    held { held = 0; if ($0 !~ /^\.(SH|SS|P)( |$)/) print ".P" }
    /^\.P$/ { if (prev !~ /^\.SH( |$)/) held = 1; prev = $0; next }
    { print; prev = $0 }
    END { if (held) print ".P" }
' "$page.scdoc" >"$page.tmp"
rm "$page.scdoc"
mv "$page.tmp" "$page"
