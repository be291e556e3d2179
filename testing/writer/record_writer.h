// Writes the tensor and op records of one graph. Records refer back to earlier ones (classes, tensors, shapes,
// interfaces and block tables are numbered as they first appear), so they must be written in stream order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testing/writer/graph_plan.h"

namespace vrek::testing {

class RecordWriter {
 public:
  // What the records so far have brought into being.
  struct Totals {
    uint32_t tensors = 0;
    uint32_t shared_objects = 0;
    uint32_t linked_tables = 0;
    uint32_t crate_bytes = 0;  // As a host predicts them, for the objects of a 32-bit DSP.
  };

  RecordWriter(const GraphPlan& plan, bool compact, WordStream& out);

  void write_boundary_tensor(TensorId id);
  void write_unplaced_op(TensorId id);
  void write_op(const PlannedOp& op);

  const Totals& totals() const { return totals_; }
  const std::map<TensorId, uint32_t>& interface_numbers() const { return interface_numbers_; }
  const std::vector<std::string>& op_classes() const { return op_classes_; }
  const std::vector<std::string>& tensor_classes() const { return tensor_classes_; }

 private:
  using TableKey = std::pair<PoolId, Words>;

  void write_class(std::vector<std::string>& classes, const std::string& name, uint32_t flags);
  void write_control_words(const OpOptions& options);
  void write_op_header(const std::string& name, RunList list, uint64_t id, Checkpoints checkpoints);
  void write_tensor(TensorId id, bool anonymous = false);
  uint32_t write_shared_object(const std::string& kind, const Words& body, uint32_t crate_bytes);
  void write_block_reference(PoolId pool, uint32_t offset);
  void write_block_table(const PlannedTensor& tensor);
  void write_table_items(const PlannedTensor& tensor);
  void write_filler();

  const GraphPlan& plan_;
  const bool compact_;
  WordStream& out_;
  Totals totals_;
  std::vector<std::string> op_classes_;
  std::vector<std::string> tensor_classes_;
  std::vector<uint32_t> tensor_numbers_;
  std::map<std::pair<std::string, Words>, uint32_t> shared_objects_;
  std::map<TensorId, uint32_t> interface_numbers_;
  std::map<TableKey, int> table_users_;
  std::map<TableKey, uint32_t> table_links_;
};

}  // namespace vrek::testing
