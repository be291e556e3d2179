// Reads op records into the run lists. Each record is preceded by a control word, whose attributes may wrap the op: to
// run it under a predicate, as one alternative of a switch, or in slices.
//
// A sequential load uses one reader for all records; a concurrent load one for each segment.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "graph/exec/run_lists.h"
#include "graph/load/persistent_state.h"
#include "graph/runtime_ops/switched_op.h"
#include "ops_framework/op_record.h"

namespace kivra {

// What all readers of a load share.
struct RunListContext {
  Graph& graph;
  const PersistentState& persistent_state;
  // A graph that predicts no crate size is of an older kind, whose control words mean nothing.
  bool has_attributes;
  std::atomic<uint32_t> exclusive_ops_seen = 0;
};

class RunListReader {
 public:
  using Room = std::array<std::span<RunListOp>, kListCount>;

  enum class Placement : uint8_t { Unplaced, Placed, PlacedUnlessConst };

  // Ops go into `room`, for each list from the front.
  RunListReader(RunListContext& context, Deserz& reader, const Room& room)
      : context_(context), reader_(reader), room_(room) {}

  // A bad record either throws or leaves an error with the reader.
  void read_record(Placement placement);
  // Throws if the records ended in the middle of a switched op.
  void finish() const;

  size_t placed(ListType list) const { return placed_[static_cast<size_t>(list)]; }

 private:
  struct Predicate {
    const uint8_t* address;
    bool sense;
  };

  struct Attributes {
    uint32_t slice_count = 0;
    std::optional<Predicate> predicate;
    SwitchedOp* switched = nullptr;
  };

  // A switched op that still lacks alternatives, with the record of its first.
  struct OpenSwitch {
    Attributes attributes;
    OpRecord record;
  };

  Attributes read_control_word();
  bool read_attributes(Attributes& attributes);
  bool read_predicate(uint32_t value, Attributes& attributes) const;
  void add_alternative(const Op& op);
  void place(const OpRecord& record, const Attributes& attributes);
  void place_sliced(RunListOp entry, ListType list, uint32_t slice_count);
  void place_exclusive(RunListOp entry, ListType list);
  void append(ListType list, const RunListOp& entry);

  RunListContext& context_;
  Deserz& reader_;
  Room room_;
  std::array<size_t, kListCount> placed_ = {};
  std::optional<OpenSwitch> open_switch_;
};

}  // namespace kivra
