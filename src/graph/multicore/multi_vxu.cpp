/*
 * Places a graph on its vector context and connects it with its parent. `setup_vxu` comes first,
 * since `setup_multi_vxu` picks doorbells and entries by the context stored in the graph's
 * options. The wiring is done once, by the graph on the last context, and in both directions.
 */
#include "graph/multicore/multi_vxu.h"

#include <algorithm>

#include "graph/env/environment.h"
#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "graph";

// Far more than a send can name in one word; it keeps an index from outside from sizing the table at will.
constexpr uint32_t kMaxDoorbellIndex = 0xFFFF;

// Indexes 0 and 5 give 6 doorbells, and no entry at all still gives 1. The cap precedes the
// addition, so index 0xFFFFFFFF gives 65536 instead of wrapping to 0.
size_t doorbell_count(uint32_t vxu, const McMetadata& entries) {
  uint32_t highest = 0;
  for (const McEntry& entry : entries) {
    const auto* doorbell = std::get_if<DoorbellEntry>(&entry);
    if (doorbell && doorbell->vxu == vxu) highest = std::max(highest, doorbell->index);
  }
  return std::min(highest, kMaxDoorbellIndex) + 1;
}

void bind_to_peer(Executor& self, Executor& peer, const SlaveEntry& target) {
  const std::span<std::byte> memory = target.is_vtcm ? peer.vtcm() : peer.multicore().local_mailbox();
  self.multicore().set_mcid_ptr(target.mcid, memory);
  KIVRA_INFO(kSource, target.is_vtcm ? 838 : 834, "MCID %u: vxu=%u %s=%p\n", target.mcid, target.vxu,
             target.is_vtcm ? "vtcm" : "db", static_cast<void*>(memory.data()));
}

bool parse_multi_vxu_data(Executor& self, Executor& peer, const McMetadata& entries) {
  const uint32_t peer_vxu = vxu_of(peer.options());
  bool valid = true;
  for (const McEntry& entry : entries) {
    const auto* slave = std::get_if<SlaveEntry>(&entry);
    if (slave && slave->vxu == peer_vxu) bind_to_peer(self, peer, *slave);

    const auto* master = std::get_if<MasterEntry>(&entry);
    // The mask must name the peer alone: for a peer on context 1 it is 2, and 3 is refused. The
    // test against 32 comes first because a wider shift is undefined. A mismatch does not stop the
    // loop, so later ones are logged too.
    if (master && master->vxu == vxu_of(self.options()) && (peer_vxu >= 32 || master->port_mask != 1u << peer_vxu)) {
      valid = KIVRA_FAIL(false, kSource, 854, "Unknown port mask %x\n", master->port_mask);
    }
  }
  return valid;
}

}  // namespace

bool setup_vxu(Graph& graph, const VelkorNNEnv& env, const MultiVxuInfo& info) {
  if (info.vxu >= 0) {
    if (!serves_vxu(env, static_cast<uint32_t>(info.vxu))) return false;
    graph.options().vxu = info.vxu;
  }
  if (info.count <= 1 || !info.parent) return true;

  info.parent->adopt_child(graph);
  const uint32_t vxu = vxu_of(graph.options());
  if (vxu == vxu_of(info.parent->options())) {
    return KIVRA_FAIL(false, kSource, 402, "VXU of child graph must be different from parent's.\n");
  }
  return true;
}

bool setup_multi_vxu(Graph& graph, const MultiVxuInfo& info, const McMetadata& entries) {
  if (info.count > 1 && graph.options().vxu < 0) {
    return KIVRA_FAIL(false, kSource, 875, "Attempting to setup a multi-VXU graph but the Graph's VXU was not set.\n");
  }
  graph.executor().multicore().make_local_doorbells(doorbell_count(vxu_of(graph.options()), entries));
  // With a count of 2, context 0 stops here with only its own doorbells, and context 1 goes on. A
  // `vxu` of -1 becomes 0xFFFFFFFF and does not match.
  if (info.count < 2 || static_cast<uint32_t>(info.vxu) != info.count - 1) return true;

  const GraphHold parent = GraphRegistry::instance().hold_parent(&graph);
  if (!parent) return KIVRA_FAIL(false, kSource, 904, "Could not find parent of multi-VXU graph.\n");
  return parse_multi_vxu_data(graph.executor(), parent->executor(), entries) &&
         parse_multi_vxu_data(parent->executor(), graph.executor(), entries);
}

}  // namespace kivra
