// An op is a node of a loaded graph: an executable with operands. A load builds it in the graph's crate, which also
// owns its output tensors.
//
// Ops that compute on tensors are not classes of their own but rows of a table: see op_variants.h. Derive from
// `MetaOpBase` for an op whose record is not a list of operands, and register it with `register_op_class`.
#pragma once

#include <cstdint>

#include "ops_framework/executable.h"
#include "ops_framework/op_flags.h"

namespace kivra {

class Tensor;

// What the serialized graph says about an op besides its operands.
struct OpExtraInfo {
  static constexpr int32_t kNoCheckpoint = -1;

  uint64_t id = 0;
  int32_t gate = kNoCheckpoint;  // The checkpoint that the op waits for.
  int32_t done = kNoCheckpoint;  // The checkpoint that it counts towards.
};

struct OperandCounts {
  uint32_t inputs = 0;
  uint32_t outputs = 0;

  bool operator==(const OperandCounts&) const = default;
};

class Op : public Executable {
 public:
  virtual OperandCounts num_inputs_outputs() const { return {}; }
  // Null where the op has no such operand.
  virtual const Tensor* get_input_output(uint32_t /*index*/, bool /*input*/) const { return nullptr; }

  // Bits of `op_flags`.
  virtual uint32_t flags() const { return 0; }
  // True of the ops that only hold a constant or a shape.
  virtual bool is_const() const { return false; }

  virtual const char* true_name() const { return "Error"; }
  // The mangled name of the op's class.
  virtual const char* true_func() const;
  virtual const char* description() const { return ""; }

  // Rewiring and placing operands. The host has done both before a graph gets here, so most ops refuse.
  virtual bool is_valid() const { return false; }
  virtual bool set_input(uint32_t /*index*/, const Tensor* /*tensor*/) { return false; }
  virtual bool swap_output(uint32_t /*index*/, Tensor*& /*tensor*/) { return false; }
  virtual GraphStatus allocate(GraphHandle& /*graph*/) { return GraphStatus::Ok; }

 protected:
  ~Op() = default;
};

// The base of the ops that keep a graph running and compute nothing: wrappers, spills and fills, synchronization.
class MetaOpBase : public Op {
 protected:
  ~MetaOpBase() = default;
};

}  // namespace kivra
