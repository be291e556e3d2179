// A well-formed buffer may point at one table any number of times. Reading it must not multiply that into gigabytes.
#include <gtest/gtest.h>

#include "formats/context_binary/binary_metadata.h"
#include "formats/context_blob/context_metadata.h"
#include "formats/gbc/gbc_container.h"
#include "formats/schemas/context_binary_generated.h"
#include "formats/schemas/context_blob_generated.h"
#include "formats/schemas/gbc_generated.h"

namespace vrek::testing {
namespace {

using flatbuffers::FlatBufferBuilder;

// The name is stored once, so 20 references to it stand for 1,000,000 bytes of copies and 2,000
// for 100,000,000.
auto longName(FlatBufferBuilder& builder) { return builder.CreateString(std::string(50'000, 'n')); }

// The vector repeats one offset, so each further entry costs the buffer only the four bytes of
// that offset.
auto repeated(FlatBufferBuilder& builder, auto table, uint32_t times) {
  return builder.CreateVector(std::vector(times, table));
}

// The result is a view of the builder's memory, so the builder must outlive every use of it.
Bytes finished(FlatBufferBuilder& builder, auto root) {
  builder.Finish(root);
  return {builder.GetBufferPointer(), builder.GetSize()};
}

bool readsContextTensors(uint32_t times) {
  FlatBufferBuilder builder;
  const auto name = longName(builder);
  // FlatBuffers cannot write a string or a vector while a table is open, so the name exists before
  // this builder starts, and the tensor is finished before the vector that repeats it.
  schema::TensorInfoBuilder tensor(builder);
  tensor.add_name(name);
  const auto tensors = repeated(builder, tensor.Finish(), times);

  schema::ContextBinaryInfoV1Builder info(builder);
  info.add_num_context_tensors(times);
  info.add_context_tensors(tensors);
  const auto wrapper = schema::CreateContextBinaryInfo(builder, 1, schema::ContextBinaryInfoUnion::ContextBinaryInfoV1,
                                                       info.Finish().Union());

  const StoredMetadata metadata(finished(builder, schema::CreateContextBinaryMetadata(builder, wrapper)));
  PlatformExtensions extensions;
  // The reader runs only on a buffer that passed verification. A refusal by either gives false.
  return metadata.isVerified() && metadata.readContextBinaryInfo(false, extensions);
}

bool readsGraphs(uint32_t times) {
  FlatBufferBuilder builder;
  const auto graphs = repeated(builder, schema::CreateGraphEntry(builder, longName(builder)), times);
  const Bytes block = finished(builder, schema::CreateContextBlobMetadata(builder, 100, false, false, graphs));
  daxel::blob::ContextMetadata context;
  return deserializeContextMetadata(block, context) == VREK_SUCCESS;
}

bool readsBlobDescriptors(uint32_t times) {
  FlatBufferBuilder builder;
  const auto blobs = repeated(builder, schema::CreateGBCBlobDescriptor(builder, longName(builder)), times);
  const Bytes contents = finished(builder, schema::CreateGBCMetadata(builder, 0, 0, blobs));
  std::vector<uint8_t> container(sizeof(daxel::blob::GBCHeader) + contents.size());
  // A byte vector promises no alignment for the header, hence the unaligned store. The metadata
  // follows the header directly.
  kivra::store_unaligned(container.data(), daxel::blob::GBCHeader{.metadataSize = contents.size()});
  std::ranges::copy(contents, container.begin() + sizeof(daxel::blob::GBCHeader));
  std::vector<daxel::blob::GBCBlobDescriptor> descriptors;
  return gbcGetBlobDescriptors(container, descriptors) == VREK_SUCCESS;
}

// With 2,000 references the buffer stays near 58,000 bytes, while its copies would take about
// 1,700 times as much.
TEST(SharedTables, AreReadUnlessTheirCopiesDwarfTheBuffer) {
  for (const auto reads : {readsContextTensors, readsGraphs, readsBlobDescriptors}) {
    EXPECT_TRUE(reads(20));
    EXPECT_FALSE(reads(2000));
  }
}

}  // namespace
}  // namespace vrek::testing
