#include "formats/graph_blob/weight_blob.h"

#include <algorithm>

#include "platform/api_log.h"

namespace vrek::daxel::blob {
namespace {

constexpr uint32_t kDescriptorMagic = 0x71C43C9B;
constexpr uint32_t kNameEndMarker = 0xEBBE003E;  // its first byte is the name's closing '>'
constexpr uint64_t kUnitBytes = 64;
constexpr uint8_t kFarKind = 0x10;
constexpr uint8_t kDemandPagedKind = 0x20;

struct DescriptorHeader {
  uint32_t magic;
  uint32_t lengthUnits : 24;
  uint32_t headerRecords : 8;
  uint16_t extentCount;
  uint16_t unused;
  uint32_t poolCount;
};

struct ExtentRecord {
  uint8_t alignmentExponent;
  uint8_t kind;
  uint32_t offsetUnits;
  uint32_t sizeUnits;
  uint32_t unused;
};

struct Trailer {
  char nameStart[kWeightBlobNameLength - 1];
  uint32_t marker;
};

static_assert(sizeof(DescriptorHeader) == 16 && sizeof(ExtentRecord) == 16 && sizeof(Trailer) == 48);

std::optional<DescriptorHeader> readHeader(Bytes weights) {
  const std::optional<DescriptorHeader> header = loadAt<DescriptorHeader>(weights, 0);
  return header && header->magic == kDescriptorMagic ? header : std::nullopt;
}

}  // namespace

std::optional<std::vector<WeightExtent>> readWeightExtents(Bytes weights) {
  const std::optional<DescriptorHeader> header = readHeader(weights);
  if (!header) return std::nullopt;
  std::vector<WeightExtent> extents;
  for (uint32_t i = 0; i < header->extentCount; ++i) {
    const auto record = loadAt<ExtentRecord>(weights, (header->headerRecords + i) * sizeof(ExtentRecord));
    if (!record) return std::nullopt;
    extents.push_back({.size = record->sizeUnits * kUnitBytes,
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
  const std::optional<DescriptorHeader> header = readHeader(weights);
  if (!header || header->lengthUnits == 0) return VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  const auto trailer = loadAt<Trailer>(weights, header->lengthUnits * kUnitBytes - sizeof(Trailer));
  if (!trailer || trailer->marker != kNameEndMarker) return VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  name = std::string(trailer->nameStart, sizeof trailer->nameStart) + '>';
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel::blob
