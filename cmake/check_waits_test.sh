#!/usr/bin/env bash
# The wait check, fed one kind of blocking wait at a time, added to a copy of a file of the library: it names each at
# its line, and it passes the file as it stands, the ranked primitives' own calls, and waits that are only named in
# comments and literals.
#
#   bash cmake/check_waits_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

readonly BASE=src/graph/exec/op_delay.cpp
readonly CHECK=cmake/check_waits.awk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each case is a name, a bar, and the code that is appended to the copy ('\n' starts a new line).
readonly CAUGHT=(
  "a standard thread|void f() { std::thread worker([] {}); worker.join(); }"
  "a joining thread|void f() { std::jthread worker([] {}); }"
  "a standard thread's join, where its type is spelt out|std::vector<std::thread> workers;"
  "a POSIX join|void f(pthread_t thread) { pthread_join(thread, nullptr); }"
  "a POSIX thread|void f(pthread_t* thread) { pthread_create(thread, nullptr, run, nullptr); }"
  "a POSIX condition|void f() { pthread_cond_wait(&condition, &mutex); }"
  "a condition variable|std::condition_variable changed;"
  "a condition variable of any lock|std::condition_variable_any changed;"
  "a condition's wait|void f(std::unique_lock<std::mutex>& lock) { changed.wait(lock); }"
  "a future|std::future<int> result;"
  "a future from a promise|void f() { std::promise<int> promise; promise.get_future().get(); }"
  "a shared future|std::shared_future<void> ended;"
  "a packaged task|std::packaged_task<int()> task;"
  "an asynchronous call|void f() { auto result = std::async(std::launch::async, [] {}); }"
  "a latch|std::latch all_there(2);"
  "a latch's wait|void f() { all_there.wait(); }"
  "a barrier|std::barrier<> all_there(2);"
  "a barrier's arrival|void f() { all_there.arrive_and_wait(); }"
  "a counting semaphore|std::counting_semaphore<4> slots(4);"
  "a binary semaphore|std::binary_semaphore ready(0);"
  "a POSIX semaphore|void f(sem_t* sem) { sem_wait(sem); }"
  "a POSIX semaphore with a timeout|void f(sem_t* sem, const timespec* end) { sem_timedwait(sem, end); }"
  "an atomic wait|void f(std::atomic<bool>& ready) { ready.wait(false); }"
  "an atomic wait through a pointer|void f(std::atomic<int>* count) { count->wait(0); }"
  "a free atomic wait|void f(std::atomic<int>* count) { std::atomic_wait(count, 0); }"
  "a sleep|void f() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }"
  "a sleep until a time|void f(Clock::time_point end) { std::this_thread::sleep_until(end); }"
  "a poll made of sleep()|void f() {\n  while (!ready) sleep(1);\n}"
  "a poll made of usleep()|void f() { while (!ready) usleep(100); }"
  "a nanosleep|void f(const timespec* pause) { nanosleep(pause, nullptr); }"
  "a sleep of the platform|void f() { LIRPA_timer_sleep(100); }"
  "a sleep of the API layer|void f() { vrek::dspTimerSleep(100); }"
  "a spin of the platform|void f() { while (!ready) velkor_pause(); }"
  "a spin of the runtime|void f() { while (!ready) nn_os_cpu_powernap(); }"
  "a spin that yields|void f() { while (!ready) std::this_thread::yield(); }"
  "a bare spin|void f(const std::atomic<bool>& ready) { while (!ready.load()) {} }"
  "a bare spin to a semicolon|void f(const std::atomic<bool>& ready) {\n  while (!ready)\n    ;\n}"
  "a bare spin on one line|void f(const std::atomic<bool>& ready) { while (!ready); }"
  "a join of the platform|void f(tuvro_thread_t thread) { tuvro_thread_join(thread, nullptr); }"
  "a futex|void f(std::atomic<uint32_t>* word) { tuvro_futex_wait(word, 0); }"
  "a signal of the platform|void f(tuvro_signal_t* signal) { tuvro_signal_wait(signal, 1); }"
  "a timed signal of the platform|void f(tuvro_signal_t* s, uint32_t* got) { tuvro_signal_wait_timed(s, 1, got, 9); }"
  "a condition of the platform|void f(tuvro_cond_t* c, tuvro_mutex_t* m) { tuvro_cond_wait(c, m); }"
  "a queue's read|void f() { dspqueue_read(queue, &flags, 0, &count, nullptr, 8, &length, bytes, 0); }"
  "a queue's write|void f() { dspqueue_write(queue, 0, 0, nullptr, 8, bytes, 0); }"
  "the VTCM acquire of the platform|void f(uint32_t context) { compute_resource_acquire_cached(context, 0); }"
  "a poll of the DMA engine|void f() { while (dmpoll() != 0) {} }"
  "a read of a descriptor|void f(int fd, char* byte) { ::read(fd, byte, 1); }"
  "a poll of descriptors|void f(pollfd* fds) { poll(fds, 1, -1); }"
  "the header of POSIX reads and sleeps|#include <unistd.h>"
  "the header of polls|#include <poll.h>"
  "the header of futures|#include <future>"
  "the header of semaphores|#include <semaphore>"
  # What the old scanner lost its way after.
  "a one-line block with a Waiting, then a sleep|void f() {\n  { const lock_order::Waiting w(e); }\n  std::this_thread::sleep_for(1ms);\n}"
  "a block comment that names a Waiting|/* const lock_order::Waiting waiting(e); */\nvoid f() { std::this_thread::sleep_for(1ms); }"
  "a quote as a character, then a string|void f() {\n  const char q = '\"'; const char* s = \"x\";\n  usleep(1);\n}"
  "a brace inside a block comment|/* { */\nvoid f() { usleep(1); }"
  "a digit separator|constexpr int kPause = 10'000;\nvoid f() { usleep(kPause); }"
)

readonly PASSED=(
  "the ranked primitives|void f(Thread& t, Pipe<int>& p, RankedCondition& c, std::unique_lock<std::mutex>& l) {\n  t.join();\n  p.receive();\n  c.wait(l, kEntry, [] { return true; });\n  nn_barrier_wait(&barrier);\n  nn_sem_sub_fastpath(&sem, 1);\n  const Polling polling(kEntry);\n  while (!ready) polling.pause();\n}"
  "a ranked condition's wait over lines|void f() {\n  changed_.wait(\n      lock, kEntry, [] { return true; });\n}"
  "a signal taken|void f(vrek::DspSignal& s) { s.take(kEntry); }"
  "a thread's id and the hardware's threads|std::thread::id f() { return std::this_thread::get_id(); }\nsize_t g() { return std::thread::hardware_concurrency(); }"
  "the queue's calls that do not block|void f() { dspqueue_read_noblock(queue, &flags, 0, &count, nullptr, 8, &length, bytes); }"
  "waits in comments and strings|// std::this_thread::sleep_for(1ms);\nconst char* kText = \"usleep(1); velkor_pause();\";\n/* one\n   std::condition_variable c;\n*/"
  "an exchange retried|void f(std::atomic<int>& word) { int seen = word; while (!word.compare_exchange_weak(seen, seen + 1)) {} }"
  "the end of a do loop|void f() {\n  do {\n    step();\n  } while (more());\n}"
  "a member named like a read or a poll|void f() { reader.read(4); queue.poll(); read(table, 2); }"
)

passed=0
failed=0
fail() {
  echo "FAILED: $1" >&2
  failed=$((failed + 1))
}

copy_with() {
  local copy="$work/$1.cpp"
  cp "$BASE" "$copy"
  printf '%b\n' "$2" >>"$copy"
  echo "$copy"
}

if awk -f "$CHECK" "$BASE" >/dev/null; then passed=$((passed + 1)); else fail "the file as it stands"; fi

readonly first_added=$(($(wc -l <"$BASE") + 1))
number=0
for case in "${CAUGHT[@]}"; do
  name=${case%%|*}
  copy=$(copy_with "caught$((number++))" "${case#*|}")
  if report=$(awk -f "$CHECK" "$copy"); then
    fail "$name: not found"
  elif ! line=$(sed -n 's/^[^:]*:\([0-9]*\): .*/\1/p' <<<"$report" | head -1) || ((line < first_added)); then
    fail "$name: reported at the wrong line: $report"
  else
    passed=$((passed + 1))
  fi
done

for case in "${PASSED[@]}"; do
  name=${case%%|*}
  copy=$(copy_with "passed$((number++))" "${case#*|}")
  if report=$(awk -f "$CHECK" "$copy"); then passed=$((passed + 1)); else fail "$name: $report"; fi
done

echo "check_waits: $passed passed, $failed failed"
((failed == 0))
