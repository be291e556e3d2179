// What runs several graphs one after another, each in a turn of its own, under a turn that ranks before theirs: a
// program, which the programs' registry keeps, a layer above. Between two of those graphs the runner holds only its own
// turn, so a write of bytes that any of them reads takes that turn too, lest it land between them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "graph/graph_hold.h"
#include "platform/lock_order.h"

namespace kivra {

class GraphRunners {
 public:
  // A runner, kept from being destroyed for as long as this lasts.
  class Held {
   public:
    virtual ~Held() = default;
    virtual Turn& turn() const = 0;
  };

  // Adds to `held` a hold of every runner that `held` lacks and that runs any of the graphs; answers how many it added.
  virtual size_t hold_runners(std::span<const GraphHold> graphs, std::vector<std::unique_ptr<Held>>& held) = 0;

  // Those of the process; null until the first of them is made.
  static GraphRunners* installed();
  static void install(GraphRunners& runners);

 protected:
  ~GraphRunners() = default;
};

}  // namespace kivra
