/*
 * Keeps one process-wide list of which graph uses which buffer, guarded by a mutex. Claims and
 * drops change the list and then its atomic count; lookups test the count first and take the mutex
 * only if there is something to search. A claim goes through the graph registry, which runs the
 * actual entry as a callback.
 */
#include "graph/memory/callers_buffers.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "graph/graph_registry.h"
#include "graph/memory/weight_writes.h"
#include "platform/lock_order.h"
#include "platform/log.h"
#include "sim/immortal.h"

namespace kivra {
namespace {

struct Use {
  // Serves as an identity only: it is compared, never followed.
  const void* owner;
  uint32_t graph;
  std::span<const std::byte> buffer;
  BufferUse use;
  const void* network;
};

struct Uses {
  RankedMutex mutex{LockRank::kLeaf, "buffers of the caller's in use"};
  std::vector<Use> uses;
  std::atomic<size_t> count = 0;  // of `uses`, read without the mutex by every write that looks for their users
};

// Never destroyed, as graphs freed at exit still give theirs back.
Uses& all_uses() { return sim::immortal<Uses>(); }

bool claim_now(const void* owner, uint32_t graph, std::span<const std::byte> buffer, BufferUse use,
               const void* network) {
  Uses& all = all_uses();
  const std::lock_guard lock(all.mutex);
  // Only two spill uses can clash. Graphs on one core both have a null network and cores of one
  // network have the same one, so they may overlap; a core and a single-core graph, or cores of
  // two networks, may not. An owner never clashes with itself, so it can move its buffer to an
  // overlapping one.
  const auto clash = std::ranges::find_if(all.uses, [&](const Use& other) {
    return use == BufferUse::kSpills && other.use == BufferUse::kSpills && other.owner != owner &&
           other.network != network && overlap(other.buffer, buffer);
  });
  if (clash != all.uses.end()) {
    return KIVRA_FAIL(false, "runtime_alloc", __LINE__,
                      "%u: spill/fill buffer %p of %zu bytes is in use by graph %u, %s; the cores of a split network "
                      "pass data through theirs, and no other graph may spill there\n",
                      graph, static_cast<const void*>(buffer.data()), buffer.size(), clash->graph,
                      clash->network != nullptr ? "a core of a split network" : "which runs on one core");
  }
  // Comes after the clash test, so a refused claim leaves the owner's earlier use in place.
  std::erase_if(all.uses, [&](const Use& other) { return other.owner == owner && other.use == use; });
  all.uses.push_back({owner, graph, buffer, use, network});
  all.count = all.uses.size();
  return true;
}

}  // namespace

bool CallersBuffers::claim(const void* owner, uint32_t graph, std::span<const std::byte> buffer, BufferUse use,
                           const void* network) {
  return GraphRegistry::instance().claim_after_writes(buffer,
                                                      [&] { return claim_now(owner, graph, buffer, use, network); });
}

void CallersBuffers::drop(const void* owner) {
  Uses& all = all_uses();
  const std::lock_guard lock(all.mutex);
  std::erase_if(all.uses, [&](const Use& use) { return use.owner == owner; });
  all.count = all.uses.size();
}

std::vector<CallersBuffers::User> CallersBuffers::users(
    const std::function<bool(std::span<const std::byte>)>& reaches) {
  Uses& all = all_uses();
  std::vector<User> users;
  if (!any()) return users;
  // `reaches` is called with this mutex held, so it must not claim, drop or look up buffers
  // itself.
  const std::lock_guard lock(all.mutex);
  for (const Use& use : all.uses) {
    // A graph appears once for each of its buffers that is reached, so it can be listed more than
    // once.
    if (use.network == nullptr && reaches(use.buffer)) users.push_back({use.graph, use.buffer});
  }
  return users;
}

std::optional<uint32_t> CallersBuffers::core_of_network(
    const std::function<bool(std::span<const std::byte>)>& reaches) {
  Uses& all = all_uses();
  if (!any()) return std::nullopt;
  const std::lock_guard lock(all.mutex);
  // Answers the first match in the order of claims, even if several cores are reached.
  const auto found =
      std::ranges::find_if(all.uses, [&](const Use& use) { return use.network != nullptr && reaches(use.buffer); });
  return found != all.uses.end() ? std::optional(found->graph) : std::nullopt;
}

bool CallersBuffers::any() { return all_uses().count.load(std::memory_order_relaxed) != 0; }

}  // namespace kivra
