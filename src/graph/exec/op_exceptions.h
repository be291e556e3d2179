// The one place where an exception that escapes an op ends, on the executing thread and on workers alike. An
// `ExecutionFailure` answers its own status, as a returned one would; any other exception answers Exception, which the
// executor takes to mean that the graph is unusable.
#pragma once

#include <exception>

#include "ops_framework/exclusive_state.h"
#include "ops_framework/execution_failure.h"
#include "platform/graph_status.h"
#include "platform/log.h"

namespace kivra {

template <typename Work>
GraphStatus catching_exceptions(Work work) {
  const auto report = [](const char* what) {
    return KIVRA_FAIL(GraphStatus::Exception, "graph", 1704, "Exception during execution with %s\n", what);
  };
  try {
    return work();
  } catch (const ExclusiveWaitCancelled&) {
    return GraphStatus::Ok;  // The stop word says why.
  } catch (const ExecutionFailure& failure) {
    return KIVRA_FAIL(failure.status(), "graph", __LINE__, "Execution failed with %d: %s\n",
                      to_result(failure.status()), failure.what());
  } catch (const std::exception& error) {
    return report(error.what());
  } catch (...) {
    return report("an unknown exception");
  }
}

}  // namespace kivra
