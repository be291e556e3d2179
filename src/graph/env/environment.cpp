/*
 * Maps handle numbers to environments in one process-wide registry, whose lock also guards each
 * environment's count of holds. `create` builds an environment that no handle reaches yet, `open`
 * hands it to the registry, `hold` turns a handle into a counted borrow, and `close` takes the
 * handle away, waits for the count to fall to zero and then destroys the environment. A thread
 * count is judged by `check_threads` before a bundle stores it. Thread counts and the core setting
 * are each published as one atomic word, so their setters share a mutex and their readers take
 * none.
 */
#include "graph/env/environment.h"

#include <velkor/velkor_nn.h>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

#include "platform/lock_order.h"
#include "platform/log.h"
#include "platform/os_settings.h"
#include "platform/units.h"
#include "platform/vtcm.h"

namespace kivra {
namespace {

constexpr const char* kSource = "env";

struct OpenEnvironments {
  RankedMutex mutex{LockRank::kEnvironments, "open environments"};
  RankedCondition let_go;  // a hold ended
  std::map<uint64_t, std::unique_ptr<VelkorNNEnv>> environments;
  // Raised before it is handed out: the first handle is 1, so 0 never names an environment, and
  // closing 1 does not make 1 available again.
  uint64_t last_handle = 0;
};

// Never destroyed, so that a handle that outlives the process's static objects is still only refused.
OpenEnvironments& open_environments() {
  static OpenEnvironments& environments = *new OpenEnvironments;
  return environments;
}

bool fits_hardware(UnitKind kind, uint32_t count) {
  const uint32_t most = hardware_threads(kind);
  if (count <= most) return true;

  // The messages print the count as signed, so a caller's -2 that arrived as 4294967294 is shown
  // as -2.
  const auto shown = static_cast<int32_t>(count);
  switch (kind) {
    case UnitKind::Sorvik:
      KIVRA_ERROR(kSource, 568, "Invalid number of Sorvik thread config: %d. Must be less or equal to %u.\n", shown,
                  most);
      break;
    case UnitKind::Dulmar:
      KIVRA_ERROR(kSource, 597, "Invalid number of Dulmar thread config: %d. Must be less or equal to %u\n", shown,
                  most);
      break;
    case UnitKind::Fennor:
      KIVRA_ERROR(kSource, 639, "Invalid number of Fennor thread config: %d. Must be less or equal to %u.\n", shown,
                  most);
      break;
  }
  return false;
}

// Hardware without matrix threads of its own lends the matrix list one of its vector threads.
bool borrows_a_vector_thread() { return hardware_threads(UnitKind::Dulmar) == 0; }

// Used only where matrix threads are borrowed. With 4 vector threads, 1 matrix beside 3 vector
// passes and 1 beside 4 is refused; 2 matrix threads are refused whatever the vector count.
bool fits_among_vector_threads(uint32_t matrix_threads, uint32_t vector_threads) {
  if (matrix_threads > 1) {
    return KIVRA_FAIL(false, kSource, 608, "Invalid number of Dulmar thread config: %d. Maximum of 1 is allowed.\n",
                      static_cast<int32_t>(matrix_threads));
  }
  if (has_threads_for({.sorvik = vector_threads, .dulmar = matrix_threads, .fennor = 0})) return true;
  return KIVRA_FAIL(
      false, kSource, 613,
      "Invalid number of Dulmar thread config: %u matrix, %u vector. Total threads must be less or equal to %u\n",
      matrix_threads, vector_threads, hardware_threads(UnitKind::Sorvik));
}

// Refuses nothing on hardware with matrix threads of its own. Elsewhere, with 4 vector threads and
// 1 matrix thread configured, 3 passes, while 4 fails and the message names 3 as the limit.
bool leaves_the_borrowed_thread(uint32_t vector_threads, uint32_t matrix_threads) {
  if (has_threads_for({.sorvik = vector_threads, .dulmar = matrix_threads, .fennor = 0})) return true;
  return KIVRA_FAIL(false, kSource, 568,
                    "Invalid number of Sorvik thread config: %d. Beside %u Dulmar thread on a Sorvik thread, must be "
                    "less or equal to %u.\n",
                    static_cast<int32_t>(vector_threads), matrix_threads,
                    hardware_threads(UnitKind::Sorvik) - matrix_threads);
}

}  // namespace

// Where matrix threads are borrowed, the hardware's own count of them is 0, so the default
// resolves to 0: a borrowed thread has to be asked for by number.
uint32_t resolved_threads(UnitKind kind, uint32_t count) {
  return count == VELKOR_NN_DEFAULT_THREADS ? hardware_threads(kind) : count;
}

// Answers true without looking at the counts when nothing is borrowed, so it does not replace the
// limit per kind that `fits_hardware` applies.
bool has_threads_for(const ThreadCounts& counts) {
  return !borrows_a_vector_thread() || counts.sorvik + counts.dulmar <= hardware_threads(UnitKind::Sorvik);
}

std::optional<uint32_t> check_threads(UnitKind kind, uint32_t count, const ThreadCounts& beside) {
  count = resolved_threads(kind, count);
  bool fits = false;
  // A borrowed matrix thread needs its own path, for `fits_hardware` would compare it with a
  // hardware count of 0 and refuse even 1.
  if (kind == UnitKind::Dulmar && borrows_a_vector_thread()) {
    fits = fits_among_vector_threads(count, beside.sorvik);
  } else {
    fits = fits_hardware(kind, count) && (kind != UnitKind::Sorvik || leaves_the_borrowed_thread(count, beside.dulmar));
  }
  return fits ? std::optional(count) : std::nullopt;
}

std::unique_ptr<VelkorNNEnv> VelkorNNEnv::create(bool launch_threads, uint16_t priority) {
  std::unique_ptr<VelkorNNEnv> env(new VelkorNNEnv);
  env->ordered_yield_ = nn_os_has_ordered_yield();
  env->bundles_.resize(nn_os_get_num_vxus());

  if (!launch_threads) {
    KIVRA_INFO(kSource, 379, "Not launching threads.\n");
    // Only context 0 gets a bundle here, and it has no threads. The other slots stay null although
    // `num_vxus` counts them, so `has_bundle` is the test for whether a context can be used.
    env->bundles_.at(0) = std::make_unique<WorkerThreadBundle>(0);
    return env;
  }
  for (uint32_t vxu = 0; vxu < env->num_vxus(); ++vxu) {
    env->bundles_[vxu] = std::make_unique<WorkerThreadBundle>(vxu);
    // Returning null destroys the half-built environment, and the destructors of its bundles end
    // the threads that did start.
    if (!env->bundles_[vxu]->launch(priority)) return nullptr;
  }
  return env;
}

uint64_t VelkorNNEnv::open(std::unique_ptr<VelkorNNEnv> env) {
  OpenEnvironments& open = open_environments();
  const std::lock_guard lock(open.mutex);
  const uint64_t handle = ++open.last_handle;
  open.environments.emplace(handle, std::move(env));
  return handle;
}

EnvHold VelkorNNEnv::hold(uint64_t handle) {
  OpenEnvironments& open = open_environments();
  const std::lock_guard lock(open.mutex);
  const auto found = open.environments.find(handle);
  if (found == open.environments.end()) return {};
  // Counted under the lock under which `close` looks the handle up: either `close` sees this hold
  // and waits for it, or this lookup no longer finds the handle.
  ++found->second->holds_;
  lock_order::acquired({LockRank::kEnvironmentHold, handle, found->second.get(), "hold of environment"});
  return EnvHold(found->second.get());
}

EnvHold::~EnvHold() {
  if (env_ == nullptr) return;
  lock_order::released(LockRank::kEnvironmentHold, env_);
  OpenEnvironments& open = open_environments();
  const std::lock_guard lock(open.mutex);
  // The environment must not be touched once the lock is released, since a waiting `close` may
  // destroy it right away. All waiters are woken because closes of different environments share
  // the condition, and a single wake-up could reach the wrong one.
  if (--env_->holds_ == 0) open.let_go.notify_all();
}

VelkorNNEnv::Closing VelkorNNEnv::close(uint64_t handle) {
  std::unique_ptr<VelkorNNEnv> closing;
  {
    OpenEnvironments& open = open_environments();
    std::unique_lock lock(open.mutex);
    const auto found = open.environments.find(handle);
    if (found == open.environments.end()) return Closing::NotOpen;
    VelkorNNEnv& env = *found->second;
    // Both refusals come before the handle is erased, so a close that is refused leaves the
    // environment open and usable. With no holds there is nothing to wait for, and the second test
    // is passed over.
    if (lock_order::held_here(LockRank::kEnvironmentHold, &env)) return Closing::HeldByCaller;
    if (env.holds_ != 0 && !lock_order::may_wait(LockRank::kEnvironmentHold, handle, &env, {&open.mutex})) {
      return Closing::Busy;
    }
    // Moving the pointer leaves the environment at its address, which existing holds still use.
    // Once the entry is gone no new hold can be made, so the count can only fall and the wait
    // below has an end.
    closing = std::move(found->second);
    open.environments.erase(found);
    const lock_order::Entry holds{LockRank::kEnvironmentHold, handle, closing.get(), "the holds of an environment"};
    open.let_go.wait(lock, holds, [&] { return closing->holds_ == 0; });
  }
  // Its worker threads are joined outside the lock, which the calls of other environments need.
  closing.reset();
  return Closing::Closed;
}

WorkerThreadBundle& VelkorNNEnv::bundle(uint32_t vxu) const {
  if (!has_bundle(vxu)) throw std::out_of_range("vector");
  return *bundles_[vxu];
}

bool VelkorNNEnv::set_mc_info(const MultiCoreInfo& info) {
  // The first comparison also refuses a core count of 0, since no id is below it.
  if (info.core_id >= info.num_cores || info.core_id >= platform_core_count()) {
    return KIVRA_FAIL(false, kSource, 2790, "Invalid core id %u of %u cores; the platform has %u\n", info.core_id,
                      info.num_cores, platform_core_count());
  }
  const std::lock_guard lock(settings_mutex_);
  // Stored before the release below, so that a reader who sees the new word also sees this extra
  // value or a later one. Core 2 of 4, enabled, packs to 4 in the upper half and 2 * 2 + 1 = 5 in
  // the lower.
  cores_extra_.store(info.extra, std::memory_order_relaxed);
  cores_.store(uint64_t{info.num_cores} << 32 | uint64_t{info.core_id} << 1 | (info.enabled ? 1 : 0),
               std::memory_order_release);
  os_set_mc_enabled(info.enabled);
  os_set_core_id(info.core_id);
  os_set_num_cores(info.num_cores);
  return true;
}

MultiCoreInfo VelkorNNEnv::mc_info() const {
  const uint64_t cores = cores_.load(std::memory_order_acquire);
  // The cast drops the upper half before the shift: a lower half of 5 gives enabled and core 2.
  return {.enabled = (cores & 1) != 0,
          .core_id = static_cast<uint32_t>(cores) >> 1,
          .num_cores = static_cast<uint32_t>(cores >> 32),
          .extra = cores_extra_.load(std::memory_order_relaxed)};
}

bool VelkorNNEnv::set_threads(UnitKind kind, uint32_t count, uint32_t vxu) {
  constexpr std::array kLineByKind = {1336, 1358, 1378};
  if (vxu >= num_vxus())
    return KIVRA_FAIL(false, kSource, kLineByKind[static_cast<size_t>(kind)], "Invalid VXU %u\n", vxu);

  WorkerThreadBundle& threads = bundle(vxu);
  // Covers the read, the check and the store. Otherwise, with 4 vector threads to share, one
  // setter could take all 4 while another borrowed one for the matrix list, each judged against
  // the old counts.
  const std::lock_guard lock(settings_mutex_);
  ThreadCounts counts = threads.configured();
  const std::optional<uint32_t> accepted = check_threads(kind, count, counts);
  if (!accepted) return false;
  count_of(counts, kind) = *accepted;
  threads.configure(counts);
  return true;
}

std::shared_ptr<VtcmReq> VelkorNNEnv::find_group_vtcm_req(int32_t group) const {
  const auto known = vtcm_groups_.find(group);
  return known == vtcm_groups_.end() ? nullptr : known->second.lock();
}

// A group keeps the first request made for it while that lives; groups whose graphs are all gone are dropped.
void VelkorNNEnv::add_group_vtcm_req(int32_t group, const std::shared_ptr<VtcmReq>& request) {
  // Needed before the insertion, because `emplace` leaves an existing key alone: an expired entry
  // of the same group would keep the new request out.
  std::erase_if(vtcm_groups_, [](const auto& entry) { return entry.second.expired(); });
  if (group >= 0) vtcm_groups_.emplace(group, request);
}

}  // namespace kivra
