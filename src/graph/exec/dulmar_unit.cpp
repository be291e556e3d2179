/*
 * Takes and gives back the matrix unit for the calling thread, and votes its power on and off.
 * Locking uses the context from the last assign(), so that comes first. An execution powers the
 * unit before locking it, and unlocks it before voting the power off.
 */
#include "graph/exec/dulmar_unit.h"

#include <utility>

#include "platform/log.h"
#include "platform/power.h"
#include "platform/units.h"
#include "sim/threads.h"

namespace kivra {

GraphStatus DulmarUnit::lock(int error_line, int info_line) const {
  if (!os_dulmar_lock(context_)) {
    return KIVRA_FAIL(GraphStatus::DulmarNotLocked, "graph", error_line, "failed to dulmar acquire, cannot execute\n");
  }
  KIVRA_INFO("graph", info_line, "Thread: %x (vxu %u): Successfully got Dulmar lock (context 0x%x).\n",
             tuvro_thread_get_id(), vxu_, context_);
  return GraphStatus::Ok;
}

// The two line numbers come in the opposite order to those of lock().
GraphStatus DulmarUnit::unlock(int info_line, int error_line) const {
  KIVRA_INFO("graph", info_line, "Thread: %x: Unlocking Dulmar (context 0x%x, vxu %u).\n", tuvro_thread_get_id(),
             context_, vxu_);
  if (os_dulmar_unlock(context_)) return GraphStatus::Ok;
  return KIVRA_FAIL(GraphStatus::DulmarNotUnlocked, "graph", error_line, "failed to dulmar release\n");
}

bool DulmarUnit::set_implicit_power_control(bool enabled) {
  KIVRA_INFO("graph", 4310, "Dulmar implicit power control: %d\n", enabled);
  return std::exchange(implicit_power_control_, enabled);
}

bool DulmarUnit::toggle_power(bool on) {
  // With implicit control off this still answers true, since the execution takes false for a power
  // failure.
  if (!implicit_power_control_) return true;
  if (on) {
    KIVRA_DEBUG("graph", 1611, "Turn on dulmar unit\n");
    return nn_os_dulmar_power_on(this) == 0;
  }
  KIVRA_DEBUG("graph", 1616, "Turn off dulmar unit\n");
  return nn_os_dulmar_power_off(this) == 0;
}

}  // namespace kivra
