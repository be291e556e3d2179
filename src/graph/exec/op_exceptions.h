// The one place where an exception that escapes an op ends, on the executing thread and on workers alike. An
// `ExecutionFailure` answers its own status, as a returned one would; any other exception answers Exception and sets
// `thrown`, which the executor takes to mean that the graph is unusable. An op that returns Exception only fails that
// execution, as any other status does.
#pragma once

#include <atomic>
#include <exception>

#include "ops_framework/exclusive_state.h"
#include "ops_framework/executable.h"
#include "ops_framework/execution_failure.h"
#include "platform/graph_status.h"
#include "platform/log.h"

namespace kivra {

inline GraphStatus report_execution_failure(const ExecutionFailure& failure) {
  return KIVRA_FAIL(failure.status(), "graph", __LINE__, "Execution failed with %d: %s\n", to_result(failure.status()),
                    failure.what());
}

// Runs an entry of a list. Its `ExecutionFailure` is its status, with which it is traced and counted like any other.
inline GraphStatus run_entry(const CompiledOp& call, GraphHandle& graph, OsS slice) {
  try {
    return call(graph, slice);
  } catch (const ExecutionFailure& failure) {
    return report_execution_failure(failure);
  }
}

template <typename Work>
GraphStatus catching_exceptions(std::atomic<bool>& thrown, Work work) {
  const auto report = [&thrown](const char* what) {
    thrown.store(true, std::memory_order_relaxed);
    return KIVRA_FAIL(GraphStatus::Exception, "graph", 1704, "Exception during execution with %s\n", what);
  };
  try {
    return work();
  } catch (const ExclusiveWaitCancelled&) {
    return GraphStatus::Ok;  // The stop word says why.
  } catch (const ExecutionFailure& failure) {
    return report_execution_failure(failure);
  } catch (const std::exception& error) {
    return report(error.what());
  } catch (...) {
    return report("an unknown exception");
  }
}

}  // namespace kivra
