#include "graph/load/barrel_element.h"

#include "graph/env/environment.h"
#include "platform/barrel.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr char kSource[] = "graph_registry";

constexpr uint32_t kElementIdStep = 0x10000;
// Barrels of this layout have no metadata, and the ids of their elements end in 1.
constexpr uint32_t kFirstLayout = 1;

// Which of the participants this load is for: a vector context if the core is split, or else the core.
struct Place {
  uint32_t index;
  uint32_t count;
};

Place place_of(const MultiCoreInfo& cores, const MultiVxuInfo& vxu) {
  if (vxu.count > 1) return {static_cast<uint32_t>(vxu.vxu), vxu.count};
  return {cores.core_id, cores.num_cores};
}

GraphStatus check_core_count(const McMetadata& metadata, Place place) {
  const size_t needed = count_optrace_entries(metadata);
  if (needed > place.count) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 404,
                      "Failed due to deserializing a graph with number of items greater than available number of "
                      "cores/VXUs.\n");
  }
  if (place.index < needed) return GraphStatus::Ok;
  KIVRA_WARNING(kSource, 410, "Skipping deserialization as number of cores/VXUs in barrel is less than core/VXU ID.\n");
  return GraphStatus::Mismatch;
}

bool load_barrel_metadata(std::span<const std::byte> barrel, McMetadata& metadata) {
  const std::span<const std::byte> record = barrel_get_mc_metadata(barrel);
  if (record.empty()) return KIVRA_FAIL(false, kSource, 294, "cannot locate multicore metadata blob\n");
  if (!failed(load_mc_metadata_from_buffer(metadata, record))) return true;
  return KIVRA_FAIL(false, kSource, 300, "Failed loading multicore metadata from barrel during deserialization\n");
}

GraphStatus unreadable_metadata(int line) {
  return KIVRA_FAIL(GraphStatus::BadMulticoreMetadata, kSource, line,
                    "Failed loading multicore metadata during deserialization\n");
}

GraphStatus select_from_barrel(uint32_t core_id, Place place, LoadRequest& request, McMetadata& metadata) {
  const std::span<const uint8_t> barrel = as_octets(request.serialized);
  const uint32_t layout = barrel_content_flag(barrel);
  if (layout > kFirstLayout && !load_barrel_metadata(request.serialized, metadata)) return unreadable_metadata(364);
  // A core that the network leaves idle has no element to look for.
  if (!metadata.empty()) {
    if (const GraphStatus status = check_core_count(metadata, place); failed(status)) return status;
  }

  const uint32_t id = kElementIdStep * (place.index + 1) + (layout == kFirstLayout ? 1 : 0);
  request.serialized = std::as_bytes(barrel_get_record(barrel, id));
  if (request.serialized.empty()) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 335, "Cannot locate subpickle blob_id = 0x%X\n", id);
  }
  KIVRA_DEBUG(kSource, 340, "Deserializing element %d (size=%zd) of a multipickle.\n", id, request.serialized.size());
  KIVRA_INFO(kSource, 378, "Core %d: Barrel. %zu metadata items. Pickle: %p (%zu bytes)\n", core_id, metadata.size(),
             request.serialized.data(), request.serialized.size());
  return GraphStatus::Ok;
}

}  // namespace

GraphStatus load_multicore_pickle(const MultiCoreInfo& cores, LoadRequest& request, McMetadata& metadata) {
  const std::span<const uint8_t> blob = as_octets(request.serialized);
  if (blob.data() == nullptr) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 353, "The barrel/pickle data buffer is null.\n");
  }
  const uint32_t core_id = cores.core_id;
  const Place place = place_of(cores, request.vxu);
  if (starts_with_magic(blob, kBarrelMagic)) return select_from_barrel(core_id, place, request, metadata);
  if (request.mc_metadata.data() == nullptr || !starts_with_magic(blob, kPickleMagic)) return GraphStatus::Ok;

  if (failed(load_mc_metadata_from_buffer(metadata, request.mc_metadata))) return unreadable_metadata(384);
  KIVRA_INFO(kSource, 390, "Core %d: Pickle. %zu metadata items.  Pickle: %p (%zu bytes)\n", core_id, metadata.size(),
             blob.data(), blob.size());
  return check_core_count(metadata, place);
}

}  // namespace kivra
