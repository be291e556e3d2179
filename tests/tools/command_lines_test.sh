#!/usr/bin/env bash
# What the tree's commands answer where they cannot, or need not, do their work: help is no error, an argument that
# a command does not know gets its usage and exit 2 and changes nothing, and a file that cannot be written whole
# fails the command with a line that names it.
#
#   command_lines_test.sh DEV FASHION [FUZZ_SEEDS]
set -u
readonly dev=$1 fashion=$2 seeds=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# expect CODE LINES PATTERN COMMAND...: COMMAND exits with CODE and prints LINES lines (- for any number), on both
# streams together, of which one matches the extended regular expression PATTERN.
expect() {
  local code=$1 lines=$2 pattern=$3 output status
  shift 3
  output=$("$@" 2>&1)
  status=$?
  if ((status != code)) || ! grep -qE -- "$pattern" <<<"$output" ||
    [[ $lines != - && $(grep -c '' <<<"$output") != "$lines" ]]; then
    printf 'FAILED: %s\n  exit %d (expected %d); printed:\n%s\n' "$*" "$status" "$code" "$output" >&2
    failures=$((failures + 1))
  fi
}

# Help is asked for, not an error; what the example cannot save it says in one line, with nothing of the library's.
expect 0 - '^usage: fashion ' "$fashion" -h
expect 0 - '^usage: fashion ' "$fashion" --help
expect 1 1 '^error: usage: fashion ' "$fashion" --unknown
touch "$scratch/file"
expect 1 1 '^error: .*cannot create directories.*file/sub' "$fashion" --save "$scratch/file/sub"
mkdir -p "$scratch/taken/fashion.bin"
expect 1 1 '^error: .*cannot write.*taken/fashion\.bin' "$fashion" --save "$scratch/taken"

# A typo is not taken for the command without arguments: ./dev format would have formatted the tree in place.
expect 2 - '^usage: \./dev ' "$dev" format --chek
expect 2 - '^usage: \./dev ' "$dev" format --check extra
expect 2 - '^usage: \./dev ' "$dev" install
expect 2 - '^usage: \./dev ' "$dev" install --prefix
expect 2 - '^usage: \./dev ' "$dev" fuzz nothing

if [[ -n $seeds ]]; then
  expect 0 1 '^[0-9]+ seeds for graph in ' "$seeds" graph "$scratch/seeds"
  expect 1 1 '^fuzz_seeds: .*file/sub' "$seeds" graph "$scratch/file/sub"
  mkdir -p "$scratch/folders/seed-0"
  expect 1 1 '^fuzz_seeds: .*cannot write.*seed-0' "$seeds" graph "$scratch/folders"
  # With the signal ignored, a write past the limit on file sizes fails as a full disk does.
  expect 1 1 '^fuzz_seeds: .*cannot write.*seed-' bash -c 'trap "" XFSZ; ulimit -f 1; exec "$0" graph "$1"' \
    "$seeds" "$scratch/limited"
fi

((failures == 0)) && echo "every command line answered as expected"
exit $((failures != 0))
