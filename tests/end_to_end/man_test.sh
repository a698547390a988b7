#!/usr/bin/env bash
# The manual pages: each renders through man and groff without a warning,
# carries the project's version, and names what the tools offer: every
# settings key, every exit status of quillmar --help, every option of each
# quillmar-costs subcommand's --help.
#   man_test.sh SOURCE_DIR VERSION QUILLMAR QUILLMAR_COSTS
set -euo pipefail
source=$1 version=$2 quillmar=$3 costs=$4
fail() { echo "man test: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-man-XXXXXX")
trap 'rm -rf "$work"' EXIT

for page in quillmar quillmar-costs; do
  file="$source/doc/man/$page.1"
  groff -man -ww -z "$file" 2>"$work/groff.err" || fail "groff refuses $page.1"
  [ -s "$work/groff.err" ] && fail "groff warns about $page.1: $(cat "$work/groff.err")"
  MANWIDTH=80 man --warnings -l "$file" >"$work/$page.txt" 2>"$work/man.err" || fail "man cannot render $page.1"
  [ -s "$work/man.err" ] && fail "man warns about $page.1: $(cat "$work/man.err")"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$work/$page.txt" || fail "$page.1 has no section $section"
  done
  grep -q "^\.TH .* \"Quillmar $version\"" "$file" || fail "$page.1 does not say version $version"
done

# Rendered text, one word per line, hyphenation at line ends undone.
words() { sed -e ':a' -e '/‐$/{N;s/‐\n *//;ba' -e '}' "$work/$1.txt" | tr -s ' \t,()[]' '\n'; }
words quillmar >"$work/quillmar.words"
keys=$(sed -n 's/^ *{"\([A-Za-z_]*\)", SettingsValueKind::.*/\1/p' "$source/settings/settings_table.h")
[ -n "$keys" ] || fail "no settings keys found in settings/settings_table.h"
for key in $keys; do
  grep -qx "$key" "$work/quillmar.words" || fail "quillmar.1 does not name the settings key $key"
done
"$quillmar" --help | sed -n 's/^  \([0-9]\)  .*/\1/p' >"$work/statuses"
[ -s "$work/statuses" ] || fail "quillmar --help lists no exit status"
while read -r status; do
  grep -qE "^       $status( |$)" "$work/quillmar.txt" || fail "quillmar.1 does not explain exit status $status"
done <"$work/statuses"

words quillmar-costs >"$work/costs.words"
for subcommand in stereo disparity restore denoise synthetic score render; do
  grep -qx "$subcommand" "$work/costs.words" || fail "quillmar-costs.1 does not name $subcommand"
  for option in $("$costs" "$subcommand" --help | grep -oE '^  (-h,)?--[a-z-]+(,--[a-z-]+)?' | tr ',' ' '); do
    grep -qx -- "$option" "$work/costs.words" || fail "quillmar-costs.1 does not name $subcommand's $option"
  done
done
echo "man test: passed"
