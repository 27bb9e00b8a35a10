#!/usr/bin/env bash
# Runs every example of the documentation, so that none rots: the shell blocks
# (indented, or fenced as sh/bash/shell) and python blocks of README.md and
# docs/*.md, and the EXAMPLES of the manual page phaser-render(1). Each page's
# blocks run in order in a scratch folder of its own that holds small fixture
# files and a link `build` to the build trees, with the built tools on PATH.
# A block marked by the comment `<!-- not run: REASON -->` on the line before it
# is skipped. Also checks that every relative link resolves and that README.md
# links every page of docs/.
#   scripts/test-docs.sh [BUILD_DIR]     (default build/release, built)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h|--help) echo "usage: scripts/test-docs.sh [BUILD_DIR]   (run the documentation's examples; default build/release)"; exit 0 ;;
  -*) echo "test-docs.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac
(($# <= 1)) || { echo "test-docs.sh: one BUILD_DIR at most (try --help)" >&2; exit 2; }
build=$(realpath "${1:-build/release}")
trees=$(dirname "$build")  # what the examples call build/
scripts/install-deps.sh sox ffmpeg lilv-utils lv2file groff-base man-db
[[ -x $build/bin/phaser-render ]] || { echo "test-docs: build $build first" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "test-docs: $*" >&2
  failures=$((failures + 1))
}

# Small inputs under the names the examples use: a mono voice, a stereo take, a
# loop in FLAC, an MP3 and an AAC file, a 32-bit PCM file for --verbatim.
fixtures=$scratch/fixtures
mkdir -p "$fixtures"
(
  cd "$fixtures"
  sox -n -r 44100 -b 16 -c 1 voice.wav synth 1 sine 220-880 sine 330 remix - gain -6
  sox -n -r 44100 -b 16 -c 2 in.wav synth 1 pinknoise gain -8
  sox -n -r 48000 -b 24 -c 2 loop.flac synth 1 square 110 sine 165 gain -12
  ffmpeg -loglevel error -i in.wav -b:a 128k in.mp3
  ffmpeg -loglevel error -i in.wav -c:a aac -b:a 128k in.m4a
  sox in.wav -b 32 -e signed-integer in32.wav
)

# The blocks of one Markdown page, each as a file NNN.LANG (sh or py) whose first
# line is "# PAGE:LINE". A marker must stand right before a block.
extract_markdown() {
  awk -v page="$1" -v out="$2" '
    function start(lang) {
      file = sprintf("%s/%03d.%s", out, ++n, lang); open = 1
      print "# " page ":" NR > file
    }
    function finish() { if (open) close(file); open = 0; inblock = 0; pending = "" }
    function take_marker() { was = marked; marked = 0; return was }
    fenced {
      if ($0 ~ /^```/) { fenced = 0; finish() } else if (open) print > file
      next
    }
    inblock && /^    / {
      if (open) { sub(/^    /, ""); printf "%s%s\n", pending, $0 > file }
      pending = ""; next
    }
    inblock && /^[ \t]*$/ { pending = pending "\n"; next }
    inblock { finish() }
    /^```/ {
      split(substr($0, 4), words, " "); lang = words[1]; fenced = 1
      if (take_marker()) next
      if (lang ~ /^(sh|bash|shell)$/) start("sh")
      else if (lang == "python") start("py")
      next
    }
    /^    / && previous ~ /^[ \t]*$/ {
      inblock = 1
      if (!take_marker()) start("sh")
      sub(/^    /, ""); if (open) print > file
      previous = "code"; next
    }
    /^<!-- not run: [^ ].* -->$/ { marked = 1; marked_at = NR; previous = ""; next }
    /^<!-- not run/ { printf "%s:%d: write the marker as <!-- not run: REASON -->\n", page, NR > "/dev/stderr"; bad = 1 }
    marked && !/^[ \t]*$/ {
      printf "%s:%d: a not-run marker with no example after it\n", page, marked_at > "/dev/stderr"
      bad = 1; marked = 0
    }
    { previous = $0 }
    END { finish(); exit bad }' "$1"
}

# The manual page's EXAMPLES, its roff escapes undone.
extract_manual() {
  mkdir -p "$2"
  { echo "# $1 EXAMPLES"; sed -n '/^\.EX$/,/^\.EE$/{/^\.E[XE]$/d;s/\\-/-/g;s/\\e/\\/g;p}' "$1"; } > "$2/001.sh"
}

# The examples' tools: the built ones, then Debian's (its python3 has numpy), and
# the Python package from the build tree.
export PATH=$build/bin:/usr/bin:$PATH PYTHONPATH=$build/python${PYTHONPATH:+:$PYTHONPATH}

# Runs the blocks of one page in a fresh copy of the fixtures.
run_blocks() {
  local blocks=$1 block status where
  local work=$scratch/work/${blocks##*/}
  mkdir -p "$work" && cp "$fixtures"/* "$work/" && ln -s "$trees" "$work/build"
  for block in "$blocks"/*; do
    [[ -e $block ]] || continue
    where=$(head -1 "$block" | cut -c3-)
    status=0
    if [[ $block == *.py ]]; then
      (cd "$work" && timeout 120 /usr/bin/python3 "$block") >"$block.log" 2>&1 || status=$?
    else
      (cd "$work" && timeout 120 bash -euo pipefail "$block") >"$block.log" 2>&1 || status=$?
    fi
    if ((status != 0)); then
      fail "$where: the example fails (status $status):"
      sed 's/^/    /' "$block" | tail -n +2 >&2
      sed 's/^/  | /' "$block.log" | tail -20 >&2
    fi
  done
}

pages=(README.md docs/*.md)
for page in "${pages[@]}"; do
  blocks=$scratch/blocks/${page//\//_}
  mkdir -p "$blocks"
  extract_markdown "$page" "$blocks" || failures=$((failures + 1))
  run_blocks "$blocks"
done
extract_manual "$build/man/man1/phaser-render.1" "$scratch/blocks/phaser-render.1"
run_blocks "$scratch/blocks/phaser-render.1"

# Links: every relative target exists; every page of docs/ is reachable from README.md.
for page in "${pages[@]}"; do
  while IFS= read -r target; do
    target=${target%%#*}
    [[ -z $target || $target == *://* || $target == mailto:* ]] && continue
    [[ -e $(dirname "$page")/$target ]] || fail "$page: the link to $target leads nowhere"
  done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](//;s/)$//')
done
for page in docs/*.md; do
  grep -q "](${page})" README.md || fail "README.md does not link $page"
done

if ((failures)); then
  echo "test-docs: $failures failure(s)" >&2
  exit 1
fi
echo "test-docs: every example and link of the documentation works"
