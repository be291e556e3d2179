// A graph's ops as the host is told of them: the trace of the last execution that ended, and the static information on
// each op.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstddef>
#include <span>
#include <vector>

namespace kivra {

class Executor;

// Enough events for `optrace_get`. Before the first execution, enough for any.
size_t optrace_size(const Executor& executor);

// Writes the start event, the entries that ran, list by list, and the end event. Entries that do not fit are left out.
// Answers the number of events, which is 0 if there is no room even for the first and the last.
size_t optrace_get(const Executor& executor, std::span<traceevent> events);
// The same events, all of them, appended to `events`: the trace is read once, and sized by that reading.
void optrace_take(const Executor& executor, std::vector<traceevent>& events);

size_t get_num_opinfos(const Executor& executor);
void get_opinfo_data(const Executor& executor, std::span<opinfo> infos);

}  // namespace kivra
