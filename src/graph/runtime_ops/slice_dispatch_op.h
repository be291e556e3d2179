// Stands in the run lists for an op whose work is cut into slices, once for each slice. Each of those entries calls the
// op with an execution word that says which slice, of how many, it is to do.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "ops_framework/op.h"

namespace kivra {

class SliceDispatchOp final : public MetaOpBase {
 public:
  static constexpr uint32_t kMaxSlices = 11;

  using SliceCounts = std::array<uint32_t, kListCount>;

  // Slices for each list. Throws deser_error for more than kMaxSlices in all.
  explicit SliceDispatchOp(const SliceCounts& counts);
  explicit SliceDispatchOp(uint32_t vector_slices) : SliceDispatchOp(SliceCounts{0, vector_slices, 0, 0}) {}

  void set_target(const Op& target) { target_ = &target; }
  const Op& target() const { return *target_; }
  uint32_t slice_count(ListType list) const { return counts_[static_cast<size_t>(list)]; }

  GraphStatus execute(GraphHandle& graph, OsS word) const override;
  // Hands out the list's slices in turn.
  CompiledOp compile_for_list(GraphHandle& graph, ListType list) const override;

 private:
  struct Slice {
    const SliceDispatchOp* owner;
    OsS word;
  };

  ListType leading_list() const;
  static GraphStatus run_slice(const void* slice, GraphHandle& graph, OsS word);

  const Op* target_ = nullptr;
  SliceCounts counts_;
  std::array<Slice, kMaxSlices> table_{};

  mutable std::array<std::atomic<uint32_t>, kListCount> taken_{};
  mutable CompiledOp compiled_target_{};
};

}  // namespace kivra
