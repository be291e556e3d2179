/*
 * Gathers blob descriptors, gives each blob an offset, and writes the header and the table that
 * record them. Sizing and writing both go through `placeBlobs`, which sorts `blobs_` and stores
 * the offsets in it, so the same blobs get the same layout both times. `getBlobData` only looks up
 * the views that the last successful `initializeBuffer` left in `placements_`.
 */
#include "formats/gbc/gbc_builder.h"

#include <algorithm>

#include "formats/schemas/gbc_generated.h"
#include "platform/api_log.h"

namespace vrek::daxel::blob {
namespace {

constexpr Vrek_ErrorHandle_t kInvalidArgument = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;

// An alignment of 0 counts as 1, which leaves the offset as it is.
uint64_t aligned(uint64_t offset, const GBCBlobDescriptor& blob) {
  return saturatingRoundUp(offset, std::max<uint64_t>(blob.alignment, 1));
}

auto buildDescriptor(flatbuffers::FlatBufferBuilder& builder, const GBCBlobDescriptor& blob) {
  const auto name = builder.CreateString(blob.name);
  const auto label = builder.CreateString(blob.label);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> metadata;
  if (!blob.metadata.empty()) {
    // A byte vector would otherwise get only the alignment of its length field. This must come
    // right before the vector is created; empty metadata leaves the field out.
    builder.ForceVectorAlignment(blob.metadata.size(), 1, alignof(uint64_t));
    metadata = builder.CreateVector(blob.metadata.data(), blob.metadata.size());
  }
  return schema::CreateGBCBlobDescriptor(builder, name, blob.size, blob.alignment, label, blob.offset, metadata);
}

}  // namespace

Vrek_ErrorHandle_t GBCBuilder::registerBlob(const GBCBlobDescriptor& blob) {
  if (std::ranges::find(blobs_, blob.name, &GBCBlobDescriptor::name) != blobs_.end()) {
    return API_FAIL(kInvalidArgument, "GBC: Blob registration failed: duplicate name '%s'\n", blob.name.c_str());
  }
  blobs_.push_back(blob);
  return VREK_SUCCESS;
}

uint64_t GBCBuilder::calculateSize() { return placeBlobs().totalSize; }

Vrek_ErrorHandle_t GBCBuilder::initializeBuffer(MutableBytes buffer, Vrek_Version_t version) {
  if (gbcCheckBufferSize(buffer) != VREK_SUCCESS) {
    return API_FAIL(kInvalidArgument, "GBC: Buffer initialization failed: invalid buffer\n");
  }
  const Layout layout = placeBlobs();
  // An end that overflowed has saturated, so this check refuses it too. Past it, every blob's
  // range lies inside the buffer.
  if (buffer.size() < layout.totalSize) {
    return API_FAIL(kInvalidArgument,
                    "GBC: Buffer initialization failed: required size %" PRIu64 " exceeds provided buffer size %zu\n",
                    layout.totalSize, buffer.size());
  }

  const std::vector<uint8_t> contents = buildContents(layout);
  const GBCHeader header{version.major & 0xFF, version.minor & 0xFF, version.patch & 0xFF, contents.size()};
  kivra::store_unaligned(buffer.data(), header);
  std::ranges::copy(contents, buffer.begin() + sizeof header);

  // The views are made anew for this buffer, and those into an earlier one are dropped.
  placements_.clear();
  for (const GBCBlobDescriptor& blob : blobs_) placements_[blob.name] = buffer.subspan(blob.offset, blob.size);
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t GBCBuilder::getBlobData(const std::string& name, MutableBytes& data) const {
  // Cleared first, so that a failed lookup leaves no earlier view behind.
  data = {};
  const auto found = placements_.find(name);
  if (found == placements_.end()) {
    return API_FAIL(kInvalidArgument, "GBC: Blob access failed: blob '%s' not found\n", name.c_str());
  }
  data = found->second;
  return VREK_SUCCESS;
}

// The most strictly aligned blobs come first, which keeps the gaps small.
GBCBuilder::Layout GBCBuilder::placeBlobs() {
  // Sorting precedes measuring because the table lists the blobs in this order, and its padding
  // can depend on it. Blobs of equal alignment stay in the order of registration.
  std::ranges::stable_sort(blobs_, std::greater(), &GBCBlobDescriptor::alignment);
  // The table is measured with a layout of zeros. If it takes 200 bytes, `end` is 232: a blob of
  // 10 bytes aligned to 64 goes to 256, and one of 5 bytes aligned to 8 goes to 272, which makes
  // the total 277.
  uint64_t end = sizeof(GBCHeader) + buildContents({}).size();
  const uint64_t dataOffset = blobs_.empty() ? end : aligned(end, blobs_.front());
  for (GBCBlobDescriptor& blob : blobs_) {
    blob.offset = aligned(end, blob);
    end = saturatingAdd(blob.offset, blob.size);
  }
  return {dataOffset, end};
}

// Every scalar is stored even when it is 0, so the size of the result does not depend on the layout.
std::vector<uint8_t> GBCBuilder::buildContents(Layout layout) const {
  flatbuffers::FlatBufferBuilder builder;
  builder.ForceDefaults(true);
  std::vector<flatbuffers::Offset<schema::GBCBlobDescriptor>> descriptors;
  for (const GBCBlobDescriptor& blob : blobs_) descriptors.push_back(buildDescriptor(builder, blob));
  builder.Finish(schema::CreateGBCMetadataDirect(builder, layout.dataOffset, layout.totalSize, &descriptors));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace vrek::daxel::blob
