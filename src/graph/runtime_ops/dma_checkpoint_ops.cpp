// "@DmaCheckpointSet" notes the id of the latest copy in a numbered slot, and "@DmaCheckpointWait" waits for the copy
// that a slot names. The record of each is the number of the slot.

#include "graph/exec/executor.h"
#include "ops_framework/op_info.h"

namespace kivra {
namespace {

class DmaCheckpointOp : public MetaOpBase {
 public:
  explicit DmaCheckpointOp(Deserz& reader) : slot_number_(reader.read_u32()) {}

  CompiledOp compile(GraphHandle& graph) const override {
    slot_ = &Executor::of(graph).dma_checkpoint(slot_number_);
    return MetaOpBase::compile(graph);
  }

 protected:
  ~DmaCheckpointOp() = default;
  dma_id_t& slot() const { return *slot_; }

 private:
  uint32_t slot_number_;
  mutable dma_id_t* slot_ = nullptr;
};

class DmaCheckpointSet final : public DmaCheckpointOp {
 public:
  using DmaCheckpointOp::DmaCheckpointOp;

  GraphStatus execute(GraphHandle& graph, OsS) const override {
    slot() = graph.dma().last_id();
    return GraphStatus::Ok;
  }

  const char* description() const override {
    return "Records a previous DMA operation's completion tag in a table, so that DmaCheckpointWait can wait for it. "
           "Some Ops, such as SpillOp and FillOp, can record their own tag, and don't need this.";
  }
};

class DmaCheckpointWait final : public DmaCheckpointOp {
 public:
  using DmaCheckpointOp::DmaCheckpointOp;

  GraphStatus execute(GraphHandle& graph, OsS) const override {
    graph.dma().wait_for(slot());
    return GraphStatus::Ok;
  }

  const char* description() const override {
    return "Waits for a previously started DMA to complete before proceeding";
  }
};

const bool kRegistered = register_runtime_op<DmaCheckpointSet>("@DmaCheckpointSet") &&
                         register_runtime_op<DmaCheckpointWait>("@DmaCheckpointWait");

}  // namespace
}  // namespace kivra
