# Finds the library's blocking waits that do not go through the lock order's ranked waits, and prints each with its file
# and line. A wait is a call of one of the primitives below: a condition variable, a join, a sleep or pause that a poll
# is made of, a barrier, a semaphore taken, a futex or a future. It is ranked when it lies in a block, or inside a block,
# where a `lock_order::Waiting` was declared before it; a RankedCondition, a RankedMutex and a Turn make one themselves.
# Comments and the text of string literals are left out; braces count blocks.
#
#   awk -f cmake/check_waits.awk FILE...
function report(text) {
  printf "%s:%d: a blocking wait outside the lock order's ranked waits: %s\n", FILENAME, FNR, text
  found = 1
}
function ranked(    level) {
  for (level = depth; level >= 0; --level) if (level in waiting) return 1
  return 0
}
FNR == 1 { depth = 0; split("", waiting) }
{
  line = $0
  gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
  gsub(/'([^'\\]|\\.)*'/, "''", line)
  sub(/\/\/.*/, "", line)
  if (line ~ /(^|[^A-Za-z_])Waiting [a-z_]+[({]/) waiting[depth] = 1
  if (line ~ /condition_variable|\.join\(\)|->join\(\)|_thread_join\(|dspTimerSleep|LIRPA_timer_sleep|sleep_for|sleep_until|usleep|nanosleep|velkor_pause\(|nn_os_cpu_powernap\(|this_thread::yield|futex_wait|_cond_wait|_signal_wait|sem_wait|pthread_cond|nn_barrier_wait\(|nn_sem_sub_(fast|slow)path\(|std::future|std::async/ &&
      !ranked()) {
    text = $0
    sub(/^[ \t]+/, "", text)
    report(text)
  }
  opened = gsub(/{/, "{", line)
  closed = gsub(/}/, "}", line)
  depth += opened - closed
  for (level in waiting) if (level + 0 > depth) delete waiting[level]
}
END { exit found }
