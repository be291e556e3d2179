# Finds the bare spins of a translation unit: loops that wait for another thread without a call that the objects
# would show, such as `while (!ready.load()) {}`. The check of the objects sees every blocking call; a loop that only
# reads a word, fences or counts until the word changes calls nothing, and only the text shows it.
#
# It reads the preprocessor's output, so that macros are expanded and comments gone, and looks only at the lines that
# come from the files listed, one absolute path a line, in `scan`. Each spin is printed as FILE:LINE and the line.
#
#   g++ ... -E FILE.cpp | awk -v scan=LIST -v root=TOP -f cmake/check_spins.awk
#
# A loop spins when its condition only reads (no assignment, increment or call other than an atomic's load or test)
# and its body, and a for loop's step, change nothing that the condition reads: each of their statements is empty,
# `continue`, a fence or a pause, or one that calls nothing and writes none of the condition's names, a counter say.
# A way out of the body, `if (COND) break;` or `if (COND) return ...;` whose COND and value only read, is a condition
# of the loop too, so that `for (;;) { if (ready.load()) break; }` spins as `while (!ready.load()) {}` does.
BEGIN {
  while ((getline path < scan) > 0) scanned[path] = 1
  close(scan)
  split("if else while for do switch case default return break goto throw co_await co_yield co_return new delete",
        words, " ")
  for (w in words) work_word[words[w]] = 1
  split("load test atomic_load atomic_load_explicit atomic_flag_test atomic_flag_test_explicit __atomic_load_n " \
        "__atomic_load sizeof alignof static_cast const_cast reinterpret_cast bool", words, " ")
  for (w in words) pure_call[words[w]] = 1
  split("atomic_thread_fence atomic_signal_fence __atomic_thread_fence __atomic_signal_fence __sync_synchronize " \
        "_mm_pause __builtin_ia32_pause _mm_mfence _mm_lfence _mm_sfence asm __asm __asm__ volatile __volatile__",
        words, " ")
  for (w in words) idle_call[words[w]] = 1
  count = 0
  in_raw = 0
  spin_count = 0
}

# A line marker: the lines after it are those of FILE from LINE on.
/^# [0-9]+ "/ {
  line = $2 - 1
  file = $3
  gsub(/"/, "", file)
  keep = file in scanned
  next
}
/^#/ { ++line; next }  # a pragma

{
  ++line
  if (!keep && !in_raw) next
  text[file ":" line] = $0
  lex($0)
}

function push(token) {
  ++count
  tok[count] = token
  where[count] = file ":" line
}

# Splits a line into tokens; a literal is one token, and a raw string may go on over lines.
function lex(s,    i, n, c, j, m, quote, word) {
  n = length(s)
  i = 1
  if (in_raw) {
    j = index(s, raw_end)
    if (j == 0) return
    in_raw = 0
    i = j + length(raw_end)
  }
  while (i <= n) {
    c = substr(s, i, 1)
    if (c ~ /[ \t\r]/) { ++i; continue }
    if (c ~ /[A-Za-z_]/) {
      match(substr(s, i), /^[A-Za-z_0-9]+/)
      word = substr(s, i, RLENGTH)
      i += RLENGTH
      if (substr(s, i, 1) == "\"" && word ~ /^(u8|u|U|L)?R$/) {
        match(substr(s, i + 1), /^[^(]*/)
        raw_end = ")" substr(s, i + 1, RLENGTH) "\""
        i += RLENGTH + 2
        push("\"\"")
        j = index(substr(s, i), raw_end)
        if (j == 0) { in_raw = 1; return }
        i += j - 1 + length(raw_end)
        continue
      }
      if (substr(s, i, 1) ~ /["']/ && word ~ /^(u8|u|U|L)$/) continue  # the prefix of a literal
      push(word)
      continue
    }
    if (c ~ /[0-9]/ || (c == "." && substr(s, i + 1, 1) ~ /[0-9]/)) {
      match(substr(s, i), /^[0-9.]([0-9A-Za-z_.']|[eEpP][+-])*/)
      push("0")
      i += RLENGTH
      continue
    }
    if (c == "\"" || c == "'") {
      quote = c
      for (++i; i <= n && substr(s, i, 1) != quote; ++i) {
        if (substr(s, i, 1) == "\\") ++i
      }
      ++i
      push(quote quote)
      continue
    }
    m = substr(s, i, 3)
    if (m == "<<=" || m == ">>=" || m == "..." || m == "->*") { push(m); i += 3; continue }
    m = substr(s, i, 2)
    if (m ~ /^(::|->|\+\+|--|==|!=|<=|>=|&&|\|\||\+=|-=|\*=|\/=|%=|&=|\|=|\^=|<<|>>|\.\*)$/) {
      push(m)
      i += 2
      continue
    }
    push(c)
    ++i
  }
}

function is_name(t) { return t ~ /^[A-Za-z_][A-Za-z_0-9]*$/ }
function assigns(t) { return t ~ /^([-+*\/%&|^]|<<|>>)?=$/ }

# The index of the token that closes the bracket at `at`.
function closing(at,    open, shut, depth, i) {
  open = tok[at]
  shut = open == "(" ? ")" : open == "[" ? "]" : "}"
  depth = 0
  for (i = at; i <= count; ++i) {
    if (tok[i] == open) ++depth
    else if (tok[i] == shut && --depth == 0) return i
  }
  return count
}

# The last token of the statement that starts at `at`.
function statement_end(at,    i, depth) {
  if (tok[at] == "{") return closing(at)
  depth = 0
  for (i = at; i <= count; ++i) {
    if (tok[i] ~ /^[([{]$/) ++depth
    else if (tok[i] ~ /^[)\]}]$/) --depth
    else if (tok[i] == ";" && depth <= 0) return i
  }
  return count
}

# Whether the tokens from..to only read: no assignment, increment, or call but the loads and tests of atomics.
function only_reads(from, to,    i) {
  for (i = from; i <= to; ++i) {
    if (assigns(tok[i]) || tok[i] == "++" || tok[i] == "--" || (tok[i] in work_word)) return 0
    if (tok[i] == "(" && i > from && is_name(tok[i - 1]) && !(tok[i - 1] in pure_call)) return 0
  }
  return 1
}

# Whether the statement from..to leaves the condition's names alone: it is empty, `continue`, a fence or a pause, or
# calls nothing and, where it writes, names none of them.
function idle_statement(from, to,    i, t, writes, reads) {
  if (from > to || (from == to && tok[from] == "continue")) return 1
  writes = reads = 0
  for (i = from; i <= to; ++i) {
    t = tok[i]
    if (t in work_word) return 0
    if (t == "(" && i > from && is_name(tok[i - 1]) && !(tok[i - 1] in idle_call) && !(tok[i - 1] in pure_call)) {
      return 0
    }
    if (assigns(t) || t == "++" || t == "--") writes = 1
    if (is_name(t) && (t in read_name)) reads = 1
  }
  return !(writes && reads)
}

# Whether every statement of from..to, braces taken away, is idle. The ways out that exits() found are skipped.
function idle_body(from, to,    i, start) {
  start = from
  for (i = from; i <= to + 1; ++i) {
    if (i in exit_end) {
      if (!idle_statement(start, i - 1)) return 0
      start = i = exit_end[i]
      ++start
      continue
    }
    if (i <= to && tok[i] != ";" && tok[i] != "{" && tok[i] != "}") continue
    if (!idle_statement(start, i - 1)) return 0
    start = i + 1
  }
  return 1
}

# The end of the way out of the loop that starts at `at`: `if (COND) break;` or `if (COND) return ...;`, braced or
# not, with no else; 0 where there is none.
function exit_at(at,    cond_end, from, to) {
  if (tok[at] != "if" || tok[at + 1] != "(") return 0
  cond_end = closing(at + 1)
  from = cond_end + 1
  to = statement_end(from)
  if (tok[from] == "{") {
    ++from
    if (tok[to - 1] != ";" || statement_end(from) != to - 1) return 0
  }
  if (tok[from] != "break" && tok[from] != "return") return 0
  if (tok[to + 1] == "else") return 0
  return to
}

# Finds the body's ways out of the loop that only read, and takes what they read as the condition's. 0 where a way
# out works, for then the loop is no spin.
function exits(from, to,    i, j, end, cond_end, braced) {
  for (i = from; i <= to; ++i) {
    end = exit_at(i)
    if (!end) continue
    cond_end = closing(i + 1)
    braced = tok[cond_end + 1] == "{"
    if (!only_reads(i + 2, cond_end - 1) || !only_reads(cond_end + 2 + braced, end - 1 - braced)) return 0
    for (j = i + 2; j < cond_end; ++j) {
      if (is_name(tok[j])) read_name[tok[j]] = 1
    }
    exit_end[i] = end
    i = end
  }
  return 1
}

function names_of(from, to,    i) {
  delete read_name
  for (i = from; i <= to; ++i) {
    if (is_name(tok[i])) read_name[tok[i]] = 1
  }
}

function spins(cond_from, cond_to, body_from, body_to, step_from, step_to) {
  if (!only_reads(cond_from, cond_to)) return 0
  names_of(cond_from, cond_to)
  delete exit_end
  if (!exits(body_from, body_to)) return 0
  return idle_body(body_from, body_to) && idle_body(step_from, step_to)
}

function report(at) {
  if (!(where[at] in found)) ++spin_count
  found[where[at]] = 1
}

END {
  for (i = 1; i <= count; ++i) {
    if (tok[i] == "do") {
      body_end = statement_end(i + 1)
      if (tok[body_end + 1] != "while" || tok[body_end + 2] != "(") continue
      cond_end = closing(body_end + 2)
      ends_do[body_end + 1] = 1
      if (spins(body_end + 3, cond_end - 1, i + 1, body_end, 1, 0)) report(i)
    } else if (tok[i] == "while" && !(i in ends_do) && tok[i + 1] == "(") {
      cond_end = closing(i + 1)
      if (spins(i + 2, cond_end - 1, cond_end + 1, statement_end(cond_end + 1), 1, 0)) report(i)
    } else if (tok[i] == "for" && tok[i + 1] == "(") {
      header_end = closing(i + 1)
      first = second = 0
      depth = 0
      for (j = i + 2; j < header_end; ++j) {
        if (tok[j] ~ /^[([{]$/) ++depth
        else if (tok[j] ~ /^[)\]}]$/) --depth
        else if (tok[j] == ";" && depth == 0) {
          if (!first) first = j
          else if (!second) second = j
        }
      }
      if (!second) continue  # a loop over a range
      if (spins(first + 1, second - 1, header_end + 1, statement_end(header_end + 1), second + 1, header_end - 1)) {
        report(i)
      }
    }
  }
  for (at in found) {
    place = at
    if (root != "" && index(place, root "/") == 1) place = substr(place, length(root) + 2)
    line_text = text[at]
    sub(/^[ \t]+/, "", line_text)
    printf "%s: a bare spin, which no ranked wait sees: %s\n", place, line_text
  }
  exit spin_count > 0
}
