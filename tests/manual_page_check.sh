#!/usr/bin/env bash
# phaser-render's manual page against its --help: the same entries in the same
# order, each with the same names, value name and words once groff has set the
# page; a page that groff and man read without a warning, and the one that
# phaser-render --manual prints.
# With a build tree, also that `cmake --install` puts the page under share/man/man1.
#   manual_page_check.sh PHASER_RENDER PAGE [BUILD_DIR]
set -euo pipefail
render=$1 page=$2 build=${3:-}

fail() {
  printf 'manual page %s: %s\n' "$page" "$*" >&2
  exit 1
}

# -ww: every warning; -wall leaves out undefined macros, strings and registers.
warnings=$(groff -ww -mandoc -Tutf8 "$page" 2>&1 >/dev/null) || fail "groff fails: $warnings"
[[ -z $warnings ]] || fail "groff warns: $warnings"
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man fails: $warnings"
  [[ -z $warnings ]] || fail "man warns: $warnings"
fi

# "NAMES<TAB>HELP" for each entry of --help; a positional's names are "-", as
# the page names it by its value ("FILE ...") rather than by CLI11's key.
help_entries() {
  "$render" --help | awk '
    /^(Positionals|Options):$/ { listing = 1; next }
    listing && /^  [^ ]/ {
      sub(/^  /, "")
      match($0, /  +/)
      names = substr($0, 1, RSTART - 1)
      gsub(/,/, ", ", names)
      print (names ~ /^-/ ? names : "-") "\t" substr($0, RSTART + RLENGTH)
    }'
}

# The same from the page's OPTIONS as groff sets them, one line per paragraph:
# a tag at indent 7, its text at indent 14 on the next line, or on the same one
# when the tag is narrower than the indent.
page_entries() {
  groff -mandoc -Tutf8 -P-cbou -rLL=4000n "$page" | awk '
    function flush() {
      if (tag == "") return
      if (text == "") { text = substr(tag, 15); tag = substr(tag, 1, 13) }  # both on one line
      sub(/^ +/, "", tag); sub(/ +$/, "", tag)
      print (tag ~ /^-/ ? tag : "-") "\t" text
      tag = ""; text = ""
    }
    /^[^ ]/ { flush(); options = ($0 == "OPTIONS"); next }
    !options || /^$/ { next }
    /^       [^ ]/ { flush(); tag = $0; next }
    { sub(/^ +/, ""); text = text (text == "" ? "" : " ") $0 }
    END { flush() }'
}

cmp -s <("$render" --manual) "$page" || fail "is not what phaser-render --manual prints"
help=$(help_entries)
[[ $help == *--version* && $help == *--jobs* ]] || fail "no options found in --help"
diff <(printf '%s\n' "$help") <(page_entries) >&2 || fail "differs from --help (< --help, > the page)"

if [[ -n $build ]]; then
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
  "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" --component tools >/dev/null
  cmp "$page" "$prefix/share/man/man1/phaser-render.1" || fail "not installed under share/man/man1"
fi
