// Ops that only bring tensors into a graph: constants, shapes, and the dummies that stand for tensors which other
// means fill. None has anything to run.
#include <array>

#include "ops_framework/op_info.h"
#include "ops_framework/op_registry.h"
#include "tensors/serial/tensor_record.h"

namespace kivra {
namespace {

template <typename Base, uint32_t kOutputs>
class TensorHolder : public Base {
 public:
  explicit TensorHolder(Deserz& reader) {
    for (const Tensor*& output : outputs_) output = deserialize_tensor(reader);
  }

  GraphStatus execute(GraphHandle&, OsS) const override { return GraphStatus::Ok; }
  CompiledOp compile(GraphHandle&) const override { return Executable::kNoOp; }
  OperandCounts num_inputs_outputs() const override { return {.outputs = kOutputs}; }

  const Tensor* get_input_output(uint32_t index, bool input) const override {
    return !input && index < kOutputs ? outputs_[index] : nullptr;
  }

 private:
  std::array<const Tensor*, kOutputs> outputs_{};
};

class ConstWrapperOp : public TensorHolder<Op, 1> {
 public:
  using TensorHolder::TensorHolder;

  bool is_const() const override { return true; }
  bool is_valid() const override { return true; }
};

class ShapeWrapperOp final : public ConstWrapperOp {
 public:
  using ConstWrapperOp::ConstWrapperOp;
};

template <uint32_t kOutputs>
class DummyOp final : public TensorHolder<MetaOpBase, kOutputs> {
 public:
  using TensorHolder<MetaOpBase, kOutputs>::TensorHolder;

  uint32_t flags() const override { return op_flags::kHidden; }
};

const bool kRegistered[] = {
    register_op_class<ConstWrapperOp>("Const"),   register_op_class<ShapeWrapperOp>("Shape"),
    register_runtime_op<DummyOp<1>>("@DummyOp1"), register_runtime_op<DummyOp<2>>("@DummyOp2"),
    register_runtime_op<DummyOp<3>>("@DummyOp3"),
};

}  // namespace
}  // namespace kivra
