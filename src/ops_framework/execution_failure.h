// The way out of an op for a value that is wrong in this execution only.
//
// Indices, counts, boxes and positions that other ops compute change from one execution to the next. When one of them
// is out of range, the op fails the execution that it is part of, with a status, and the graph runs again next time.
// An op that can answer a status answers it. A walker, or a function deep inside an op, throws `ExecutionFailure`
// instead: the engine ends the execution with its status, exactly as though the op had returned it.
//
// Every other exception means that the graph itself is wrong (its constants, shapes or records), and leaves it
// unusable.
#pragma once

#include <stdexcept>

#include "platform/graph_status.h"

namespace kivra {

class ExecutionFailure : public std::runtime_error {
 public:
  // A failure must not read as success, so Ok becomes Failed.
  ExecutionFailure(GraphStatus status, const char* reason)
      : std::runtime_error(reason), status_(failed(status) ? status : GraphStatus::Failed) {}

  GraphStatus status() const { return status_; }

 private:
  GraphStatus status_;
};

[[noreturn]] inline void fail_execution(GraphStatus status, const char* reason) {
  throw ExecutionFailure(status, reason);
}

}  // namespace kivra
