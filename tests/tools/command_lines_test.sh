#!/usr/bin/env bash
# What the tree's commands answer where they cannot, or need not, do their work: help is no error, an argument that
# a command does not know gets its usage and exit 2 and changes nothing, and a file that cannot be written whole
# fails the command with a line that names it. And where ./dev does its work, that it takes a relative path from the
# folder that it is called from, and that two of its commands at once take turns with the tree that both need.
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

# is_so WHAT COMMAND...: COMMAND succeeds, or WHAT is reported as failed.
is_so() {
  local what=$1
  shift
  "$@" || { printf 'FAILED: %s\n' "$what" >&2; failures=$((failures + 1)); }
}

# within TENTHS COMMAND...: whether COMMAND succeeds within TENTHS tenths of a second, tried every twentieth.
within() {
  local tries=$(($1 * 2))
  shift
  for ((; tries > 0; --tries)); do
    "$@" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# ./dev is run from a clone of its own, whose trees a stand-in for cmake builds: it fails a build of a tree that
# another is building, builds for as long as the file "hold" lies beside it, and installs a file "installed" into the
# prefix it is given, which it takes from its own folder as cmake does. The example is the real one.
clone=$scratch/clone
fakes=$scratch/fakes
mkdir -p "$clone/build/release/bin" "$fakes"
cp "$dev" "$clone/dev"
ln -s "$fashion" "$clone/build/release/bin/fashion"
cat >"$fakes/cmake" <<'TEXT'
#!/usr/bin/env bash
fakes=$(dirname "$0")
case $1 in
  --build)
    mkdir "$fakes/building" || { echo "cmake: another build of the tree is running" >&2; exit 1; }
    for ((i = 0; i < 600; ++i)); do [[ -e $fakes/hold ]] && sleep 0.05; done
    rmdir "$fakes/building"
    ;;
  --install)
    while (($# > 1)) && [[ $1 != --prefix ]]; do shift; done
    mkdir -p "$2" && touch "$2/installed"
    ;;
esac
TEXT
printf '#!/bin/sh\nprintf installed\n' >"$fakes/dpkg-query"
printf '#!/bin/sh\n' >"$fakes/ctest"
chmod +x "$fakes"/*
# run_from FOLDER COMMAND...: COMMAND run from FOLDER, with the stand-ins.
run_from() {
  local folder=$1
  shift
  (cd "$folder" && PATH=$fakes:$PATH "$@")
}
caller="$scratch/a caller's folder"
mkdir -p "$caller/rel data"
echo "no images" >"$caller/rel data/t10k-images-idx3-ubyte.gz"

# A relative path is the caller's, wherever the clone is: the prefix, the folder to save into and the dataset's.
expect 0 - '' run_from "$caller" "$clone/dev" install "rel prefix"
is_so "./dev install installs into the caller's relative prefix" test -e "$caller/rel prefix/installed"
is_so "./dev install leaves the clone's folder of that name alone" test ! -e "$clone/rel prefix"
expect 1 - '^error: rel data/t10k-images-idx3-ubyte\.gz is damaged' run_from "$caller" "$clone/dev" example "rel data" --save "rel save"
is_so "./dev example --save writes into the caller's relative folder" test -s "$caller/rel save/fashion.bin"
is_so "./dev example --save leaves the clone's folder of that name alone" test ! -e "$clone/rel save"

# Two commands at once that need one tree: the second says which command has it, and waits for it.
touch "$fakes/hold"
run_from "$caller" "$clone/dev" install first >"$scratch/first.log" 2>&1 &
first=$!
is_so "the first ./dev install builds" within 100 test -d "$fakes/building"
run_from "$caller" "$clone/dev" install second >"$scratch/second.log" 2>&1 &
second=$!
is_so "the second ./dev install waits, or builds too" within 100 grep -q . "$scratch/second.log"
rm -f "$fakes/hold"
wait "$first"
first=$?
wait "$second"
second=$?
is_so "the first ./dev install succeeds: $(cat "$scratch/first.log")" test "$first" = 0
is_so "the second ./dev install waits for the first and succeeds: $(cat "$scratch/second.log")" test "$second" = 0
is_so "the second ./dev install names the first" \
  grep -q "^Waiting for the other ./dev command that is using build/release: process [0-9]*, .*/dev install first$" \
  "$scratch/second.log"

# Help is asked for, not an error; what the example cannot save it says in one line, with nothing of the library's.
expect 0 - '^usage: fashion ' "$fashion" -h
expect 0 - '^usage: fashion ' "$fashion" --help
expect 1 1 '^error: usage: fashion ' "$fashion" --unknown
touch "$scratch/file"
expect 1 1 '^error: .*cannot create directories.*file/sub' "$fashion" --save "$scratch/file/sub"
mkdir -p "$scratch/taken/fashion.bin"
expect 1 1 '^error: .*cannot write.*taken/fashion\.bin' "$fashion" --save "$scratch/taken"

# A typo is not taken for the command without arguments: ./dev format would have formatted the tree in place. Nor is
# a word dropped that a command does not take.
for words in "format --chek" "format --check extra" "install" "install --prefix" "fuzz nothing" "waits extra" \
  "test asan tsan" "fuzz graph 10 extra" "-h extra"; do
  read -ra words <<<"$words"
  expect 2 - '^usage: \./dev ' run_from "$caller" "$clone/dev" "${words[@]}"
done
expect 2 - '^usage: \./dev ' run_from "$caller" "$clone/dev" test ""
expect 0 - '^usage: \./dev ' run_from "$caller" "$clone/dev" waits --help
expect 0 - '^usage: \./dev ' run_from "$caller" "$clone/dev" test -h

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
