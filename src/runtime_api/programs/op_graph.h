// The ops of a program that is being built op by op, kept for a partitioner to divide into subgraphs.
#pragma once

#include <velkor/velkor_nn.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "platform/graph_status.h"

namespace kivra::gpe {

struct OpRecord {
  std::string name = {};
  bool is_constant = false;
  bool is_boundary = false;
  std::vector<velkor_nn_input_def> inputs = {};
  std::vector<velkor_nn_output_def> outputs = {};
  std::vector<uint32_t> consumers = {};  // In the order in which they were added.
  std::vector<uint8_t> data = {};
};

class OpGraph {
 public:
  // A consumer may come before its source.
  void add_node(uint32_t id, std::string name, std::span<const velkor_nn_input_def> inputs,
                std::span<const velkor_nn_output_def> outputs);
  // Without data, the constant is a shape.
  void add_const_node(uint32_t id, velkor_nn_output_def output, vrek::Bytes data);

  // Adds a copy of a constant that holds axes, for tensors that have gained `backfill` leading dimensions.
  GraphStatus fixup_axis_const_node(uint32_t old_id, uint32_t new_id, uint32_t backfill);
  GraphStatus fixup_node_shape(velkor_nn_input_def output, const uint32_t* new_shape, uint32_t rank);

  const std::map<uint32_t, OpRecord>& records() const { return records_; }

 private:
  std::map<uint32_t, OpRecord> records_;
};

// The tensor ids in the text of the option const_tracking_config: hexadecimal numbers between commas.
std::vector<uint64_t> parse_const_tracking_config(const std::string& config);

}  // namespace kivra::gpe
