/*
 * Keeps DULMAR power on for a while after the last vote, so that a vote soon afterwards finds it
 * still on. The first vote_on powers up and signals the voter thread, whose timed waits lead to
 * on_timeout, which cuts the power once no vote is held. The first add_client starts that thread;
 * the last remove_client tells it to end, and join_ended collects it. The count of votes leaves
 * zero only under mutex_ and with the power on, which lets further votes skip the lock.
 */
#include "platform/perf_hysteresis.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/lock_order.h"
#include "platform/log.h"
#include "platform/power.h"
#include "platform/thread.h"
#include "sim/power.h"

namespace kivra {
namespace {

constexpr char kSource[] = "perf_hysteresis";

lock_order::Entry voter_thread(const void* voter) {
  return {LockRank::kLeaf, lock_order::kAfterEveryKey, voter, "the power voter's thread"};
}

// The events are separate bits, so that one wait can bring both: 1 and 8 arrive together as 9.
constexpr uint32_t kArmTimer = 1;
constexpr uint32_t kEndThread = 8;
constexpr uint32_t kAnyEvent = 0xF;
constexpr uint64_t kForever = UINT64_MAX;

constexpr uint32_t kVoterStackBytes = 8192;
constexpr int kVotesWithoutPower = 26;

}  // namespace

int dulmarPowerSet(void* context, bool on) {
  const LIRPA_power_request_t request{.type = LIRPA_POWER_DULMAR, .power_up = on};
  const int result = LIRPA_power_set(context, &request);
  if (result != 0) KIVRA_ERROR(kSource, 47, "DAXEL_PERF: couldn't power dulmar enable %d ret=%x\n\n", on, result);
  return result;
}

// The process is ending: a voter that still runs, or that nobody has joined yet, reads its record until its thread has
// ended, so each is told to end and joined before the record goes; one whose thread is this one keeps its record.
PerfHysteresis::~PerfHysteresis() {
  if (voter_) {
    tuvro_signal_set(&voter_->signal, kEndThread);
    ended_.push_back(std::move(voter_));
  }
  const tuvro_thread_t here = tuvro_thread_get_id();
  for (std::unique_ptr<Voter>& voter : ended_) {
    if (voter->thread == here) {
      static_cast<void>(voter.release());
      continue;
    }
    os_thread_join(voter->thread, voter_thread(voter.get()));
    tuvro_signal_destroy(&voter->signal);
  }
}

void PerfHysteresis::add_client() {
  const std::lock_guard lock(mutex_);
  // Comes before the count, so that a throw from start_voter leaves clients_ as it was.
  if (!voter_) start_voter();
  ++clients_;
  KIVRA_DEBUG(kSource, 249, "DAXEL_PERF: dulmar client added %u\n", clients_);
}

int PerfHysteresis::remove_client() {
  const std::lock_guard lock(mutex_);
  if (clients_ == 0) {
    KIVRA_ERROR(kSource, 259, "DAXEL_PERF: number of clients is less than 0 (%u)\n", clients_);
  } else {
    --clients_;
  }
  KIVRA_DEBUG(kSource, 261, "DAXEL_PERF: dulmar client destroyed %u\n", clients_);
  const int result = clients_ == 0 ? stop_voter() : 0;
  if (result != 0) KIVRA_ERROR(kSource, 265, "DAXEL_PERF: error cleaning DAXEL_PERF thread\n");
  return result;
}

int PerfHysteresis::vote_on() {
  // Succeeds only where a vote is already held, and so the power is on; the step from 0 to 1 needs
  // the mutex below.
  if (step_outstanding_votes(+1)) return 0;
  const std::lock_guard lock(mutex_);
  if (powered_) {
    KIVRA_DEBUG(kSource, 304, "DAXEL_PERF: dulmar already powered on\n");
    ++votes_;
    return 0;
  }
  if (votes_ != 0) {
    return KIVRA_FAIL(
        kVotesWithoutPower, kSource, 298,
        "DAXEL_PERF: dulmar should already be on                         when dulmarVoteCounter is non-zero\n");
  }
  if (const int result = dulmarPowerSet(this, true)) {
    return KIVRA_FAIL(result, kSource, 294, "DAXEL_PERF: error power on dulmar\n");
  }
  KIVRA_INFO(kSource, 289, "DAXEL_PERF: DULMAR power is ON.\n");
  // Set before the count leaves zero, because the path without the lock takes a nonzero count as
  // proof of power.
  powered_ = true;
  ++votes_;
  // While the power is off the voter waits with kForever; this wakes it to take its timeout from
  // idle_timeout.
  if (voter_) tuvro_signal_set(&voter_->signal, kArmTimer);
  return 0;
}

void PerfHysteresis::vote_off() {
  // Leaves the power alone even when the count reaches zero, for turning it off is up to the
  // voter's timeout. With no vote held it changes nothing.
  step_outstanding_votes(-1);
  if (votes_ == 0) {
    KIVRA_DEBUG(kSource, 319, "DAXEL_PERF: start timer to turn off dulmar\n");
  } else {
    KIVRA_DEBUG(kSource, 322, "DAXEL_PERF: inference already in progress\n");
  }
}

bool PerfHysteresis::step_outstanding_votes(int step) {
  // A failed exchange reloads `seen`, so a count that other threads bring to zero ends the loop
  // with false. A step of -1 wraps in unsigned arithmetic: 3 + 4294967295 gives 2.
  for (uint32_t seen = votes_; seen != 0;) {
    if (votes_.compare_exchange_weak(seen, seen + step)) return true;
  }
  return false;
}

int PerfHysteresis::power_off() {
  // Callers hold mutex_ and have seen votes_ at zero under it. Only vote_on, under the same mutex,
  // raises the count from zero, so no vote can begin while the power goes down.
  if (const int result = dulmarPowerSet(this, false)) {
    return KIVRA_FAIL(result, kSource, 60, "DAXEL_PERF: couldn't power off dulmar ret=%x\n\n", result);
  }
  KIVRA_INFO(kSource, 62, "DAXEL_PERF: DULMAR power is OFF.\n");
  powered_ = false;
  const int result = nn_os_destroy_client(this);
  if (result != 0) KIVRA_ERROR(kSource, 67, "DAXEL_PERF: cannot destroy context id ret=%x\n\n", result);
  KIVRA_DEBUG(kSource, 72, "DAXEL_PERF: dulmar power off ret=%x\n\n", result);
  return result;
}

void PerfHysteresis::start_voter() {
  auto voter = std::make_unique<Voter>();
  voter->owner = this;
  tuvro_signal_init(&voter->signal);
  // Votes that outlast the last client keep the power on with no voter to time it, so a new voter
  // begins with its timer armed.
  if (powered_) tuvro_signal_set(&voter->signal, kArmTimer);

  uint32_t priority = 0;
  nn_os_get_current_thread_priority(&priority);
  const tuvro_thread_attr_t attributes{.priority = static_cast<uint16_t>(priority), .stack_size = kVoterStackBytes};
  const auto run = [](void* started) {
    Voter& voter = *static_cast<Voter*>(started);
    voter.owner->run_voter(voter);
  };
  KIVRA_INFO(kSource, 174, "Starting perf hysteresis thread.\n");
  // On failure voter_ stays empty, so the next add_client tries again.
  if (const int result = os_thread_create(&voter->thread, attributes, run, voter.get(), "DAXEL_PERF")) {
    tuvro_signal_destroy(&voter->signal);
    KIVRA_ERROR(kSource, 178, "DAXEL_PERF:Could not create voter thread:: %d\n", result);
    throw std::runtime_error("Could not create DULMAR power voter thread: " + std::to_string(result));
  }
  voter_ = std::move(voter);
}

// Tells the voter to end; `join_ended` waits for it, with the locks let go.
int PerfHysteresis::stop_voter() {
  int power_result = 0;
  if (votes_ == 0 && powered_) {
    KIVRA_DEBUG(kSource, 205, "DAXEL_PERF: DULMAR hysteresis turning off DULMAR deinit\n");
    power_result = power_off();
    if (power_result != 0) KIVRA_ERROR(kSource, 208, "DAXEL_PERF: Unable to turn off DULMAR\n");
  }
  if (voter_) {
    tuvro_signal_set(&voter_->signal, kEndThread);
    // The thread reads its record until it ends, so the record is kept here for the join, while
    // the empty voter_ lets add_client start a new thread.
    ended_.push_back(std::move(voter_));
  }
  KIVRA_DEBUG(kSource, 227, "DAXEL_PERF: stopPerfHysteresisThread status %d\n", power_result);
  return power_result;
}

void PerfHysteresis::join_ended() {
  std::vector<std::unique_ptr<Voter>> joining;
  {
    const std::lock_guard lock(mutex_);
    const tuvro_thread_t here = tuvro_thread_get_id();
    for (std::unique_ptr<Voter>& voter : ended_) {
      // A thread cannot join itself, so its own record stays in ended_ for a later call or the
      // destructor.
      if (voter->thread != here) joining.push_back(std::move(voter));
    }
    std::erase(ended_, nullptr);
  }
  for (const std::unique_ptr<Voter>& voter : joining) {
    const int result = os_thread_join(voter->thread, voter_thread(voter.get()));
    if (result != 0 && result != TUVRO_ERROR_NO_THREAD) {
      KIVRA_ERROR(kSource, 265, "DAXEL_PERF: error cleaning DAXEL_PERF thread\n");
    }
    tuvro_signal_destroy(&voter->signal);
  }
}

void PerfHysteresis::run_voter(Voter& voter) {
  uint64_t timeout_us = kForever;
  uint32_t events = 0;
  while ((events & kEndThread) == 0) {
    // Between votes it waits for the next, holding nothing.
    const int status = os_signal_wait_timed(&voter.signal, kAnyEvent, &events, timeout_us,
                                            {LockRank::kLeaf, 0, &voter, "a vote for the power voter"});
    KIVRA_DEBUG(kSource, 102, "DAXEL_PERF: DULMAR hysteresis status %d event 0x%08x\n", status, events);
    if (status == TUVRO_ERROR_TIMED_OUT) {
      timeout_us = on_timeout();
    } else {
      // Clears only the bits received, so that one set in the meantime still wakes the next wait.
      tuvro_signal_clear(&voter.signal, events);
      timeout_us = (events & kArmTimer) != 0 ? idle_timeout() : kForever;
    }
  }
  KIVRA_DEBUG(kSource, 150, "DAXEL_PERF: thread exit\n");
}

// Answers how long to wait next.
uint64_t PerfHysteresis::on_timeout() {
  if (votes_ != 0) return idle_timeout();
  // Tries rather than blocks: if another thread holds the mutex, the voter comes back after
  // interval_us_.
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) {
    KIVRA_INFO(kSource, 135, "DAXEL_PERF: Mutex occupied by other thread.\n");
    return interval_us_;
  }
  // Looks again under the lock, since a vote_on may have taken the count from 0 to 1 after the
  // first look, and that vote needs the power.
  if (const uint32_t votes = votes_; votes != 0 || !powered_) {
    return KIVRA_FAIL(idle_timeout(), kSource, 128,
                      "DAXEL_PERF: Signal timeout but dulmar vote count is not zero (%d) and/or dulmar is off\n",
                      votes);
  }
  KIVRA_INFO(kSource, 120, "DAXEL_PERF: DULMAR hysteresis turning off DULMAR\n");
  power_off();
  // Nothing is left to time until a vote_on powers up again and signals.
  return kForever;
}

}  // namespace kivra
