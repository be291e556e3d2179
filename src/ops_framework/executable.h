// Whatever a run list can run. Compiling an executable gives the function and the argument that its run-list entry
// holds, so that running a graph is one indirect call for each entry.
#pragma once

#include <cstdint>

#include "ops_framework/graph_handle.h"
#include "platform/graph_status.h"

namespace kivra {

// The execution word, which tells an op that is split over several threads which slice of its work to do.
class OsS {
 public:
  constexpr OsS() = default;
  constexpr explicit OsS(uint32_t word) : word_(word) {}
  constexpr OsS(uint32_t slice_index, uint32_t slice_count, ListType list = ListType::Main)
      : word_(slice_index << kIndexShift | static_cast<uint32_t>(list) << kListShift | (slice_count & kCountMask)) {}

  constexpr uint32_t slice_count() const { return word_ & kCountMask; }
  constexpr uint32_t slice_index() const { return word_ >> kIndexShift; }
  constexpr ListType list() const { return static_cast<ListType>((word_ >> kListShift) % kListCount); }
  constexpr uint32_t word() const { return word_; }

 private:
  static constexpr uint32_t kListShift = 14;
  static constexpr uint32_t kIndexShift = 16;
  static constexpr uint32_t kCountMask = (1u << kListShift) - 1;

  uint32_t word_ = 1;  // The only slice.
};

// An exception may escape; the executors catch it and fail the execution.
using ExecuteFunction = GraphStatus (*)(const void* data, GraphHandle& graph, OsS slice);

struct CompiledOp {
  ExecuteFunction function = nullptr;
  const void* data = nullptr;

  GraphStatus operator()(GraphHandle& graph, OsS slice) const { return function(data, graph, slice); }
  bool operator==(const CompiledOp&) const = default;
};

class Executable {
 public:
  Executable() = default;
  Executable(const Executable&) = delete;
  Executable& operator=(const Executable&) = delete;

  virtual GraphStatus execute(GraphHandle& graph, OsS slice) const = 0;

  // By default, a call of `execute`. The operands' shapes and addresses are final by now, as are the constants.
  virtual CompiledOp compile(GraphHandle& graph) const;
  // One entry that will serve each of `slice_count` slices.
  virtual CompiledOp compile_sliced(GraphHandle& graph, uint32_t /*slice_count*/) const { return compile(graph); }
  // What the run lists ask for.
  virtual CompiledOp compile_for_list(GraphHandle& graph, ListType /*list*/) const { return compile(graph); }

  // Asked of those that marked themselves for recompilation: whether `compile` should run again.
  virtual bool check_constraint_for_recompile(GraphHandle& /*graph*/) const { return true; }

  // The code that identifies this executable in a trace; never null.
  virtual const void* execute_address() const;

  // Run lists drop the entries that compile to this function.
  static GraphStatus no_op_function(const void* data, GraphHandle& graph, OsS slice);
  static constexpr CompiledOp kNoOp = {no_op_function, nullptr};

 protected:
  // The crate destroys each object as its own class, and skips the classes that have nothing to destroy.
  ~Executable() = default;
};

}  // namespace kivra
