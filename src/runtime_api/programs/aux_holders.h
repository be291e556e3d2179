// The auxiliary graphs of one blob, held together until they are used up: by their execution, or by their delete.
//
// A holder is no program. It has no id, no door of the programs finds it, and it finds no program, so that a load under
// an id, or a call on a program's handle, never reaches auxiliary graphs, and an auxiliary function never takes a
// program for their holder.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "graph/exported_handle.h"
#include "platform/lock_order.h"
#include "runtime_api/programs/program.h"

namespace kivra::gpe {

class AuxHolder : public VelkorNNGraph {
 public:
  explicit AuxHolder(std::vector<AuxGraph> graphs) : graphs_(std::move(graphs)) {}
  std::vector<AuxGraph>& graphs() { return graphs_; }

 private:
  std::vector<AuxGraph> graphs_;  // Whatever is left of them goes with the holder.
};

class AuxHolders {
 public:
  static AuxHolders& instance();

  // The handle that stands for the graphs.
  VelkorNNGraph* add(std::vector<AuxGraph> graphs);
  // The holder behind a handle, taken out for the caller alone, who uses it up; empty for a handle that names none, a
  // holder that another call took already among them.
  std::unique_ptr<AuxHolder> take(const VelkorNNGraph* handle);
  bool contains(const VelkorNNGraph* handle) const;
  size_t size() const;

 private:
  AuxHolders() = default;

  mutable RankedMutex mutex_{LockRank::kPrograms, "holders of auxiliary graphs"};
  std::map<const VelkorNNGraph*, std::unique_ptr<AuxHolder>> holders_;
};

}  // namespace kivra::gpe
