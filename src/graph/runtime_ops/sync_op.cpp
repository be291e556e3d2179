// "@SyncOp" does nothing but hold a place in a run list, where it waits at its gate and releases its done checkpoint.

#include "ops_framework/op.h"
#include "ops_framework/op_info.h"
#include "platform/log.h"

namespace kivra {
namespace {

class SyncOp final : public MetaOpBase {
 public:
  static constexpr uint32_t kFlags = 0x20000;

  explicit SyncOp(Deserz&) {}

  GraphStatus execute(GraphHandle&, OsS) const override {
    return KIVRA_FAIL(GraphStatus::Failed, "sync_op", 44, "SyncOp::execute function is not supported\n");
  }

  // Not `no_op_function`, which would take the entry out of the list.
  CompiledOp compile(GraphHandle&) const override {
    return {[](const void*, GraphHandle&, OsS) { return GraphStatus::Ok; }, this};
  }

  uint32_t flags() const override { return kFlags; }
};

const bool kRegistered = register_runtime_op<SyncOp>("@SyncOp");

}  // namespace
}  // namespace kivra
