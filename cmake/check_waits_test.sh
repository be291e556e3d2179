#!/usr/bin/env bash
# The wait check, fed one way of waiting at a time: each case is compiled, as a file of src/ is, with the compile
# command of BUILD, and the check of its object or of its text must name it; the sound cases must pass both. Every
# function that the platform's headers mark as blocking is a case of its own, taken by its address.
#
#   bash cmake/check_waits_test.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
readonly TOP=$PWD
readonly BUILD=$1
readonly CHECK=cmake/check_waits.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every case starts with these, so that each needs only its own lines.
readonly PRELUDE='#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <threads.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <latch>
#include <mutex>
#include <semaphore>
#include <stop_token>
#include <thread>

#include "platform/dsp_sync.h"
#include "platform/lock_order.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "sim/clock.h"
#include "sim/compute_resource.h"
#include "sim/dspqueue.h"
#include "sim/sync.h"
#include "sim/threads.h"

extern std::atomic<bool> ready;
extern std::atomic<int> count;
extern std::mutex guard;
extern std::condition_variable changed;
'

# A name, a bar, and the code of the case ('\n' starts a line). The objects show these.
readonly REFERENCED=(
  "a standard thread's join|void f() { std::thread worker([] {}); worker.join(); }"
  "a joining thread|void f() { std::jthread worker([] {}); }"
  "a POSIX join|void f(pthread_t thread) { pthread_join(thread, nullptr); }"
  "a condition variable's wait|void f(std::unique_lock<std::mutex>& lock) { changed.wait(lock); }"
  "a condition variable's wait with a time-out|bool f(std::unique_lock<std::mutex>& l) {\n  return changed.wait_for(l, std::chrono::seconds(1)) == std::cv_status::timeout;\n}"
  "a condition variable of any lock|void f(std::condition_variable_any& c, std::unique_lock<std::mutex>& l) { c.wait(l); }"
  "a condition of a type declared elsewhere|struct Gate {\n  std::condition_variable opened;\n};\nvoid f(Gate& gate, std::unique_lock<std::mutex>& lock) { gate.opened.wait(lock); }"
  "a wait through using namespace std|using namespace std;\nvoid f(condition_variable& c, unique_lock<mutex>& l) { c.wait(l); }"
  "a sleep through a namespace alias|namespace later = std::this_thread;\nvoid f() { later::sleep_for(std::chrono::milliseconds(1)); }"
  "a sleep until a time|void f(std::chrono::steady_clock::time_point end) { std::this_thread::sleep_until(end); }"
  "a POSIX condition with a clock|void f(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t) {\n  pthread_cond_clockwait(c, m, CLOCK_MONOTONIC, t);\n}"
  "a future's value|int f(std::future<int>& result) { return result.get(); }"
  "a future from a promise|int f() {\n  std::promise<int> promise;\n  return promise.get_future().get();\n}"
  "the end of an asynchronous call|void f() { auto done = std::async(std::launch::async, [] {}); }"
  "a latch|void f(std::latch& all_there) { all_there.arrive_and_wait(); }"
  "a barrier|void f(std::barrier<>& all_there) { all_there.arrive_and_wait(); }"
  "a counting semaphore|void f(std::counting_semaphore<4>& slots) { slots.acquire(); }"
  "a binary semaphore with a time-out|bool f(std::binary_semaphore& s) { return s.try_acquire_for(std::chrono::seconds(1)); }"
  "a POSIX semaphore|void f(sem_t* s) { sem_wait(s); }"
  "a POSIX semaphore with a clock|void f(sem_t* s, const timespec* t) { sem_clockwait(s, CLOCK_MONOTONIC, t); }"
  "an atomic's wait|void f() { count.wait(0); }"
  "an atomic's wait with a memory order|void f() { count.wait(0, std::memory_order_acquire); }"
  "an atomic's wait over two lines|void f() {\n  count.wait(\n      0);\n}"
  "an atomic's wait through a member pointer|void f() {\n  const auto wait = &std::atomic<int>::wait;\n  (count.*wait)(0, std::memory_order_seq_cst);\n}"
  "a flag's wait with a memory order|void f(std::atomic_flag& flag) { flag.wait(false, std::memory_order_relaxed); }"
  "a free atomic wait|void f() { std::atomic_wait(&count, 0); }"
  "a stop callback's end|void f(std::stop_token token) { std::stop_callback callback(token, [] {}); }"
  "a sleep|void f() { sleep(1); }"
  "a sleep through a pointer|auto f() { return &usleep; }"
  "a nanosleep|void f(const timespec* t) { nanosleep(t, nullptr); }"
  "a nanosleep on a clock|void f(const timespec* t) { clock_nanosleep(CLOCK_MONOTONIC, 0, t, nullptr); }"
  "a pause for a signal|void f() { pause(); }"
  "a suspension for a signal|void f(const sigset_t* s) { sigsuspend(s); }"
  "a wait for a signal|void f(const sigset_t* s, siginfo_t* i) { sigwaitinfo(s, i); }"
  "a timed wait for a signal|void f(const sigset_t* s, const timespec* t) { sigtimedwait(s, nullptr, t); }"
  "a yield|void f() { while (!ready) std::this_thread::yield(); }"
  "a wait inside a lambda|std::function<void()> f() {\n  return [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };\n}"
  "a read of a descriptor|void f(int fd, char* byte) { ::read(fd, byte, 1); }"
  "a poll of descriptors|void f(pollfd* fds) { poll(fds, 1, -1); }"
  "a poll with a signal mask|void f(pollfd* fds, const timespec* t) { ppoll(fds, 1, t, nullptr); }"
  "a select|void f(timeval* t) { select(0, nullptr, nullptr, nullptr, t); }"
  "a select with a signal mask|void f(const timespec* t) { pselect(0, nullptr, nullptr, nullptr, t, nullptr); }"
  "an epoll wait|void f(int fd, epoll_event* e) { epoll_wait(fd, e, 1, -1); }"
  "a wait for a child|void f(pid_t child) { waitpid(child, nullptr, 0); }"
  "a wait for a child by id|void f(siginfo_t* info) { waitid(P_ALL, 0, info, WEXITED); }"
  "a shell|int f() { return std::system(\"true\"); }"
  "a shell's pipe|std::FILE* f() { return popen(\"true\", \"r\"); }"
  "a read of standard input by a stream|int f() {\n  int n = 0;\n  std::cin >> n;\n  return n;\n}"
  "a read of standard input by a line|char* f(char* line) { return std::fgets(line, 8, stdin); }"
  "a read of a line of a stream|char* f(char* line, std::FILE* pipe) { return std::fgets(line, 8, pipe); }"
  "a read of a line of any length|ssize_t f(char** line, size_t* size, std::FILE* pipe) { return getline(line, size, pipe); }"
  "a read of a block of a stream|size_t f(char* block, std::FILE* pipe) { return std::fread(block, 1, 8, pipe); }"
  "a read of a character of a stream|int f(std::FILE* pipe) { return std::getc(pipe); }"
  "a read of a format from a stream|int f(int* n, std::FILE* pipe) { return std::fscanf(pipe, \"%d\", n); }"
  "a read of a wide line of a stream|wchar_t* f(wchar_t* line, std::FILE* pipe) { return std::fgetws(line, 8, pipe); }"
  "a C11 thread's sleep|int f(const timespec* t) { return thrd_sleep(t, nullptr); }"
  "a C11 condition's wait|int f(cnd_t* c, mtx_t* m) { return cnd_wait(c, m); }"
  "a C11 condition's wait with a time-out|int f(cnd_t* c, mtx_t* m, const timespec* t) { return cnd_timedwait(c, m, t); }"
  "a C11 thread's join|int f(thrd_t thread) { return thrd_join(thread, nullptr); }"
  "a C11 mutex's lock|int f(mtx_t* m) { return mtx_lock(m); }"
  "a lock of a file|void f(int fd) { flock(fd, LOCK_EX); }"
  "a lock of a record that waits|void f(int fd, struct flock* l) { fcntl(fd, F_SETLKW, l); }"
  "a lock of a region of a file|void f(int fd) { lockf(fd, F_LOCK, 0); }"
  "a raw futex|void f(int* word) { syscall(SYS_futex, word, FUTEX_WAIT, 0, nullptr, nullptr, 0); }"
)

# These call nothing, and only the text shows them.
readonly SPINNING=(
  "a bare spin|void f() { while (!ready.load()) {} }"
  "a bare spin to a semicolon|void f() {\n  while (!ready)\n    ;\n}"
  "a spin as a for loop|void f() { for (; !ready;) {} }"
  "a spin as a do loop|void f() {\n  do {\n  } while (!ready);\n}"
  "a spin that continues|void f() { while (!ready) continue; }"
  "a spin with its brace on the next line|void f() {\n  while (!ready)\n  {\n  }\n}"
  "a spin on a load with a memory order over two lines|void f() {\n  while (!ready.load(\n      std::memory_order_acquire)) {\n  }\n}"
  "a spin whose body is a fence|void f() { while (!ready) std::atomic_thread_fence(std::memory_order_acquire); }"
  "a spin whose body is a pause|void f() { while (!ready) __builtin_ia32_pause(); }"
  "a spin whose body counts|int f() {\n  int turns = 0;\n  while (!ready) ++turns;\n  return turns;\n}"
  "a spin in a macro over lines|#define AWAIT(flag) \\\\\n  while (!(flag)) {  \\\\\n  }\nvoid f() { AWAIT(ready); }"
  "a spin by token pasting|#define JOIN(a, b) a##b\nvoid f() { JOIN(wh, ile)(!ready) {} }"
  "a spin after a raw string|const char* const kText = R\"(\")\";\nvoid f() { while (!ready) {} }"
  "a spin that breaks out|void f() {\n  for (;;) {\n    if (ready.load()) break;\n  }\n}"
  "a spin that returns|bool f() {\n  while (true)\n    if (ready.load(std::memory_order_acquire)) return true;\n}"
  "a do loop that breaks out|void f() {\n  do {\n    if (ready) {\n      break;\n    }\n  } while (true);\n}"
)

readonly SOUND=(
  "the ranked primitives|void f(kivra::RankedCondition& c, std::unique_lock<std::mutex>& l, kivra::Thread& t) {\n  c.wait(l, {kivra::LockRank::kLeaf, 0, &c, \"c\"}, [] { return ready.load(); });\n  t.join();\n  const kivra::Polling polling({kivra::LockRank::kLeaf, 0, &ready, \"ready\"});\n  while (!ready) polling.pause();\n  while (!ready) polling.nap();\n}"
  "a ranked wait for a while|bool f(kivra::RankedCondition& c, std::unique_lock<kivra::RankedMutex>& l) {\n  return c.wait_for(l, {kivra::LockRank::kLeaf, 0, &c, \"c\"}, std::chrono::seconds(1), [] { return ready.load(); });\n}"
  "a signal taken|int f(vrek::DspSignal& s) { return s.take({kivra::LockRank::kLeaf, 0, &s, \"s\"}); }"
  "a thread's id and the hardware's threads|std::thread::id f() { return std::this_thread::get_id(); }\nunsigned g() { return std::thread::hardware_concurrency(); }"
  "a queue's calls that do not block|int f(dspqueue_t q, uint8_t* m) {\n  uint32_t flags = 0, count = 0, length = 0;\n  return dspqueue_read_noblock(q, &flags, 0, &count, nullptr, 8, &length, m);\n}"
  "waits in comments and strings|// while (!ready) {}\nconst char* const kText = \"while (!ready) {} usleep(1);\";\n/* one\n   do {} while (!ready);\n*/"
  "an exchange retried|void f() {\n  int seen = count;\n  while (!count.compare_exchange_weak(seen, seen + 1)) {\n  }\n}"
  "the end of a do loop that works|void f(int* p) {\n  do {\n    ++*p;\n  } while (*p < 10);\n}"
  "a scan that moves its pointer|int f(const char* p) {\n  while (*p++ != 0) {\n  }\n  return *p;\n}"
  "a loop that assigns in its condition|int next();\nvoid f() {\n  int c = 0;\n  while ((c = next()) != 0) {\n  }\n}"
  "a scan that counts what it reads|int f(const int* a, int n) {\n  int i = 0;\n  while (i < n && a[i] == 0) ++i;\n  return i;\n}"
  "a counted loop|void f(int n) {\n  for (int i = 0; i < n; ++i) {\n  }\n}"
  "a scan that breaks out where it ends|int f(const int* a, int n) {\n  int i = 0;\n  for (;;) {\n    if (i == n || a[i] == 0) break;\n    ++i;\n  }\n  return i;\n}"
  "a loop that breaks out on what it calls|int next();\nvoid f() {\n  for (;;) {\n    if (next() == 0) break;\n  }\n}"
  "members named like waits, reads and polls|struct Reader {\n  int read(int n) const { return n; }\n  int poll() const { return 1; }\n  int wait(int n) const { return n; }\n};\nint f(const Reader& r) { return r.read(4) + r.poll() + r.wait(2); }"
)

# The blocking functions as the build compiles src/; the platform's, each taken by its address, are cases of their own.
bash "$CHECK" table "$BUILD" >"$work/table"
mapfile -t PLATFORM < <(awk -F'\t' '$2 ~ /platform/ { print $1 }' "$work/table")
((${#PLATFORM[@]} > 0)) || { echo "check_waits_test: no function of the platform's headers is marked" >&2; exit 1; }
for name in "${PLATFORM[@]}"; do
  REFERENCED_PLATFORM+=("the platform's $name|const void* f() { return reinterpret_cast<const void*>(&$name); }")
done

readonly first_added=$(($(printf '%s' "$PRELUDE" | wc -l) + 1))

# run_case KIND NUMBER CASE: prints nothing where the check answers as it should, and else why.
run_case() {
  local kind=$1 number=$2 name=${3%%|*} code=${3#*|}
  local source=$work/case$number.cpp object=$work/case$number.o report line
  { printf '%s' "$PRELUDE"; printf '%b\n' "$code"; } >"$source"
  local -a command
  mapfile -t command < <(bash "$CHECK" command "$BUILD" "$source" "$object")
  local directory=${command[0]}
  command=("${command[@]:1}" -Wno-unused -Wno-unused-parameter -Wno-unused-variable)
  if ! report=$(cd "$directory" && "${command[@]}" 2>&1); then
    echo "FAILED: $name: does not compile: $report"
    return
  fi
  local objects=0 spins=0
  report=$(bash "$CHECK" object "$work/table" "$name" "$object") || objects=1
  local found=$report
  report=$(cd "$directory" && bash "$TOP/$CHECK" spins "$source" "${command[@]}") || spins=1
  found+=$report
  case $kind in
    referenced) ((objects)) || echo "FAILED: $name: its object was passed" ;;
    spinning)
      if ((!spins)); then
        echo "FAILED: $name: its text was passed"
      elif ! line=$(sed -n 's/^[^:]*:\([0-9]*\): .*/\1/p' <<<"$report" | head -1) || ((line < first_added)); then
        echo "FAILED: $name: reported at the wrong line: $report"
      fi
      ;;
    sound) ((!objects && !spins)) || echo "FAILED: $name: $found" ;;
  esac
}

# A few cases at a time, as a build runs its jobs.
number=0
pids=()
start() {
  number=$((number + 1))
  run_case "$1" "$number" "$2" >"$work/result$number" &
  pids+=($!)
  if ((${#pids[@]} >= 6)); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
}
for case in "${REFERENCED[@]}" "${REFERENCED_PLATFORM[@]}"; do start referenced "$case"; done
for case in "${SPINNING[@]}"; do start spinning "$case"; done
for case in "${SOUND[@]}"; do start sound "$case"; done
wait

failures=$(cat "$work"/result*)
failed=$(grep -c '^FAILED' <<<"$failures" || true)
[[ -z $failures ]] || echo "$failures" >&2
echo "check_waits: $((number - failed)) passed, $failed failed"
((failed == 0))
