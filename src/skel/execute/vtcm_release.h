// What becomes of a graph's VTCM after an execution. Usually it is given back at once. A graph that was configured
// to keep it does so until another client asks for it, or until a graph that matters as much follows it on its road.
//
// All of these take the graph's lock, and pass over a graph that has been freed.
#pragma once

#include "skel/execute/graph_execute.h"

namespace vrek::daxel::skel {

bool releaseCachedVtcm(LoadedGraph& graph);

// For a result that has a graph. A failure is logged with `where`: " in " and a name, or nothing.
bool settleVtcm(const ExecuteResult& result, const char* where);

// Remembers which graph last kept its VTCM on one road of one priority.
class VtcmHandover {
 public:
  // Before `next` runs, since it cannot while another graph holds the VTCM. A failure is only logged.
  void makeWayFor(const GraphPtr& next, const char* trigger);
  void noteExecution(const ExecuteResult& result);

 private:
  struct Keeper {
    std::weak_ptr<LoadedGraph> graph;
    uint32_t priority = VREK_PRIORITY_DEFAULT;
  };

  Guarded<Keeper> last_;
};

}  // namespace vrek::daxel::skel
