#include "graph/graph_registry.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "graph/env/environment.h"
#include "graph/graph.h"
#include "graph/load/barrel_element.h"
#include "graph/load/graph_loader.h"
#include "graph/memory/weight_writes.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr char kSource[] = "graph_registry";
constexpr size_t kMagicAndLengthBytes = 8;

// What a load may read in place: a buffer of weights, or the graph's own buffer where its weights follow it.
std::vector<std::span<const std::byte>> read_in_place(const LoadRequest& request) {
  std::vector<std::span<const std::byte>> bytes = {request.params_weights, request.weights,
                                                   request.demand_paged_weights};
  std::ranges::copy(request.named_weights, std::back_inserter(bytes));
  if (request.single_buffer) bytes.push_back(request.serialized);
  return bytes;
}

// The buffers of the caller's that the loaded graph writes as it executes.
std::vector<std::span<const std::byte>> used(const LoadRequest& request) {
  std::vector<std::span<const std::byte>> bytes = {request.persistent_buffer, request.vtcm_backup};
  std::ranges::copy(request.attached, std::back_inserter(bytes));
  return bytes;
}

}  // namespace

const char* owner_name(GraphOwner owner) {
  switch (owner) {
    case GraphOwner::Client:
      return "the client";
    case GraphOwner::Backend:
      return "a backend";
    case GraphOwner::Program:
      return "a program";
    case GraphOwner::AuxHolder:
      return "a holder of auxiliary graphs";
    case GraphOwner::Transport:
      return "the host transport";
  }
  return "nobody";
}

GraphRegistry::GraphRegistry() = default;

GraphRegistry::SlotPtr GraphRegistry::slot_for(std::unique_ptr<Graph> graph, GraphOwner owner) {
  const bool reads_in_place = !pools_read_in_place(*graph).empty();
  Slot* slot = nullptr;
  if (vacant_.empty()) {
    slot = new Slot;
  } else {
    slot = vacant_.back();
    vacant_.pop_back();
  }
  // A hold that a thread took back keeps its count right; the mark of the last graph's delete goes.
  std::atomic_ref(slot->holds).fetch_and(~kAwaited);
  slot->graph = std::move(graph);
  slot->owner = owner;
  slot->reads_in_place = reads_in_place;
  if (reads_in_place) ++in_place_readers_;
  return SlotPtr(slot);
}

void GraphRegistry::Vacate::operator()(Slot* slot) const {
  GraphRegistry& registry = instance();
  if (slot->reads_in_place) --registry.in_place_readers_;
  slot->reads_in_place = false;
  slot->graph.reset();
  const std::lock_guard lock(registry.graphs_mutex_);
  registry.vacant_.push_back(slot);
}

uint32_t GraphRegistry::holds_of(const Slot& slot) {
  return std::atomic_ref(const_cast<uint32_t&>(slot.holds)).load() & ~kAwaited;
}

void GraphRegistry::slots_changed() { ++generation_; }

GraphRegistry::RememberedHere& GraphRegistry::remembered_here() {
  thread_local RememberedHere known;
  return known;
}

void GraphRegistry::remember(Slot& slot) {
  RememberedHere& here = remembered_here();
  const uint64_t generation = generation_.load();
  // The graph's own entry, or else one that is out of date, or else each in turn.
  auto entry = std::ranges::find(here.graphs, slot.graph.get(), &Remembered::graph);
  if (entry == here.graphs.end()) {
    entry = std::ranges::find_if(here.graphs, [&](const Remembered& known) { return known.generation != generation; });
  }
  if (entry == here.graphs.end()) entry = here.graphs.begin() + here.next++ % here.graphs.size();
  *entry = {slot.graph.get(), &slot, slot.graph->id(), slot.owner, generation};
}

// Never destroyed: the backend's own static destructors still delete graphs, in an order that nothing fixes.
GraphRegistry& GraphRegistry::instance() {
  static GraphRegistry& registry = *new GraphRegistry;
  return registry;
}

uint32_t GraphRegistry::reserve_ids(uint32_t count, GraphOwner owner) {
  const std::lock_guard lock(graphs_mutex_);
  // Even no ids need a free one to answer.
  const uint64_t length = std::max(count, 1u);
  uint64_t first = free_run(next_id_, length);
  if (first == kIdEnd) first = free_run(kFirstId, length);
  if (first == kIdEnd) {
    KIVRA_ERROR(kSource, __LINE__, "no run of %u free graph ids\n", count);
    return kAnyId;
  }
  next_id_ = static_cast<uint32_t>(first + 1);
  if (count != 0) reserved_.emplace(static_cast<uint32_t>(first), Run{first + count, owner});
  set_default_init_state(static_cast<uint32_t>(first));
  return static_cast<uint32_t>(first);
}

// The first of `length` free ids from `from` on, or kIdEnd. Each step passes one run or graph, so the search takes as
// many steps as there are entries, not as there are ids.
uint64_t GraphRegistry::free_run(uint64_t from, uint64_t length) const {
  uint64_t candidate = std::max<uint64_t>(from, kFirstId);
  while (candidate + length <= kIdEnd) {
    auto run = reserved_.upper_bound(static_cast<uint32_t>(candidate));
    if (run != reserved_.begin() && std::prev(run)->second.end > candidate) {
      candidate = std::prev(run)->second.end;
      continue;
    }
    uint64_t taken = run != reserved_.end() ? run->first : kIdEnd;
    uint64_t free_again = run != reserved_.end() ? run->second.end : kIdEnd;
    const auto graph = graphs_.lower_bound(static_cast<uint32_t>(candidate));
    if (graph != graphs_.end() && graph->first < taken) {
      taken = graph->first;
      free_again = taken + 1;
    }
    if (taken - candidate >= length) return candidate;
    candidate = free_again;
  }
  return kIdEnd;
}

std::vector<GraphRegistry::Reservation> GraphRegistry::reservations() const {
  const std::lock_guard lock(graphs_mutex_);
  std::vector<Reservation> runs;
  for (const auto& [first, run] : reserved_) runs.push_back({first, run.end, run.owner});
  return runs;
}

std::vector<uint32_t> GraphRegistry::ids() const {
  const std::lock_guard lock(graphs_mutex_);
  std::vector<uint32_t> held;
  held.reserve(graphs_.size());
  for (const auto& [id, slot] : graphs_) held.push_back(id);
  return held;
}

const GraphRegistry::Run* GraphRegistry::reserved(uint32_t id) const {
  const auto run = reserved_.upper_bound(id);
  return run != reserved_.begin() && std::prev(run)->second.end > id ? &std::prev(run)->second : nullptr;
}

// Splits the run that holds the id around it.
bool GraphRegistry::unreserve(uint32_t id) {
  if (!reserved(id)) return false;
  const auto run = std::prev(reserved_.upper_bound(id));
  const Run whole = run->second;
  if (run->first == id) {
    reserved_.erase(run);
  } else {
    run->second.end = id;
  }
  if (whole.end > uint64_t{id} + 1) reserved_.emplace(id + 1, Run{whole.end, whole.owner});
  return true;
}

GraphRegistry::CallId::CallId(GraphRegistry& registry, uint32_t asked, GraphOwner owner)
    : registry_(registry), owner_(owner), id_(asked), chosen_(asked == kAnyId) {
  if (!chosen_) return;
  id_ = registry.reserve_ids(1, owner);
  if (id_ == kAnyId) throw std::length_error("no graph id is free");
}

GraphRegistry::CallId::~CallId() {
  if (chosen_) registry_.give_back(id_, owner_);
}

Graph& GraphRegistry::create_graph(const VelkorNNEnv& env, uint32_t id, std::span<const optionpair> options,
                                   GraphOwner owner) {
  CallId own_id(*this, id, owner);
  Graph& stored = store(std::make_unique<Graph>(env, env.mc_info(), own_id.get(), options), owner);
  own_id.keep();
  return stored;
}

GraphRegistry::LoadResult GraphRegistry::deserialize_graph(VelkorNNEnv& env, uint32_t id, LoadRequest request,
                                                           GraphOwner owner) try {
  if (request.serialized.size() <= kMagicAndLengthBytes) {
    KIVRA_ERROR(kSource, 439, "Invalid input buffer.\n");
    return {.status = GraphStatus::BadSerializedData};
  }
  // One reading of the core for all of the load: the element that it picks, and the core that the graph runs on.
  const MultiCoreInfo cores = env.mc_info();
  McMetadata metadata;
  if (const GraphStatus status = load_multicore_pickle(cores, request, metadata); failed(status)) {
    KIVRA_ERROR(kSource, 447, "Error while deserializing multicore barrel/pickle.\n");
    return {.status = status};
  }

  CallId own_id(*this, id, owner);
  auto graph = std::make_unique<Graph>(env, cores, own_id.get(), request.options);
  const Arrival arriving = arrive(read_in_place(request), used(request));
  const char* error = load_graph(*graph, env, request, metadata);
  const GraphStatus status = graph->get_status();
  if (error != nullptr) {
    KIVRA_ERROR(kSource, 466, "Deserialize error: %s\n", error);
    return {.status = status == GraphStatus::OutOfMemory ? status : GraphStatus::BadSerializedData};
  }
  if (failed(status)) return {.status = status};
  const int32_t attached = request.attach ? request.attach(*graph) : 0;
  Graph& stored = store(std::move(graph), owner);
  own_id.keep();
  return {.graph = &stored, .attached = attached};
} catch (const std::exception& failure) {
  KIVRA_ERROR(kSource, 480, "%s\n", failure.what());
  return {.status = GraphStatus::BadSerializedData};
}

void GraphRegistry::give_back(uint32_t id, GraphOwner owner) {
  const std::lock_guard lock(graphs_mutex_);
  const Run* const run = reserved(id);
  if (run && run->owner == owner && !graphs_.contains(id)) unreserve(id);
}

Graph& GraphRegistry::store(std::unique_ptr<Graph> graph, GraphOwner owner) {
  const lock_order::Deferring destroying;  // lives longer than what it destroys
  std::vector<SlotPtr> replaced(1);
  std::unique_lock lock(graphs_mutex_);
  wait_for_writes(lock, *graph);
  const uint32_t id = graph->id();
  SlotPtr& entry = graphs_[id];
  if (entry && entry->owner != owner) {
    throw std::invalid_argument(std::string("graph id ") + std::to_string(id) + " holds a graph of " +
                                owner_name(entry->owner) + ", which only its owner frees");
  }
  if (entry && may_delete(*entry) != Deleting::Deleted) {
    throw std::logic_error("the graph that holds the id is in use, and this thread may not wait for it");
  }
  replaced[0] = std::exchange(entry, slot_for(std::move(graph), owner));
  slots_changed();
  Graph& stored = *entry->graph;
  wait_for_holds(lock, replaced);
  lock.unlock();
  replaced.clear();
  return stored;
}

Graph* GraphRegistry::get_graph(uint32_t id) {
  const std::lock_guard lock(graphs_mutex_);
  const auto found = graphs_.find(id);
  if (found != graphs_.end()) return found->second->graph.get();
  if (reserved(id)) return nullptr;
  KIVRA_DEBUG(kSource, 527, "graph %u not found\n", id);
  return nullptr;
}

VelkorNNGraph* GraphRegistry::handle_of(uint32_t id, GraphOwner owner) {
  const uint64_t generation = generation_.load();
  for (const Remembered& known : remembered_here().graphs) {
    if (known.generation == generation && known.id == id) return known.owner == owner ? known.graph : nullptr;
  }
  const std::lock_guard lock(graphs_mutex_);
  const auto found = graphs_.find(id);
  if (found == graphs_.end()) return nullptr;
  remember(*found->second);
  return found->second->owner == owner ? found->second->graph.get() : nullptr;
}

GraphHold GraphRegistry::hold(Slot& slot) {
  std::atomic_ref(slot.holds).fetch_add(1);
  lock_order::acquired({LockRank::kGraphHold, slot.graph->id(), slot.graph.get(), "hold of graph"});
  return {slot.graph.get(), &slot.holds};
}

template <>
void Hold<Graph>::release() {
  lock_order::released(LockRank::kGraphHold, object_);
  GraphRegistry::instance().let_go(holds_);
}

// Only a delete that waits for the holds needs to hear of their end.
void GraphRegistry::let_go(uint32_t* holds) {
  if ((std::atomic_ref(*holds).fetch_sub(1) & kAwaited) == 0) return;
  const std::lock_guard lock(graphs_mutex_);
  hold_ended_.notify_all();
}

// A graph that this thread held or looked up since the registry last changed is held with no lock: a delete changes the
// generation before it looks at the holds, so either it sees this hold and waits for it, or this thread sees the change
// and takes the hold back.
template <typename Matches>
GraphHold GraphRegistry::hold_remembered(const Matches& matches) {
  const uint64_t generation = generation_.load();
  for (const Remembered& known : remembered_here().graphs) {
    if (known.generation != generation || !matches(known)) continue;
    std::atomic_ref(known.slot->holds).fetch_add(1);
    if (generation_.load() == generation) {
      lock_order::acquired({LockRank::kGraphHold, known.id, known.graph, "hold of graph"});
      return {known.graph, &known.slot->holds};
    }
    let_go(&known.slot->holds);
    break;
  }
  return {};
}

GraphHold GraphRegistry::hold(uint32_t id) {
  if (GraphHold held = hold_remembered([&](const Remembered& known) { return known.id == id; })) return held;
  const std::lock_guard lock(graphs_mutex_);
  const auto found = graphs_.find(id);
  if (found == graphs_.end()) return {};
  remember(*found->second);
  return hold(*found->second);
}

GraphHold GraphRegistry::hold_handle(const VelkorNNGraph* handle) {
  if (handle == nullptr) return {};
  if (GraphHold held = hold_remembered(
          [&](const Remembered& known) { return static_cast<const VelkorNNGraph*>(known.graph) == handle; })) {
    return held;
  }
  const std::lock_guard lock(graphs_mutex_);
  const auto found = find_handle(handle);
  if (found == graphs_.end()) return {};
  remember(*found->second);
  return hold(*found->second);
}

std::vector<std::span<const std::byte>> GraphRegistry::pools_read_in_place(
    const Graph& graph, const std::function<bool(std::span<const std::byte>)>& reaches) {
  std::vector<std::span<const std::byte>> pools;
  for (const fa::PoolDesc& pool : graph.allocator().pools()) {
    if (pool.has(fa::kPoolInPlace) && (!reaches || reaches(pool.memory()))) pools.emplace_back(pool.memory());
  }
  return pools;
}

// What this thread last saw that live graphs read in place, or arrivals will read or use, and the generation of the
// registry that it saw: while that is the registry's, a write that reaches none of it has no reader to look for. It
// holds a few ranges, and nothing that a destructor frees, for a thread's last calls may come from the destructors of
// its other thread-local objects; where there are more, a look takes the lock.
struct GraphRegistry::SeenHere {
  uint64_t generation = 0;
  size_t count = 0;  // of `bytes`, or more than it holds
  std::array<std::span<const std::byte>, 16> bytes;
};

bool GraphRegistry::reaches_none_read(const std::function<bool(std::span<const std::byte>)>& reaches) {
  thread_local SeenHere seen;
  if (seen.generation != generation_.load()) {
    const std::lock_guard lock(graphs_mutex_);
    seen.count = 0;
    const auto add = [&](std::span<const std::byte> bytes) {
      if (seen.count < seen.bytes.size()) seen.bytes[seen.count] = bytes;
      ++seen.count;
    };
    for (const auto& [id, slot] : graphs_) {
      if (slot->reads_in_place) std::ranges::for_each(pools_read_in_place(*slot->graph), add);
    }
    for (const auto& [number, arrived] : arrivals_) {
      std::ranges::for_each(arrived.read_in_place, add);
      std::ranges::for_each(arrived.used, add);
    }
    seen.generation = generation_.load();
  }
  return seen.count <= seen.bytes.size() && std::ranges::none_of(std::span(seen.bytes).first(seen.count), reaches);
}

size_t GraphRegistry::hold_readers(const std::function<bool(std::span<const std::byte>)>& reaches,
                                   std::vector<GraphHold>& held) {
  if (in_place_readers_.load() == 0 || reaches_none_read(reaches)) return 0;
  const std::lock_guard lock(graphs_mutex_);
  return hold_readers_locked(reaches, held);
}

size_t GraphRegistry::hold_readers_locked(const std::function<bool(std::span<const std::byte>)>& reaches,
                                          std::vector<GraphHold>& held) {
  const size_t before = held.size();
  for (const auto& [id, slot] : graphs_) {
    const Graph* graph = slot->graph.get();
    if (std::ranges::none_of(held, [&](const GraphHold& hold) { return hold.get() == graph; }) &&
        !pools_read_in_place(*graph, reaches).empty()) {
      held.push_back(hold(*slot));
    }
  }
  return held.size() - before;
}

size_t GraphRegistry::hold_users_locked(std::span<const CallersBuffers::User> users, std::vector<GraphHold>& held) {
  const size_t before = held.size();
  for (const CallersBuffers::User& user : users) {
    const auto found = graphs_.find(user.graph);
    // One that a load has not registered yet waits for the write before it is (see `wait_for_writes`).
    if (found != graphs_.end() &&
        std::ranges::none_of(held, [&](const GraphHold& hold) { return hold->id() == user.graph; })) {
      held.push_back(hold(*found->second));
    }
  }
  return held.size() - before;
}

size_t GraphRegistry::hold_buffer_users(const std::function<bool(std::span<const std::byte>)>& reaches,
                                        std::vector<GraphHold>& held) {
  if (!CallersBuffers::any()) return 0;
  const std::lock_guard lock(graphs_mutex_);
  return hold_users_locked(CallersBuffers::users(reaches), held);
}

bool GraphRegistry::claim_after_writes(std::span<const std::byte> buffer, const std::function<bool()>& claim) {
  std::unique_lock lock(graphs_mutex_);
  const std::span<const std::byte> bytes[] = {buffer};
  wait_for_writes(lock, bytes, {LockRank::kGraphTurn, kIdEnd, &write_ended_, "a write of a buffer that a graph uses"});
  return claim();
}

size_t GraphRegistry::hold_readers(const std::function<bool(std::span<const std::byte>)>& reaches,
                                   std::vector<GraphHold>& held, const std::function<std::vector<const Turn*>()>& turns,
                                   WriteUnderWay& under_way) {
  if (in_place_readers_.load() == 0 && !CallersBuffers::any()) return 0;
  // Nothing that it holds or could find reaches what the write does: the registry as this thread last saw it, unchanged
  // since, answers that without the lock. A graph that arrives or registers later takes this writer's turn first.
  if (held.empty() && !CallersBuffers::any() && reaches_none_read(reaches)) return 0;
  const std::lock_guard lock(graphs_mutex_);
  const std::vector<CallersBuffers::User> users = CallersBuffers::users(reaches);
  if (const size_t added = hold_readers_locked(reaches, held) + hold_users_locked(users, held); added != 0) {
    return added;
  }
  Writing writing;
  for (const GraphHold& reader : held) {
    std::ranges::copy(pools_read_in_place(*reader, reaches), std::back_inserter(writing.pools));
  }
  for (const CallersBuffers::User& user : users) writing.pools.push_back(user.buffer);
  for (const auto& [number, arrived] : arrivals_) {
    std::ranges::copy_if(arrived.read_in_place, std::back_inserter(writing.pools), reaches);
    std::ranges::copy_if(arrived.used, std::back_inserter(writing.pools), reaches);
  }
  // A write that reaches no graph's weights has nothing for a load to wait for.
  if (writing.pools.empty()) return 0;
  writing.turns = turns();
  const uint64_t number = next_write_++;
  writes_.emplace(number, std::move(writing));
  under_way = WriteUnderWay(number);
  return 0;
}

void GraphRegistry::wait_for_writes(std::unique_lock<RankedMutex>& lock, const Graph& graph) {
  const auto everything = [](std::span<const std::byte>) { return true; };
  std::vector<std::span<const std::byte>> bytes = pools_read_in_place(graph);
  for (const CallersBuffers::User& user : CallersBuffers::users(everything)) {
    if (user.graph == graph.id()) bytes.push_back(user.buffer);
  }
  wait_for_writes(lock, bytes,
                  {LockRank::kGraphTurn, graph.id(), &write_ended_, "a write of bytes that the graph reads"});
}

void GraphRegistry::wait_for_writes(std::unique_lock<RankedMutex>& lock,
                                    std::span<const std::span<const std::byte>> bytes,
                                    const lock_order::Entry& awaited) {
  const auto reached = [&] {
    return std::ranges::any_of(writes_, [&](const auto& entry) {
      return std::ranges::any_of(bytes, [&](std::span<const std::byte> read) {
        return std::ranges::any_of(entry.second.pools, [&](auto written) { return overlap(written, read); });
      });
    });
  };
  if (!reached()) return;
  // The write ends without waiting for anything once it is under way, unless this thread works for it.
  const bool inside = std::ranges::any_of(writes_, [](const auto& entry) {
    return std::ranges::any_of(entry.second.turns, [](const Turn* turn) { return turn->held_here(); });
  });
  if (inside || !lock_order::may_wait(awaited.rank, awaited.key, awaited.object, {lock.mutex()})) {
    throw std::logic_error("bytes that the graph reads are being written, and this thread may not wait");
  }
  write_ended_.wait(lock, awaited, [&] { return !reached(); });
}

void GraphRegistry::end_write(uint64_t id) {
  const std::lock_guard lock(graphs_mutex_);
  writes_.erase(id);
  write_ended_.notify_all();
}

GraphRegistry::Arrival GraphRegistry::arrive(std::vector<std::span<const std::byte>> read_in_place,
                                             std::vector<std::span<const std::byte>> used) {
  const auto nothing = [](std::span<const std::byte> bytes) { return bytes.empty(); };
  std::erase_if(read_in_place, nothing);
  std::erase_if(used, nothing);
  if (read_in_place.empty() && used.empty()) return {};
  std::vector<std::span<const std::byte>> bytes = read_in_place;
  std::ranges::copy(used, std::back_inserter(bytes));
  uint64_t number = 0;
  {
    const std::lock_guard lock(graphs_mutex_);
    number = next_arrival_++;
    arrivals_.emplace(number, Arrived{std::move(read_in_place), std::move(used)});
    ++in_place_readers_;
    slots_changed();
  }
  Arrival arrival(number);
  wait_for_calls_under_way(bytes);
  return arrival;
}

const char* GraphRegistry::shared_by_graphs(const std::function<bool(std::span<const std::byte>)>& reaches) {
  if (in_place_readers_.load() == 0 && !CallersBuffers::any()) return nullptr;
  const auto arriving = [&](std::vector<std::span<const std::byte>> Arrived::*bytes) {
    return std::ranges::any_of(arrivals_,
                               [&](const auto& entry) { return std::ranges::any_of(entry.second.*bytes, reaches); });
  };
  const std::lock_guard lock(graphs_mutex_);
  if (arriving(&Arrived::read_in_place) || std::ranges::any_of(graphs_, [&](const auto& entry) {
        return !pools_read_in_place(*entry.second->graph, reaches).empty();
      })) {
    return "weights that graphs read in place";
  }
  if (arriving(&Arrived::used) || !CallersBuffers::users(reaches).empty() ||
      CallersBuffers::core_of_network(reaches).has_value()) {
    return "a buffer that graphs write as they execute";
  }
  return nullptr;
}

GraphRegistry::Arrival::~Arrival() {
  if (number_ != 0) instance().end_arrival(number_);
}

void GraphRegistry::end_arrival(uint64_t number) {
  const std::lock_guard lock(graphs_mutex_);
  arrivals_.erase(number);
  --in_place_readers_;
  slots_changed();
}

// A call takes its graph's turn before it looks for readers of what it writes, and holds it until it has written: once
// the turn has passed, the call has ended or sees the arrival. Of the calls that this thread works for, only one that
// writes none of the bytes may go on around it: the other would change them unrecorded under the graph.
void GraphRegistry::wait_for_calls_under_way(std::span<const std::span<const std::byte>> bytes) {
  for (uint64_t next = 0;;) {
    std::optional<GraphHold> graph;
    {
      const std::lock_guard lock(graphs_mutex_);
      if (next >= kIdEnd) return;
      const auto found = graphs_.lower_bound(static_cast<uint32_t>(next));
      if (found == graphs_.end()) return;
      next = uint64_t{found->first} + 1;
      graph.emplace(hold(*found->second));
    }
    Turn& turn = (*graph)->turn();
    switch (turn.take()) {
      case Turn::Taking::kTaken:
        turn.unlock();
        break;
      case Turn::Taking::kHeldHere:
        if (const Graph::Writes& writes = (*graph)->call_writes(); writes && std::ranges::any_of(bytes, writes)) {
          throw std::logic_error("graph " + std::to_string((*graph)->id()) +
                                 " writes, in the call that this thread works for, bytes that the graph would read in "
                                 "place or use, and would not see that write");
        }
        break;
      case Turn::Taking::kBusy:
        throw std::logic_error("graph " + std::to_string((*graph)->id()) +
                               " is in use, and may be writing bytes that the graph reads in place or uses, and this "
                               "thread may not wait");
    }
  }
}

GraphRegistry::WriteUnderWay& GraphRegistry::WriteUnderWay::operator=(WriteUnderWay&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) instance().end_write(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

GraphRegistry::WriteUnderWay::~WriteUnderWay() {
  if (id_ != 0) instance().end_write(id_);
}

GraphRegistry::Slots::iterator GraphRegistry::find_handle(const VelkorNNGraph* handle) {
  return std::ranges::find_if(graphs_, [&](const auto& entry) {
    return static_cast<const VelkorNNGraph*>(entry.second->graph.get()) == handle;
  });
}

GraphHold GraphRegistry::hold_parent(const Graph* child) {
  const std::lock_guard lock(graphs_mutex_);
  for (const auto& [id, slot] : graphs_) {
    if (slot->graph->is_parent() && slot->graph->get_child() == child) return hold(*slot);
  }
  return {};
}

GraphRegistry::Deleting GraphRegistry::may_delete(const Slot& slot) const {
  const Graph* const graph = slot.graph.get();
  if (lock_order::held_here(LockRank::kGraphHold, graph)) return Deleting::HeldByCaller;
  if (holds_of(slot) != 0 && !lock_order::may_wait(LockRank::kGraphHold, graph->id(), graph, {&graphs_mutex_})) {
    return Deleting::Busy;
  }
  return Deleting::Deleted;
}

// Nobody can name a graph that is taken out to give back the VTCM that retention keeps for it, and one of the holders
// that the delete waits for may wait for that VTCM: an execution that runs the graph as a subgraph does when it waits
// for its turn, and so may any call of a holder of another graph that is taken out too, such as one from a log
// callback. So the VTCM of every graph taken out goes back whenever no execution uses its reservation: before the
// wait, and again whenever a hold ends, for the execution that ended may have kept it.
void GraphRegistry::wait_for_holds(std::unique_lock<RankedMutex>& lock, const std::vector<SlotPtr>& slots) {
  const auto give_back_idle_vtcm = [&] {
    for (const auto& slot : slots) {
      if (!slot) continue;
      if (VtcmReq* const request = slot->graph->executor().vtcm_slice().request()) request->release_if_idle();
    }
  };
  // Ranked as a wait for the first of those that have holders, which the others follow in the order of ids.
  uint64_t first = lock_order::kAfterEveryKey;
  for (const auto& slot : slots) {
    if (!slot) continue;
    std::atomic_ref(slot->holds).fetch_or(kAwaited);
    if (holds_of(*slot) != 0) first = std::min<uint64_t>(first, slot->graph->id());
  }
  hold_ended_.wait(lock, {LockRank::kGraphHold, first, &hold_ended_, "the holds of a graph that is deleted"}, [&] {
    give_back_idle_vtcm();
    return std::ranges::all_of(slots, [](const auto& slot) { return !slot || holds_of(*slot) == 0; });
  });
}

GraphRegistry::Deleting GraphRegistry::delete_locked(std::unique_lock<RankedMutex>& lock, uint32_t id,
                                                     std::vector<SlotPtr>& deleted) {
  const auto found = graphs_.find(id);
  if (found != graphs_.end()) {
    if (const Deleting refused = may_delete(*found->second); refused != Deleting::Deleted) return refused;
    deleted.push_back(std::move(found->second));
    graphs_.erase(found);
    slots_changed();
  }
  {
    const std::lock_guard abort_lock(abort_mutex_);
    init_aborted_.erase(id);
  }
  const bool was_reserved = unreserve(id);
  if (deleted.empty() && !was_reserved) return Deleting::Unknown;
  wait_for_holds(lock, deleted);
  return Deleting::Deleted;
}

// The graphs are destroyed outside the lock, which the calls of other graphs need. Their lines reach the log callback
// once they are gone: a graph that is being destroyed may still keep the VTCM that the callback's calls wait for.
GraphRegistry::Deleting GraphRegistry::delete_handle(const VelkorNNGraph* handle, GraphOwner owner) {
  const lock_order::Deferring destroying;  // lives longer than what it destroys
  std::vector<SlotPtr> deleted;
  std::unique_lock lock(graphs_mutex_);
  const auto found = find_handle(handle);
  if (found == graphs_.end()) return Deleting::Unknown;
  if (found->second->owner != owner) return Deleting::OtherOwners;
  const Deleting deleting = delete_locked(lock, found->first, deleted);
  lock.unlock();
  return deleting;
}

// A program, a backend or a holder reaches its graphs by the handles or ids that it was given, and would reach
// whatever graph took the place of one that went without it: they are left to their owners.
GraphRegistry::Deleting GraphRegistry::delete_all_graphs(GraphOwner owner) {
  const lock_order::Deferring destroying;  // lives longer than what it destroys
  std::vector<SlotPtr> deleted;
  {
    std::unique_lock lock(graphs_mutex_);
    for (const auto& [id, slot] : graphs_) {
      if (slot->owner != owner) continue;
      if (const Deleting refused = may_delete(*slot); refused != Deleting::Deleted) return refused;
    }
    for (auto entry = graphs_.begin(); entry != graphs_.end();) {
      if (entry->second->owner != owner) {
        ++entry;
      } else {
        deleted.push_back(std::move(entry->second));
        entry = graphs_.erase(entry);
      }
    }
    slots_changed();
    std::erase_if(reserved_, [&](const auto& run) { return run.second.owner == owner; });
    {
      const std::lock_guard abort_lock(abort_mutex_);
      std::erase_if(init_aborted_, [&](uint32_t id) { return !graphs_.contains(id) && !reserved(id); });
    }
    wait_for_holds(lock, deleted);
  }
  deleted.clear();
  return Deleting::Deleted;
}

bool GraphRegistry::adopt(const VelkorNNGraph* handle, GraphOwner owner) {
  const std::lock_guard lock(graphs_mutex_);
  const auto found = find_handle(handle);
  if (found == graphs_.end()) return false;
  GraphOwner& recorded = found->second->owner;
  if (recorded != GraphOwner::Client && recorded != owner) return false;
  recorded = owner;
  slots_changed();
  return true;
}

std::optional<GraphOwner> GraphRegistry::owner_of(const VelkorNNGraph* handle) {
  const std::lock_guard lock(graphs_mutex_);
  const auto found = find_handle(handle);
  return found != graphs_.end() ? std::optional(found->second->owner) : std::nullopt;
}

void GraphRegistry::trigger_init_abort(uint32_t id) {
  KIVRA_INFO(kSource, 568, "[InitAbort] Init Abort triggered for %u\n", id);
  const std::lock_guard lock(abort_mutex_);
  init_aborted_.insert(id);
}

void GraphRegistry::set_default_init_state(uint32_t id) {
  KIVRA_INFO(kSource, 575, "[DefaultInitStatus] Graph %u set to default init state\n", id);
  const std::lock_guard lock(abort_mutex_);
  init_aborted_.erase(id);
}

bool GraphRegistry::is_init_aborted(uint32_t id) {
  const std::lock_guard lock(abort_mutex_);
  return init_aborted_.contains(id);
}

}  // namespace kivra
