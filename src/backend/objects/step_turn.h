// Lets the calls on an object take one of its steps one at a time: a context's finalization, say, whose second call
// must find the graphs loaded, not the step gone and the graphs not there yet.
//
// A call that finds the step taken waits until it is given back, as a ranked wait for the call that has it, so that
// it then sees whole what that call did. It waits after the object's uses and its backend's running call, which every
// call on the object holds already, and before whatever the step takes. Where it may not wait, it is refused at once:
// inside the step itself (a callback of the load that it runs), or from inside an execution, whose op may hold what the
// step waits for.
#pragma once

#include <mutex>
#include <utility>

#include "backend/status.h"
#include "platform/api_log.h"
#include "platform/lock_order.h"

namespace vrek::daxel {

class StepTurn {
 public:
  explicit StepTurn(const char* name) : name_(name) {}
  StepTurn(const StepTurn&) = delete;

  class [[nodiscard]] Taken {
   public:
    Taken() = default;
    Taken(Taken&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Taken& operator=(Taken&&) = delete;
    ~Taken() {
      if (turn_) turn_->giveBack();
    }
    // False for a call that was refused.
    explicit operator bool() const { return turn_ != nullptr; }

   private:
    friend class StepTurn;
    explicit Taken(StepTurn* turn) : turn_(turn) {}
    StepTurn* turn_ = nullptr;
  };

  // The answer of a call that has not taken the step: 1005, with a line that names the step and its object's handle.
  Status refuse(uint32_t handle) const {
    return API_FAIL(VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED,
                    "%s 0x%x is held by a call that this one runs inside, or busy, and a call from inside an execution "
                    "does not wait for it\n",
                    name_, handle);
  }

  // Waits for the call that has the step, where this thread may; empty where it may not.
  Taken take() {
    if (kivra::lock_order::held_here(kRank, this)) return {};
    std::unique_lock lock(mutex_);
    const kivra::lock_order::Entry awaited{kRank, kivra::lock_order::kAfterEveryKey, this, name_};
    if (taken_ && !kivra::lock_order::may_wait(awaited.rank, awaited.key, this)) return {};
    givenBack_.wait(lock, awaited, [this] { return !taken_; });
    taken_ = true;
    kivra::lock_order::acquired({kRank, 0, this, name_});
    return Taken(this);
  }

 private:
  // With the API's own objects, whose calls it lies inside.
  static constexpr auto kRank = kivra::LockRank::kBackendObject;

  void giveBack() {
    kivra::lock_order::released(kRank, this);
    {
      const std::lock_guard lock(mutex_);
      taken_ = false;
    }
    givenBack_.notify_all();
  }

  std::mutex mutex_;
  kivra::RankedCondition givenBack_;
  bool taken_ = false;
  const char* name_;
};

}  // namespace vrek::daxel
