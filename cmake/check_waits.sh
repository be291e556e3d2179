#!/usr/bin/env bash
# The wait check. Outside the wait primitives, which rank each of their waits in the lock order, no file of src/ may
# block: its object references no function that can (a POSIX cancellation point, a call of the C11 threads or a read
# of a stream, a wait or join of the C++ runtime, a blocking call of the platform), and its text holds no bare spin, a
# loop that waits without calling anything. Each finding is printed with its file, and a spin with its line; the check
# fails if there is one.
#
#   bash cmake/check_waits.sh BUILD PRIMITIVE...   every file of src/ that BUILD compiled, but the primitives' own
#   bash cmake/check_waits.sh table BUILD           the blocking functions, each with its kind, as BUILD compiles src/
#   bash cmake/check_waits.sh object TABLE NAME OBJECT  the references of one object to those of TABLE, as NAME's
#   bash cmake/check_waits.sh spins FILE COMMAND... the bare spins of FILE, preprocessed by its compile COMMAND
#   bash cmake/check_waits.sh command BUILD SOURCE OBJECT  the words, one a line, that compile SOURCE into OBJECT
#                                                   as BUILD compiles a file of src/
#
# The platform's blocking functions are those that its headers, or those of src/platform, mark VELKOR_BLOCKING. The C
# library's threads and reads of a stream are those that its headers declare as ones that may block: it declares
# every function that cannot, no cancellation point, noexcept. The C++ runtime's come by their names in the objects,
# demangled: a wait, sleep, yield or join that its headers inline ends in one of these, or in a call of the C library.
set -euo pipefail
readonly HERE=$(cd "$(dirname "$0")" && pwd)
readonly TOP=$(dirname "$HERE")
# The file of src/ whose compile command compiles the probes of the C library's headers and the check's own cases.
readonly SAMPLE=$TOP/src/graph/exec/op_delay.cpp

# Each line: a kind, a colon, and the names of that kind, POSIX's or the C++ runtime's (demangled, up to the
# parenthesis of the parameters).
readonly RUNTIME_KINDS="
a sleep: sleep usleep nanosleep clock_nanosleep pause sigpause sigsuspend std::this_thread::__sleep_for
a join: pthread_join pthread_timedjoin_np pthread_clockjoin_np std::thread::join
a wait on a condition: pthread_cond_wait pthread_cond_timedwait pthread_cond_clockwait std::condition_variable::wait
a semaphore's or a barrier's wait: sem_wait sem_timedwait sem_clockwait pthread_barrier_wait
a futex, or an atomic's, future's or latch's wait: syscall std::__atomic_futex_unsigned_base::_M_futex_wait_until std::__atomic_futex_unsigned_base::_M_futex_wait_until_steady std::__detail::__wait_impl std::__detail::__platform_wait
a yield: sched_yield pthread_yield std::__detail::__thread_yield
a read, write or poll of a descriptor: read readv pread pread64 preadv preadv2 __read_chk __pread_chk write writev pwrite pwrite64 pwritev pwritev2 open open64 openat openat64 creat creat64 close fsync fdatasync msync tcdrain poll __poll_chk ppoll __ppoll_chk select pselect epoll_wait epoll_pwait epoll_pwait2 accept accept4 connect recv __recv_chk recvfrom __recvfrom_chk recvmsg recvmmsg send sendto sendmsg sendmmsg msgrcv msgsnd mq_receive mq_send mq_timedreceive mq_timedsend aio_suspend pthread_testcancel
a wait for a signal: sigwait sigwaitinfo sigtimedwait
a wait for a process: wait wait3 wait4 waitpid waitid system popen pclose
a lock of a file: flock fcntl fcntl64 lockf lockf64
a read of standard input: stdin std::cin std::wcin
"

# Each line: a kind, a colon, the C library's headers whose functions are of that kind where it declares that they
# may block (with the parts of bits/ that a header includes, the fortified ones too), and the pattern of the
# names taken, leading underscores aside. The threads are all taken; of the streams, those that read: the reads of a
# character, a line, a block or a format, and the refills behind the inline ones.
readonly LIBRARY_KINDS="
a call of the C11 threads: threads.h: .
a read of a stream: stdio.h wchar.h: ^(f?get(w?c|char|wchar|w?s|line|delim|w)|fread|(isoc[0-9]+_)?v?f?w?scanf|w?u(nder)?flow)(_unlocked)?(_chk)?$
"

# The platform's functions that its headers mark as blocking, and those of the library's own layer over it, a name a
# line.
platform_blocking() {
  awk '/VELKOR_BLOCKING/ && !/#define/ { declaration = $0 }
       declaration != "" && !/VELKOR_BLOCKING/ { declaration = declaration " " $0 }
       declaration != "" && declaration ~ /[(]/ {
         sub(/[ \t]*[(].*/, "", declaration)
         sub(/.*[^A-Za-z0-9_]/, "", declaration)
         print declaration
         declaration = ""
       }' "$TOP"/sim/*.h "$TOP"/src/platform/*.h
}

# compile_command BUILD SOURCE OBJECT: the words that compile SOURCE into OBJECT as BUILD compiles $SAMPLE, in the
# directory that BUILD compiles it in, which comes first.
compile_command() {
  local -a words
  local line directory="" word skip=0
  line=$(awk -v file="$SAMPLE" '
    /"directory":/ { directory = $0 }
    /"command":/ { command = $0 }
    /"file":/ && index($0, "\"" file "\"") { print directory; print command; exit }
  ' "$1/compile_commands.json" | sed 's/^[^:]*: *"//; s/",\?$//; s/\\"/"/g')
  [[ -n $line ]] || { echo "check_waits: $1 did not compile $SAMPLE" >&2; return 1; }
  directory=${line%%$'\n'*}
  read -ra words <<<"${line#*$'\n'}"
  echo "$directory"
  for word in "${words[@]}"; do
    if ((skip)); then skip=0; continue; fi
    case $word in
      -o | -c) skip=1 ;;
      *) printf '%s\n' "$word" ;;
    esac
  done
  printf '%s\n' -o "$3" -c "$2"
}

# library_blocking BUILD: "SYMBOL<tab>KIND" for each function of LIBRARY_KINDS that the C library's headers, as BUILD
# compiles src/, do not declare noexcept. The C compiler lists what the headers declare; a probe compiled as src/
# then refers to those that may block, under the names that its object gives them.
library_blocking() {
  local work kind headers pattern header word
  local -a command definitions=()
  work=$(mktemp -d)
  mapfile -t command < <(compile_command "$1" "$work/probe.cpp" "$work/probe.o")
  ((${#command[@]})) || { rm -rf "$work"; return 1; }
  for word in "${command[@]:2}"; do
    [[ $word != -[DUO]* ]] || definitions+=("$word")
  done
  while IFS=: read -r kind headers pattern; do
    [[ -n $kind ]] || continue
    read -ra headers <<<"$headers"
    {
      for header in "${headers[@]}"; do echo "#include <$header>"; done
    } >"$work/probe.c"
    gcc -D_GNU_SOURCE "${definitions[@]}" -aux-info "$work/aux" -S -o /dev/null "$work/probe.c"
    {
      cat "$work/probe.c"
      echo '#include <type_traits>
#pragma GCC diagnostic ignored "-Wignored-attributes"  // the access and format attributes of a declaration
template <typename T> constexpr bool kMayBlock = true;
template <typename R, typename... A> constexpr bool kMayBlock<R(A...) noexcept> = false;
template <typename R, typename... A> constexpr bool kMayBlock<R(A..., ...) noexcept> = false;
void keep(const void*);
void probe() {'
      awk -v headers=" ${headers[*]} " -v pattern="${pattern# }" '
        {
          header = $2
          sub(/:.*/, "", header)
          sub(/.*\//, "", header)
          sub(/2(-decl)?[.]h$/, ".h", header)
          if (index(headers, " " header " ") == 0) next
          name = $0
          sub(/ *[(].*/, "", name)
          sub(/.*[^A-Za-z0-9_]/, "", name)
          bare = name
          sub(/^_+/, "", bare)
          if (bare ~ pattern && !(name in seen)) {
            seen[name] = 1
            printf "  if constexpr (kMayBlock<decltype(::%s)>) keep(reinterpret_cast<const void*>(&::%s));\n", name, name
          }
        }' "$work/aux"
      echo '}'
    } >"$work/probe.cpp"
    (cd "${command[0]}" && "${command[@]:1}")
    nm -u -j "$work/probe.o" | grep -v '^_Z\|^_GLOBAL_OFFSET_TABLE_$' | while read -r name; do printf '%s\t%s\n' "$name" "$kind"; done
  done <<<"$LIBRARY_KINDS"
  rm -rf "$work"
}

# blocking_table BUILD: "NAME<tab>KIND" for every blocking function.
blocking_table() {
  local kind names name
  while IFS=: read -r kind names; do
    [[ -n $kind ]] || continue
    for name in $names; do printf '%s\t%s\n' "$name" "$kind"; done
  done <<<"$RUNTIME_KINDS"
  library_blocking "$1"
  platform_blocking | while read -r name; do printf '%s\t%s\n' "$name" "a blocking call of the platform"; done
}

# check_object TABLE NAME OBJECT: the blocking functions of TABLE that OBJECT refers to.
check_object() {
  nm -u -j -C "$3" | awk -F'\t' -v name="$2" -v table="$1" '
    BEGIN { while ((getline row < table) > 0) { split(row, field, "\t"); kind[field[1]] = field[2] } }
    {
      symbol = $0
      sub(/[(].*/, "", symbol)
      sub(/@.*/, "", symbol)
      if (symbol in kind) {
        printf "%s: refers to %s, %s outside the ranked primitives\n", name, $0, kind[symbol]
        found = 1
      }
    }
    END { exit found }'
}

# check_spins FILE COMMAND...: the bare spins of FILE and of the headers of src/ that it includes, other than those
# listed in $SPIN_SKIP.
check_spins() {
  local file=$1 args=() word skip=0 list
  shift
  for word in "$@"; do
    if ((skip)); then skip=0; continue; fi
    case $word in
      -o) skip=1 ;;
      -c) ;;
      *) args+=("$word") ;;
    esac
  done
  list=$(mktemp)
  { echo "$file"; printf '%s\n' ${SPIN_HEADERS:-}; } >"$list"
  local status=0
  "${args[@]}" -E -o - | awk -v scan="$list" -v root="$TOP" -f "$HERE/check_spins.awk" || status=$?
  rm -f "$list"
  return "$status"
}

# check_build BUILD PRIMITIVE...: every file of src/ that BUILD compiles, by its compile command.
check_build() {
  local build=$1 table entries failed=0
  shift
  local primitives=" $* "
  table=$(mktemp)
  entries=$(mktemp)
  trap 'rm -f "$table" "$entries"' RETURN
  blocking_table "$build" >"$table"
  # "directory<tab>file<tab>command" for each entry of the compile commands.
  awk '
    /"directory":/ { sub(/^[^:]*: *"/, ""); sub(/",?$/, ""); directory = $0 }
    /"command":/ { sub(/^[^:]*: *"/, ""); sub(/",?$/, ""); gsub(/\\"/, "\""); command = $0 }
    /"file":/ { sub(/^[^:]*: *"/, ""); sub(/",?$/, ""); print directory "\t" $0 "\t" command }
  ' "$build/compile_commands.json" | grep -F $'\t'"$TOP/src/" >"$entries" || true
  [[ -s $entries ]] || { echo "check_waits: $build has compiled nothing of src/" >&2; return 1; }

  # The headers of src/ outside the primitives, whose inline code the spin check reads where a file includes it.
  SPIN_HEADERS=$(cd "$TOP" && find src -name '*.h' | sort | while read -r header; do
    [[ $primitives == *" $header "* ]] || echo "$TOP/$header"
  done)
  export SPIN_HEADERS

  local directory file command relative object
  local -a words
  local jobs=() results
  results=$(mktemp -d)
  local count=0
  while IFS=$'\t' read -r directory file command; do
    relative=${file#"$TOP/"}
    [[ $primitives != *" $relative "* ]] || continue
    read -ra words <<<"$command"
    object=""
    for i in "${!words[@]}"; do [[ ${words[$i]} != -o ]] || object=${words[$((i + 1))]}; done
    [[ $object == /* ]] || object=$directory/$object
    count=$((count + 1))
    (
      cd "$directory"
      check_object "$table" "$relative" "$object" || true
      check_spins "$file" "${words[@]}" 2>&1 || true
    ) >"$results/$count" &
    jobs+=($!)
    if ((${#jobs[@]} >= $(nproc))); then
      wait "${jobs[0]}"
      jobs=("${jobs[@]:1}")
    fi
  done <"$entries"
  wait
  local report
  report=$(cat "$results"/* | sort -u)
  rm -rf "$results"
  if [[ -n $report ]]; then
    echo "$report"
    return 1
  fi
  echo "check_waits: the objects of $count files of src/ refer to no blocking call, and they hold no bare spin"
}

case ${1:-} in
  object) check_object "${@:2}" ;;
  spins) check_spins "${@:2}" ;;
  table) blocking_table "$2" ;;
  command) compile_command "${@:2}" ;;
  "" | -h | --help)
    sed -n '2,18p' "$0" >&2
    exit 2
    ;;
  *) check_build "$@" ;;
esac
