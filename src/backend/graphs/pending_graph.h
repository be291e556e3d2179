// A graph that is being made for a context. Unless it is kept, it goes again with all that it has acquired.
#pragma once

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

class PendingGraph {
 public:
  // The caller has entered the context. When the handles have run out, `call.graph` is null.
  PendingGraph(Bundle& bundle, DaxelContext& context, std::string_view name);
  PendingGraph(const PendingGraph&) = delete;
  PendingGraph& operator=(const PendingGraph&) = delete;
  ~PendingGraph();

  // Gives the graph the features of its device.
  Status initFeatures() const;
  // Hands the graph's collected options to the runtime. With a recorder, the runtime only notes what it is told.
  Status createCoreGraph(const char* recorderName = nullptr) const;
  // Lists the graph in its context.
  Vrek_GraphHandle_t keep();

  const GraphCall call;

 private:
  bool kept_ = false;
};

}  // namespace vrek::daxel
