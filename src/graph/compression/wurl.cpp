#include "graph/compression/wurl.h"

#include <algorithm>

#include "graph/graph.h"
#include "platform/align.h"
#include "platform/cache.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "graph_wurl";

constexpr size_t kRegionUnit = 256;
constexpr size_t kRegionGap = 65536;
constexpr size_t kDataBytesPerMetadataByte = 256;
constexpr size_t kMetadataAlignment = 4096;
constexpr std::array<uint8_t, 3> kRegionApertureTypes = {0, 2, 0};

}  // namespace

GraphStatus Wurl::setup() {
  if (is_set_up_) return GraphStatus::Ok;
  finalize();
  lay_out_regions();

  const GraphOptions& options = graph_.options();
  const bool has_weights = graph_.traits().weight_compression.has_compressed_weights();
  const bool own_apertures = options.combine_weight_spill_fill_grenso_apertures ? !has_weights : options.enable_grenso;
  if (own_apertures && !spill_fill_setup()) KIVRA_ERROR(kSource, 497, "wurl_spill_fill_setup failed\n");
  if (has_weights && !weight_setup()) {
    return KIVRA_FAIL(GraphStatus::CompressionFailed, kSource, 503, "wurl_weight_setup failed\n");
  }

  if (const int result = graph_.ceng().register_apertures(); result != 0) {
    KIVRA_ERROR(kSource, 510, "acquire_aperture failed ret = %d\n", result);
    finalize();
    if (has_weights) return GraphStatus::CompressionFailed;
  }
  is_set_up_ = true;
  return GraphStatus::Ok;
}

// The regions that are not empty lie one after the other in the spill/fill pool, with a gap behind each.
void Wurl::lay_out_regions() {
  const std::span<std::byte> pool = graph_.allocator().spill_fill();
  size_t offset = 0;
  for (size_t k = 0; k < kRegions; ++k) {
    const size_t size = graph_.allocator().layout().aperture_sizes[k] * kRegionUnit;
    regions_[k] =
        size != 0 && range_fits(offset, size, pool.size()) ? pool.subspan(offset, size) : std::span<std::byte>();
    if (size != 0) offset += size + kRegionGap;
  }
}

bool Wurl::spill_fill_setup() {
  for (size_t k = 0; k < kRegions; ++k) {
    if (regions_[k].empty()) continue;
    const size_t metadata_bytes = regions_[k].size() / kDataBytesPerMetadataByte;
    region_metadata_[k] = graph_.allocator().tracked_aligned_alloc(kMetadataAlignment, metadata_bytes);
    os_dcache_inv(region_metadata_[k], metadata_bytes);
    if (!graph_.ceng().add_aperture({kRegionApertureTypes[k], regions_[k], region_metadata_[k]})) return false;
    aperture_mask_ |= 1u << k;
  }
  return true;
}

bool Wurl::weight_setup() {
  const std::vector<fa::WurlAperturePair>& pairs = graph_.allocator().layout().wurl_pairs;
  if (pairs.empty()) return false;

  const std::optional<size_t> combined = combined_region();
  bool has_aperture = false;
  for (const fa::WurlAperturePair& pair : pairs) {
    if (pair.data.empty() || !pair.metadata.data()) continue;
    os_dcache_cleaninv(pair.metadata.data(), pair.data.size() / kDataBytesPerMetadataByte);
    if (!graph_.ceng().add_aperture({.data = pair.data, .metadata = pair.metadata.data()})) return false;
    has_aperture = true;
  }
  // Without an aperture the engine is never asked, and ops would take compressed data for plain.
  const auto is_compressed = [](const fa::PoolDesc& pool) { return pool.tag & kCompressedTag; };
  if (!has_aperture && std::ranges::any_of(graph_.allocator().pools(), is_compressed)) return false;
  if (combined) aperture_mask_ |= 1u << *combined;
  return true;
}

// The spill/fill region that shares the weights' aperture.
std::optional<size_t> Wurl::combined_region() const {
  if (!graph_.options().combine_weight_spill_fill_grenso_apertures) return std::nullopt;
  std::optional<size_t> last;
  for (size_t k = 0; k < kRegions; ++k) {
    if (regions_[k].empty()) continue;
    if (last) {
      KIVRA_DEBUG(kSource, 455,
                  "Multiple compression formats detected, but coalesced apertures enabled. Defaulting to coalesced "
                  "apertures\n");
    }
    last = k;
  }
  return last;
}

void Wurl::finalize() {
  graph_.ceng().release_apertures();
  for (std::byte*& metadata : region_metadata_) {
    if (metadata) graph_.allocator().tracked_free(std::exchange(metadata, nullptr));
  }
  aperture_mask_ = 0;
  is_set_up_ = false;
}

}  // namespace kivra
