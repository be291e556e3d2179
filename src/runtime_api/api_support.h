// What all the exported velkor_nn_ functions have in common.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "graph/env/env_hold.h"
#include "graph/graph_hold.h"
#include "platform/lock_order.h"
#include "platform/log.h"
#include "platform/strings.h"

struct VelkorNNGraph;

namespace kivra {

class Graph;

inline constexpr char kApiSource[] = "c_interface";
inline constexpr int32_t kApiFailure = -1;

// Each function has a line of its own for this message.
inline int32_t no_graph_specified(int line) {
  return KIVRA_FAIL(kApiFailure, kApiSource, line, "No graph specified.\n");
}

// Every exported function turns its handles into objects through these, which log why they answer null or false.
//
// The open environment behind a handle, held until the hold goes; empty for 0 and for a handle that is not open. A
// function that uses the environment keeps the hold for as long as it does, so that a close waits for it.
EnvHold open_env(uint64_t handle, int line = __builtin_LINE());
// For a function that has no use for an environment: true for 0 and for an open one.
bool no_env_or_open(uint64_t handle, int line = __builtin_LINE());
// For a function that passes the handle on to several others: an empty hold for 0, the hold of an open environment,
// and nothing for a handle that is not open.
std::optional<EnvHold> env_or_none(uint64_t handle, int line = __builtin_LINE());
// The live graph behind a handle, held until the hold goes, so that a delete waits for the function that uses it. A
// null handle is logged as no graph specified.
GraphHold live_graph(VelkorNNGraph* handle, int line = __builtin_LINE());
// The graph's turn, taken for the call that `what` names. A call from outside waits for it; one from inside an
// execution, or from a callback of a call that holds what ranks above a graph's turn, only tries, for the graph's
// holder may be waiting for what the caller holds. Empty, with a line that says why, where the call may not have it.
std::optional<std::unique_lock<Turn>> take_turn(Graph& graph, const char* what, int line = __builtin_LINE());
// The same for any turn: a program's, say, which `kind` and `id` name in the line.
std::optional<std::unique_lock<Turn>> take_turn(Turn& turn, const char* what, const char* kind, uint32_t id, int line);
// Refuses an execution of the graph where this thread holds what the execution would have to wait for, such as the
// VTCM of its own execution.
bool may_execute(const Graph& graph, int line = __builtin_LINE());

// False where the caller gave no room for an answer.
bool has_room(const void* answer, int line = __builtin_LINE());
// False where the caller gave a count of elements but no array that holds them.
bool has_array(const void* array, uint64_t count, int line = __builtin_LINE());

// A caller's array. Where there is none, it is empty whatever the count.
template <typename T>
std::span<T> span_of(T* first, size_t count) {
  return {first, first != nullptr ? count : 0};
}

// Copies as much of the text as fits with a terminating NUL. False if that was not all of it.
inline bool copy_text(const std::string& text, char* buffer, size_t size) {
  return vrek::localStrlcpy(buffer, text.c_str(), size) < size;
}

// Runs the body of an exported function, from which no exception may escape. `line` is that of its message.
template <typename Body>
int32_t guarded(Body body, int line = __builtin_LINE()) noexcept {
  try {
    return body();
  } catch (const std::exception& failure) {
    return KIVRA_FAIL(kApiFailure, kApiSource, line, "%s\n", failure.what());
  } catch (...) {
    return KIVRA_FAIL(kApiFailure, kApiSource, line, "unknown exception\n");
  }
}

}  // namespace kivra
