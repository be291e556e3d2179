/*
 * Keeps programs in slots by id, counts who holds each one, and destroys a slot only when its
 * holds have ended. `find`, `find_handle` and `create` return a counted hold, whose release comes
 * back through `let_go` and wakes the threads that wait in `take_out` or `claim`. A load has three
 * steps: `claim` marks the slot as loading, the blob is read without the lock, and `finish_load`
 * opens the program or destroys it. A delete goes from `withdraw` to `take_out`, which parks the
 * slot in `withdrawn_` until the caller's own hold ends. One mutex guards the maps, the counts and
 * the loading flags.
 */
#include "runtime_api/programs/program_registry.h"

#include <algorithm>

#include "graph/graph.h"
#include "platform/api_log.h"
#include "platform/pickle_header.h"
#include "platform/scope_guard.h"

namespace kivra {

template <>
void Hold<gpe::GPEProgram>::release() {
  lock_order::released(LockRank::kProgramHold, object_);
  gpe::ProgramRegistry::instance().let_go(object_, holds_);
}

}  // namespace kivra

namespace kivra::gpe {

ProgramRegistry::ProgramRegistry() {
  API_VERBOSE("In GPE!!\n");
  GraphRunners::install(*this);
}

// Never destroyed: the backend's own static destructors still delete programs.
ProgramRegistry& ProgramRegistry::instance() {
  static ProgramRegistry& registry = *new ProgramRegistry;
  return registry;
}

// Call with the lock held, since other threads change the count too. The lock-order entry made
// here is what `count_here` later finds for this thread, and the release of the hold takes it off
// again.
ProgramHold ProgramRegistry::hold(Slot& slot) {
  ++slot.holds;
  lock_order::acquired({LockRank::kProgramHold, slot.program.id(), &slot.program, "hold of program"});
  return {&slot.program, &slot.holds};
}

void ProgramRegistry::let_go(const GPEProgram* program, uint32_t* holds) {
  // Declared before the lock so that it is destroyed after it: where the last hold of a withdrawn
  // program ends, the program's destructor runs with the mutex already free.
  std::unique_ptr<Slot> last;
  const std::lock_guard lock(mutex_);
  if (--*holds == 0) {
    const auto withdrawn = withdrawn_.find(program);
    if (withdrawn != withdrawn_.end()) {
      last = std::move(withdrawn->second);
      withdrawn_.erase(withdrawn);
    }
  }
  // All waiters share one condition, whichever program they wait for, so each must wake and test
  // its own slot's count.
  hold_ended_.notify_all();
}

ProgramHold ProgramRegistry::find(uint32_t id) {
  const std::lock_guard lock(mutex_);
  const auto found = programs_.find(id);
  return found != programs_.end() && !found->second->loading ? hold(*found->second) : ProgramHold();
}

ProgramHold ProgramRegistry::find_handle(const VelkorNNGraph* handle) {
  if (handle == nullptr) return {};
  const std::lock_guard lock(mutex_);
  for (auto& [id, slot] : programs_) {
    // Only addresses are compared and the handle is never read through, so a plain graph or a
    // program that is gone just finds no match.
    if (static_cast<const VelkorNNGraph*>(&slot->program) == handle) return slot->loading ? ProgramHold() : hold(*slot);
  }
  return {};
}

ProgramHold GPEProgram::from_handle(VelkorNNGraph* handle) { return ProgramRegistry::instance().find_handle(handle); }

namespace {

class HeldProgram : public GraphRunners::Held {
 public:
  explicit HeldProgram(ProgramHold hold) : hold_(std::move(hold)) {}
  Turn& turn() const override { return hold_->turn(); }

 private:
  ProgramHold hold_;
};

}  // namespace

size_t ProgramRegistry::hold_runners(std::span<const GraphHold> graphs, std::vector<std::unique_ptr<Held>>& held) {
  const auto among_graphs = [&](const CFG::Node& node) {
    return std::ranges::any_of(
        graphs, [&](const GraphHold& graph) { return static_cast<const VelkorNNGraph*>(graph.get()) == node.graph(); });
  };
  const std::lock_guard lock(mutex_);
  const size_t before = held.size();
  for (const auto& [id, slot] : programs_) {
    GPEProgram& program = slot->program;
    // A program that already has an entry in `held`, known by the address of its turn, is passed
    // over, so it gets no second hold and the returned count covers new entries alone.
    if (slot->loading ||
        std::ranges::any_of(held, [&](const auto& runner) { return &runner->turn() == &program.turn(); })) {
      continue;
    }
    if (std::ranges::any_of(program.nodes_with_graphs(), among_graphs)) {
      held.push_back(std::make_unique<HeldProgram>(hold(*slot)));
    }
  }
  return held.size() - before;
}

uint32_t ProgramRegistry::free_id() const {
  // Starts at 1 because 0 is `kAnyId`. With 1, 2 and 4 taken it gives 3; an id whose program is
  // still loading counts as taken.
  uint32_t id = 1;
  while (programs_.contains(id)) ++id;
  API_VERBOSE("Auto-assigned free program ID %u\n", id);
  return id;
}

GPEProgram* ProgramRegistry::handle_of(uint32_t id, GraphOwner owner) {
  const std::lock_guard lock(mutex_);
  const auto found = programs_.find(id);
  const bool owned = found != programs_.end() && !found->second->loading && found->second->owner == owner;
  return owned ? &found->second->program : nullptr;
}

ProgramHold ProgramRegistry::create(uint32_t id, GraphOwner owner) {
  const std::lock_guard lock(mutex_);
  if (id == kAnyId) id = free_id();
  std::unique_ptr<Slot>& entry = programs_[id];
  if (!entry) {
    entry = std::make_unique<Slot>(id, owner);
  } else if (entry->loading || entry->owner != owner) {
    return {};
  } else {
    API_VERBOSE("Program %u already exists, returning existing program\n", id);
  }
  return hold(*entry);
}

size_t ProgramRegistry::size() {
  const std::lock_guard lock(mutex_);
  return programs_.size();
}

GPEProgram& ProgramRegistry::add(GraphOwner owner, const std::function<void(GPEProgram&)>& write) {
  Slot* slot = nullptr;
  bool created = false;
  {
    std::unique_lock lock(mutex_);
    // The result needs no test: a free id gets a new slot of this owner, with no holds and no
    // load, so none of the refusals can apply.
    claim(lock, kAnyId, owner, slot, created);
  }
  // A write that throws leaves the id as it found it.
  ScopeGuard give_back([&] { finish_load(slot->program, false); });
  write(slot->program);
  give_back.dismiss();
  finish_load(slot->program, true);
  return slot->program;
}

bool ProgramRegistry::attach(CFG::Node& node, VelkorNNGraph* graph) {
  const std::lock_guard lock(mutex_);
  return node.attach_graph(graph);
}

// Erasing the entry comes before the wait: no lookup can then add a hold, so the count can only
// fall to `own_holds`. With three holds, one of them the caller's, it waits for two to end.
void ProgramRegistry::take_out(std::unique_lock<RankedMutex>& lock, Slots::iterator found, uint32_t own_holds) {
  std::unique_ptr<Slot> slot = std::move(found->second);
  programs_.erase(found);
  std::erase_if(containers_, [&](const auto& entry) { return entry.second == &slot->program; });
  const lock_order::Entry holds{LockRank::kProgramHold, slot->program.id(), &slot->program, "the holds of a program"};
  hold_ended_.wait(
      lock, holds, [&] { return slot->holds == own_holds; }, &slot->program);
  const uint32_t id = slot->program.id();
  if (own_holds != 0) {
    withdrawn_.emplace(&slot->program, std::move(slot));
  } else {
    // Destroyed outside the lock, which the calls of other programs need.
    lock.unlock();
    slot.reset();
  }
  API_VERBOSE("Deleted program %u\n", id);
}

ProgramRegistry::Withdrawal ProgramRegistry::withdraw(const GPEProgram& program, GraphOwner owner) {
  std::unique_lock lock(mutex_);
  const auto found = programs_.find(program.id());
  // The address is compared as well, since the id may by now belong to another program.
  if (found == programs_.end() || &found->second->program != &program) return Withdrawal::Unknown;
  if (found->second->owner != owner) return Withdrawal::OtherOwners;
  if (lock_order::count_here(LockRank::kProgramHold, &program) > 1) return Withdrawal::HeldByCaller;
  // The caller's own hold makes the count 1, so only a larger one means waiting for other threads.
  if (found->second->holds > 1 &&
      !lock_order::may_wait(LockRank::kProgramHold, program.id(), &program, {&mutex_, &program})) {
    return Withdrawal::Busy;
  }
  take_out(lock, found, 1);
  return Withdrawal::Withdrawn;
}

ProgramRegistry::Loading ProgramRegistry::claim(std::unique_lock<RankedMutex>& lock, uint32_t id, GraphOwner owner,
                                                Slot*& slot, bool& created) {
  const uint32_t chosen = id != kAnyId ? id : free_id();
  std::unique_ptr<Slot>& entry = programs_[chosen];
  created = entry == nullptr;
  if (created) entry = std::make_unique<Slot>(chosen, owner);
  slot = entry.get();
  if (slot->owner != owner) return Loading::OtherOwners;
  if (slot->loading) return Loading::LoadingElsewhere;
  if (lock_order::count_here(LockRank::kProgramHold, &slot->program) != 0) return Loading::HeldByCaller;
  if (slot->holds != 0 && !lock_order::may_wait(LockRank::kProgramHold, chosen, &slot->program, {&mutex_})) {
    return Loading::Busy;
  }
  // Set before the wait, which gives up the mutex: from here `find` and `create` refuse the id, so
  // no new hold keeps the count from reaching 0.
  slot->loading = true;
  if (slot->holds != 0) {
    API_VERBOSE("Program %u is in use; the load waits for its calls\n", slot->program.id());
    const lock_order::Entry holds{LockRank::kProgramHold, chosen, &slot->program, "the holds of a program"};
    hold_ended_.wait(lock, holds, [&] { return slot->holds == 0; });
  }
  return Loading::Read;
}

ProgramRegistry::LoadResult ProgramRegistry::load(velkor_nn_env_t env, vrek::Bytes blob, uint32_t id,
                                                  GraphOwner owner) {
  // Tested before the slot is claimed, so a blob of another kind leaves the program under the id
  // as it was.
  if (!starts_with_magic(blob, kProgramBlobMagic)) return {Loading::NotAProgram};
  Slot* slot = nullptr;
  bool created = false;
  {
    std::unique_lock lock(mutex_);
    if (const Loading refused = claim(lock, id, owner, slot, created); refused != Loading::Read) return {refused};
  }
  GPEProgram& program = slot->program;
  // The old subgraphs go first, so a load that fails from here on, however it ends, leaves the id empty.
  ScopeGuard empty_the_id([&] { finish_load(program, false); });
  if (!created) program.delete_subgraphs(env);
  if (!program.read(blob)) return {Loading::Unread};
  empty_the_id.dismiss();
  // The program is still marked as loading here; the caller must end with `finish_load`, or the id
  // stays closed to the other calls.
  return {Loading::Read, &program};
}

void ProgramRegistry::finish_load(const GPEProgram& program, bool keep) {
  std::unique_lock lock(mutex_);
  const auto found = programs_.find(program.id());
  if (found == programs_.end() || &found->second->program != &program) return;
  found->second->loading = false;
  if (!keep) take_out(lock, found, 0);
}

void ProgramRegistry::add_container(uint32_t container, GPEProgram& program) {
  const std::lock_guard lock(mutex_);
  containers_[container] = &program;
}

void ProgramRegistry::remove_container(uint32_t container) {
  const std::lock_guard lock(mutex_);
  containers_.erase(container);
}

GPEProgram* ProgramRegistry::find_by_container(uint32_t container) {
  const std::lock_guard lock(mutex_);
  return containers_.contains(container) ? containers_.at(container) : nullptr;
}

}  // namespace kivra::gpe
