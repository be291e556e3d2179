# Finds every blocking wait of the files it is given, which are those of the library outside the wait primitives' own,
# and prints each with its file, line and kind. The primitives (threads, pipes, semaphores, barriers, polls, condition
# variables, signals, the queues and the VTCM) rank each of their waits in the lock order; any other wait would be one
# that the checked builds cannot see. So a file outside them names no blocking call of the standard library, of POSIX
# or of the platform: no thread or join, condition variable, future or promise, latch, barrier or semaphore, atomic
# wait, sleep, spin, blocking read or poll.
#
# Comments and the text of string and character literals are left out, across lines.
#
#   awk -f cmake/check_waits.awk FILE...
BEGIN {
  word_start = "(^|[^A-Za-z0-9_])"
  word_end = "([^A-Za-z0-9_]|$)"
  free_call = "(^|[^A-Za-z0-9_.>:])"  # not a member, nor qualified by a namespace or class

  kinds = 0
  kind(word_start "std::(thread|jthread)" word_end, "a standard thread")
  kind(word_start "pthread_(create|join|timedjoin_np|tryjoin_np|cond_[a-z_]*|barrier_wait)" word_end,
       "a POSIX thread, join or condition")
  kind("condition_variable", "a standard condition variable")
  kind(word_start "std::(future|shared_future|promise|packaged_task|async)" word_end, "a future, promise or task")
  kind(word_start "std::(latch|barrier|counting_semaphore|binary_semaphore)" word_end, "a latch, barrier or semaphore")
  kind(word_start "sem_(wait|timedwait|clockwait)" word_end, "a POSIX semaphore")
  kind(word_start "atomic_(flag_)?wait(_explicit)?" word_end, "an atomic wait")
  kind(word_start "(sleep_for|sleep_until|usleep|nanosleep|clock_nanosleep|LIRPA_timer_sleep|dspTimerSleep|dspTimerSleepInt)" word_end,
       "a sleep")
  kind(free_call "sleep[ \t]*[(]", "a sleep")
  kind(word_start "(velkor_pause|nn_os_cpu_powernap|_mm_pause|__builtin_ia32_pause|sched_yield|this_thread::yield)" word_end,
       "a spin")
  kind(word_start "tuvro_(thread_create|thread_join|futex_wait|cond_wait|cond_timedwait|signal_wait|signal_wait_timed)" word_end,
       "a thread or wait of the platform")
  kind(word_start "(dspqueue_read|dspqueue_write)" word_end, "a blocking read or write of a queue")
  kind(word_start "compute_resource_acquire(_cached)?" word_end, "the platform's VTCM acquire")
  kind(word_start "dmpoll" word_end, "a poll of the DMA engine")
  kind("[^A-Za-z0-9_]::(read|readv|pread|poll|ppoll|select|pselect|recv|recvfrom|recvmsg|accept|waitpid)[ \t]*[(]",
       "a read or poll of POSIX")
  kind(free_call "(readv|pread|preadv|ppoll|pselect|epoll_wait|epoll_pwait|recvfrom|recvmsg|waitpid|sigwait|sigsuspend)[ \t]*[(]",
       "a read or poll of POSIX")
  kind(free_call "poll[ \t]*[(][^)]", "a read or poll of POSIX")
  kind("#[ \t]*include[ \t]*<(future|condition_variable|latch|barrier|semaphore|stop_token|threads[.]h|pthread[.]h|semaphore[.]h|unistd[.]h|poll[.]h|sys/poll[.]h|sys/select[.]h|sys/epoll[.]h|sys/socket[.]h|sys/wait[.]h|linux/futex[.]h)>",
       "the header of blocking calls")
}

function kind(pattern, name) {
  ++kinds
  kind_pattern[kinds] = pattern
  kind_name[kinds] = name
}

function report(name) {
  text = $0
  sub(/^[ \t]+/, "", text)
  printf "%s:%d: a blocking wait outside the ranked primitives, %s: %s\n", FILENAME, FNR, name, text
  found = 1
}

# The line without its comments and the text of its literals; a block comment may go on from the line before.
function code_of(line,    out, i, c, next_c, quote) {
  out = ""
  for (i = 1; i <= length(line); ++i) {
    c = substr(line, i, 1)
    next_c = substr(line, i + 1, 1)
    if (in_comment) {
      if (c == "*" && next_c == "/") {
        in_comment = 0
        ++i
        out = out " "
      }
      continue
    }
    if (c == "/" && next_c == "/") break
    if (c == "/" && next_c == "*") {
      in_comment = 1
      ++i
      continue
    }
    # A quote after a digit separates the digits of a number.
    if (c == "'" && substr(line, i - 1, 1) ~ /[0-9A-Fa-f]/ && i > 1) {
      out = out c
      continue
    }
    if (c == "\"" || c == "'") {
      quote = c
      out = out quote quote
      for (++i; i <= length(line) && substr(line, i, 1) != quote; ++i) {
        if (substr(line, i, 1) == "\\") ++i
      }
      continue
    }
    out = out c
  }
  return out
}

# Whether the call that opens at `start` (just past its parenthesis) has fewer than two arguments, as an atomic's wait
# has; a call that goes on past the line has more.
function at_most_one_argument(code, start,    depth, i, c) {
  depth = 1
  for (i = start; i <= length(code); ++i) {
    c = substr(code, i, 1)
    if (c == "(" || c == "[" || c == "{") ++depth
    if (c == ")" || c == "]" || c == "}") {
      if (--depth == 0) return 1
    }
    if (c == "," && depth == 1) return 0
  }
  return 0
}

# A loop whose body is empty, as `while (!ready) {}` is: it spins on a word that another thread changes. A loop that
# retries an exchange is no wait, nor is the end of a `do` loop.
function bare_spin(code,    rest, depth, i, c) {
  if (code !~ /(^|[^A-Za-z0-9_}])[ \t]*while[ \t]*[(]/ || code ~ /}[ \t]*while/ || code ~ /compare_exchange/) return 0
  rest = substr(code, match(code, /while[ \t]*[(]/) + RLENGTH)
  depth = 1
  for (i = 1; i <= length(rest) && depth > 0; ++i) {
    c = substr(rest, i, 1)
    if (c == "(") ++depth
    if (c == ")") --depth
  }
  if (depth > 0) return 0
  rest = substr(rest, i)
  # A body on the next line is looked at there.
  spin_pending = rest ~ /^[ \t]*$/
  return empty_body(rest)
}

function empty_body(code) { return code ~ /^[ \t]*(;|[{][ \t]*[}])/ }

FNR == 1 {
  in_comment = 0
  spin_pending = 0
}
{
  code = code_of($0)
  if (spin_pending && code !~ /^[ \t]*$/) {
    spin_pending = 0
    if (empty_body(code)) report("a bare spin")
  }
  # Naming a thread, or asking how many the hardware has, waits for nothing.
  gsub(/std::thread::(id|hardware_concurrency)/, "", code)
  gsub(/this_thread::get_id/, "", code)
  for (k = 1; k <= kinds; ++k) {
    if (code ~ kind_pattern[k]) {
      report(kind_name[k])
      next
    }
  }
  rest = code
  while (match(rest, /(\.|->)(wait|arrive_and_wait)[ \t]*[(]/)) {
    if (at_most_one_argument(rest, RSTART + RLENGTH)) {
      report("an atomic wait, or one that names nothing that it waits for")
      next
    }
    rest = substr(rest, RSTART + RLENGTH)
  }
  if (bare_spin(code)) report("a bare spin")
}

END { exit found }
