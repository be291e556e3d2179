// A graph's use of the matrix unit, which comes with its VTCM. Whichever thread runs the matrix ops locks it: the
// matrix workers if the graph has a matrix list, and otherwise the thread that executes the graph.
#pragma once

#include <cstdint>

#include "platform/graph_status.h"

namespace kivra {

class DulmarUnit {
 public:
  // Set for each execution.
  void assign(uint32_t context, uint32_t vxu) {
    context_ = context;
    vxu_ = vxu;
  }
  uint32_t context() const { return context_; }

  // For the calling thread.
  GraphStatus lock() const { return lock(1727, 1730); }
  GraphStatus unlock() const { return unlock(1746, 1748); }
  // The same around an exclusive kernel, which takes the unit for itself.
  GraphStatus exclusive_lock() const { return lock(1737, 1740); }
  GraphStatus exclusive_unlock() const { return unlock(1756, 1758); }

  // Whether executions vote the unit's power on and off. Answers the old setting.
  bool set_implicit_power_control(bool enabled);
  bool toggle_power(bool on);

 private:
  GraphStatus lock(int error_line, int info_line) const;
  GraphStatus unlock(int info_line, int error_line) const;

  uint32_t context_ = 0;
  uint32_t vxu_ = 0;
  bool implicit_power_control_ = true;
};

}  // namespace kivra
