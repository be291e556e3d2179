#include "formats/graph_blob/weight_blob.h"

#include <algorithm>

#include "platform/api_log.h"
#include "platform/extent_descriptor.h"

namespace vrek::daxel::blob {
namespace {

using kivra::ExtentHeader;
using kivra::ExtentRecord;

constexpr uint8_t kFarKind = 0x10;
constexpr uint8_t kDemandPagedKind = 0x20;

}  // namespace

std::optional<std::vector<WeightExtent>> readWeightExtents(Bytes weights) {
  const std::optional<ExtentHeader> header = ExtentHeader::of(std::as_bytes(weights));
  if (!header) return std::nullopt;
  std::vector<WeightExtent> extents;
  for (uint32_t i = 0; i < header->extent_count; ++i) {
    const auto record = loadAt<ExtentRecord>(weights, (header->header_records + i) * sizeof(ExtentRecord));
    if (!record) return std::nullopt;
    extents.push_back({.size = record->size_units * kivra::kExtentUnitBytes,
                       .far = (record->kind & kFarKind) != 0,
                       .demandPaged = (record->kind & kDemandPagedKind) != 0});
  }
  return extents;
}

Vrek_ErrorHandle_t checkSharedWeightBlobMappability(Bytes weights, bool& farMappable) {
  constexpr Vrek_ErrorHandle_t kError = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  const auto extents = readWeightExtents(weights);
  if (!extents) {
    return API_FAIL(kError, "Failed to check shared weight blob for NEAR/FAR mappability, err: %" PRIu64 "\n", kError);
  }
  farMappable = !extents->empty() && std::ranges::all_of(*extents, &WeightExtent::far);
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t getSharedWeightBlobName(Bytes weights, std::string& name) {
  const std::optional<ExtentHeader> header = ExtentHeader::of(std::as_bytes(weights));
  if (!header || header->bytes() > weights.size()) return VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  const std::optional<std::string> stored = kivra::const_extent_name(std::as_bytes(weights.first(header->bytes())));
  if (!stored) return VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  name = *stored;
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel::blob
