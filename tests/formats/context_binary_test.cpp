#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>

#include "formats/api/deep_copy.h"
#include "formats/context_binary/binary_layout.h"
#include "formats/context_binary/context_binary_serializer.h"
#include "testing/byte_fixture.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using Info = VrekSystemContext_BinaryInfo_t;

constexpr uint32_t kUndefined = 0x7FFFFFFF;

template <typename T>
std::vector<T> listOf(const T* elements, size_t count) {
  return {elements, elements + count};
}

// A version-1 info whose 32-bit blob size is 5 and whose 64-bit one is 7, with "abc" in the root's 32-bit vector and
// "hello" in its 64-bit one.
ByteString handWrittenMetadata(bool narrowBlob, bool wideBlob, uint64_t wideLength = 5) {
  ByteString out;
  out.u32({16}).u16({10, 24, 4, uint16_t(narrowBlob ? 8 : 0), uint16_t(wideBlob ? 16 : 0), 0});
  out.u32({12, 32, 128, 0}).u64({128});                                  // root
  out.u16({10, 16, 4, 8, 12, 0}).u32({12, 1, 1, 40});                    // versioned wrapper
  out.u16({34, 48, 4, 0, 8, 20, 0, 0, 0, 0, 0, 32, 0, 0, 0, 0, 40, 0});  // the info's vtable
  out.u32({36, 6, 2, 40, 0, 5, 51, 9, 5, 0}).u64({7});                   // the info
  return out.u32({3}).text("abc").padTo(160).u64({wideLength}).text("hello");
}

ByteString versionWords(uint8_t minor, uint8_t major = 2) {
  return ByteString().u8({0, 0, 0, major, 0, 0, 0, minor, 0, 0, 0, 255});
}

// Any byte-order flag but 0 means little-endian.
ByteString currentBinary(Bytes metadata, uint8_t byteOrder = 1) {
  const auto field = [=](uint64_t value) { return byteOrder != 0 ? value : __builtin_bswap64(value); };
  return versionWords(3)
      .u8({0, 0, 0, byteOrder})
      .u64({field(metadata.size()), field(43 + metadata.size()), field(4)})
      .append(metadata)
      .u8({0, 0, 0})
      .text("blob");
}

Vrek_ErrorHandle_t parse(Bytes binary) { return ContextBinarySerializer().parseContextBinary(binary); }

Vrek_ErrorHandle_t findBlob(Bytes binary) {
  Bytes blob;
  Vrek_Version_t version;
  return ContextBinarySerializer::getContextBlob(binary, blob, nullptr, &version);
}

TEST(ContextBinary, ReadsEveryGenerationAndByteOrder) {
  const struct {
    ByteString binary;
    std::string_view blob;
    uint64_t blobSizeField;
  } kCases[] = {
      {versionWords(0).append(handWrittenMetadata(true, true)), "abc", 5},
      {versionWords(1).append(handWrittenMetadata(false, true)), "hello", 5},
      {versionWords(2).u32({0}).append(handWrittenMetadata(false, true)), "hello", 7},
      {currentBinary(handWrittenMetadata(false, false), true), "blob", 7},
      {currentBinary(handWrittenMetadata(false, false), false), "blob", 7},
      {currentBinary(handWrittenMetadata(false, false), 2), "blob", 7},
  };
  for (const auto& [binary, expectedBlob, blobSizeField] : kCases) {
    Bytes found, parsed;
    Vrek_Version_t core{}, backend{};
    ASSERT_EQ(ContextBinarySerializer::getContextBlob(binary, found, &core, &backend), 0u);
    EXPECT_EQ(asText(found), expectedBlob);
    EXPECT_EQ(std::tie(core.minor, backend.major, backend.minor, backend.patch), std::tuple(40u, 5u, 51u, 9u));

    ContextBinarySerializer reader;
    ASSERT_EQ(reader.parseContextBinary(binary), 0u);
    ASSERT_EQ(reader.getParsedContextBlob(parsed), 0u);
    EXPECT_EQ(parsed.data(), &binary[asText(binary).rfind(expectedBlob)]) << "the blob is not copied";
    EXPECT_EQ(reader.getContextBinaryInfo()->backendId, 6u);
    EXPECT_EQ(reader.getContextBinaryInfo()->contextBlobSize, blobSizeField);
  }
}

TEST(ContextBinary, RefusesWithTheStatusOfTheFault) {
  const ByteString metadata = handWrittenMetadata(false, true);
  const ByteString garbage = currentBinary(ByteString().padTo(64));
  // The 64-bit blob moved back by four bytes, off the alignment of its length word.
  ByteString misaligned = handWrittenMetadata(false, true);
  misaligned.padTo(156).u64({5}).text("hello");
  std::ranges::copy(ByteString().u64({124}), misaligned.begin() + 32);
  const struct {
    ByteString binary;
    Vrek_ErrorHandle_t found, parsed;
  } kCases[] = {
      {versionWords(0, 3).append(metadata), 30001, 30001},
      {versionWords(4).append(metadata), 30001, 30001},
      {currentBinary(metadata).text("x"), 30010, 30010},
      {versionWords(3).u32({1 << 24}).u64({UINT64_MAX - 8, 40, 8, 0}), 30010, 30010},
      {versionWords(3).u32({1 << 24}).u64({0, 56, UINT64_MAX - 7, 0}), 30010, 30010},
      {garbage, 30010, 30002},
      {versionWords(3).u32({1 << 24}).u64({metadata.size(), 48, metadata.size() - 8}).append(metadata), 30010, 30010},
      {versionWords(1).append(handWrittenMetadata(false, true, 6)), 30010, 30002},
      {versionWords(1).append(handWrittenMetadata(false, true, UINT64_MAX)), 30010, 30002},
      {versionWords(1).append(misaligned), 30010, 30002},
      {versionWords(1).append(handWrittenMetadata(false, false)), 30002, 0},
  };
  for (const auto& [binary, found, parsed] : kCases) {
    EXPECT_EQ(findBlob(binary), found) << &binary - &kCases[0].binary;
    EXPECT_EQ(parse(binary), parsed) << &binary - &kCases[0].binary;
  }
  Bytes blob;
  EXPECT_EQ(ContextBinarySerializer::getContextBlob(garbage, blob), 0u) << "no version is asked for";
}

// Builds metadata by slot numbers, without the schema that the reader and the writer share.
class BySlot {
 public:
  using Ref = flatbuffers::Offset<void>;
  struct Field {
    Field(int slot, uint32_t word) : slot(slot), word(word) {}
    Field(int slot, Ref ref) : slot(slot), ref(ref) {}
    int slot;
    uint32_t word = 0;
    Ref ref;
  };

  Ref table(const std::vector<Field>& fields) {
    const auto start = builder_.StartTable();
    for (const auto& [slot, word, ref] : fields) {
      const auto position = flatbuffers::FieldIndexToOffset(slot);
      ref.IsNull() ? builder_.AddElement(position, word) : builder_.AddOffset(position, ref);
    }
    return builder_.EndTable(start);
  }

  template <typename T = Ref>
  Ref list(const std::vector<T>& elements) {
    return builder_.CreateVector(elements).Union();
  }
  Ref text(const char* characters) { return builder_.CreateString(characters).Union(); }
  Ref versioned(uint32_t version, Ref body) { return table({{0, version}, {1, version}, {2, body}}); }

  // Parses a version-3 info with these fields.
  const Info* parse(const std::vector<Field>& fields, uint32_t unionType = 3) {
    builder_.Finish(table({{0, table({{0, 3}, {1, unionType}, {2, table(fields)}})}}));
    const auto status = reader.parseContextBinary(currentBinary({builder_.GetBufferPointer(), builder_.GetSize()}));
    builder_.Clear();
    return status == 0 ? reader.getContextBinaryInfo() : nullptr;
  }

  const Vrek_Tensor_t* parseTensor(const std::vector<Field>& fields) {
    const Info* info = parse({{7, 1}, {8, list({table(fields)})}});
    return info ? info->contextTensors : nullptr;
  }

  ContextBinarySerializer reader;

 private:
  flatbuffers::FlatBufferBuilder builder_;
};

constexpr uint32_t kHalf = 0x3F000000;

TEST(ContextBinary, FindsEachFieldInItsSlot) {
  BySlot b;
  const auto input = b.table({{0, 7},
                              {1, 12},
                              {2, 1},
                              {3, 0x0408},
                              {4, 1},
                              {6, 2},
                              {7, b.list<uint32_t>({3, 4})},
                              {9, b.text("in")},
                              {10, 1},
                              {11, b.list<uint8_t>({0, 1})},
                              {12, b.table({{1, b.table({{0, 5}, {1, 2}})}})},
                              {13, 8},
                              {14, 5},
                              {15, b.table({{0, 1}, {1, 4}, {2, 2}, {3, 1}, {4, b.list<float>({0.5f})}})}});
  const auto output = b.table({{5, b.table({{0, kHalf}, {1, 3}})}});
  const auto graphV1 = b.table({{0, b.text("net")}, {1, 1}, {2, b.list({input})}, {3, 1}, {4, b.list({output})}});
  const auto graphV2 = b.table({{0, graphV1}, {1, 1}, {2, b.list({b.table({{0, 9}})})}});
  const auto graph = b.versioned(3, b.table({{0, graphV2}, {1, 2}, {2, b.list<uint8_t>({1, 2})}}));
  const auto core = b.table({{0, 1}, {1, b.table({{0, 4}, {1, 5}, {2, b.list<uint8_t>({6})}})}});
  const auto device = b.table({{0, 1}, {1, b.table({{0, 2}, {1, 3}, {2, b.list({core})}, {3, b.list<uint8_t>({7})}})}});
  const Info* info = b.parse({{1, b.text("build")},
                              {9, 1},
                              {10, b.list({graph})},
                              {12, 1},
                              {13, b.table({{0, b.list({device})}})},
                              {14, 1},
                              {15, b.list<uint8_t>({8})},
                              {16, 57}});
  ASSERT_TRUE(info);
  EXPECT_STREQ(info->buildId, "build");
  EXPECT_EQ(info->socModel, 57u);
  EXPECT_EQ(asText(asBytes(info->contextMetadata, info->contextMetadataSize)), "\10");
  EXPECT_EQ(info->platformInfo->hwDevices[0].deviceType, 3u);
  EXPECT_EQ(info->platformInfo->hwDevices[0].cores[0].coreType, 5u);
  EXPECT_THAT(b.reader.extensions().devices.at(2), ElementsAre(7));
  EXPECT_THAT(b.reader.extensions().cores.at({2, 4}), ElementsAre(6));
  EXPECT_STREQ(info->graphs[0].graphName, "net");
  EXPECT_EQ(info->graphs[0].updateableTensors[0].id, 9u);
  EXPECT_EQ(asText(asBytes(info->graphs[0].graphBlobInfo, info->graphs[0].graphBlobInfoSize)), "\1\2");

  const Vrek_Tensor_t& in = info->graphs[0].inputs[0];
  EXPECT_STREQ(in.name, "in");
  EXPECT_EQ(std::tie(in.version, in.id, in.type, in.dataType, in.memType), std::tuple(2u, 7u, 11u, 0x0408u, 1u));
  EXPECT_THAT(listOf(in.dimensions, in.rank), ElementsAre(3, 4));
  EXPECT_THAT(listOf(in.isDynamicDimension, in.rank), ElementsAre(0, 1));
  EXPECT_EQ(std::tie(in.sparseParams.numSpecifiedElements, in.sparseParams.numSparseDimensions), std::tuple(5u, 2u));
  const auto& mapped = *in.quantizeParams.bwAxisScaleOffsetMapped;
  EXPECT_EQ(std::tie(mapped.axis, mapped.bitwidth, mapped.encodingMapping, mapped.scales[0], mapped.offsets),
            std::tuple(1, 4u, 2u, 0.5f, nullptr));

  const Vrek_Tensor_t& out = info->graphs[0].outputs[0];
  const Vrek_QuantizeParams_t& legacy = out.quantizeParams;
  EXPECT_EQ(std::tie(out.version, out.memType), std::tuple(1u, kUndefined));
  EXPECT_EQ(std::tie(legacy.encoding, legacy.scaleOffset.scale, legacy.scaleOffset.offset), std::tuple(0u, 0.5f, 3));

  // Sparse parameters alone make a tensor of version 2; only the hybrid layout takes the counts.
  BySlot sparse;
  const Vrek_Tensor_t* other = sparse.parseTensor({{2, 1}, {12, sparse.table({{0, 1}, {1, sparse.table({{0, 5}})}})}});
  ASSERT_TRUE(other);
  EXPECT_EQ(std::tie(other->version, other->sparseParams.numSpecifiedElements), std::tuple(2u, 0u));
  EXPECT_EQ(other->isDynamicDimension, nullptr);
}

TEST(ContextBinary, TrustsNeitherUnionsNorCounts) {
  BySlot b;
  EXPECT_TRUE(b.parse({}));
  EXPECT_FALSE(b.parse({}, 9)) << "the info was not verified as the table that its version names";
  EXPECT_FALSE(b.parse({{9, 1}, {10, b.list({b.table({{0, 3}, {1, 1}, {2, b.table({})}})})}}));
  EXPECT_FALSE(b.parse({{7, 3}, {8, b.list({b.table({}), b.table({})})}}));
  EXPECT_FALSE(b.parse({{14, 9}, {15, b.list<uint8_t>({1})}}));
  EXPECT_FALSE(b.parseTensor({{6, 3}, {7, b.list<uint32_t>({1, 2})}}));
  EXPECT_FALSE(b.parseTensor({{6, 2}, {7, b.list<uint32_t>({1, 2})}, {11, b.list<uint8_t>({1})}}));

  // A tensor survives bad quantization: a union of another type than the encoding's, and a count beyond its vector.
  for (const uint32_t unionType : {1, 9, 4}) {
    const Vrek_Tensor_t* tensor = b.parseTensor({{13, 3}, {14, unionType}, {15, b.table({{2, 1000}})}});
    ASSERT_TRUE(tensor);
    EXPECT_EQ(tensor->quantizeParams.encoding, kUndefined);
  }
}

class WrittenBinary : public ::testing::Test {
 protected:
  std::vector<uint8_t> write(ContextBinarySerializer& writer, uint32_t alignment = 1) {
    uint64_t size = 0;
    EXPECT_EQ(writer.setContextBlobAlignment(alignment), 0u);
    EXPECT_EQ(writer.setContextBlob(blob), 0u);
    EXPECT_EQ(writer.serializeContextBinaryInfo(size), 0u);
    std::vector<uint8_t> binary(size, 0xEE);
    EXPECT_EQ(writer.writeContextBinary(binary, size), 0u);
    return binary;
  }

  std::vector<uint8_t> write(uint32_t alignment = 1) {
    ContextBinarySerializer writer;
    EXPECT_EQ(writer.setContextBinaryInfo(info), 0u);
    writer.addDeviceInfoExtension(3, blob);
    writer.addCoreInfoExtension(3, 4, blob);
    return write(writer, alignment);
  }

  Vrek_ErrorHandle_t serialize() {
    ContextBinarySerializer writer;
    uint64_t size = 0;
    const auto status = writer.setContextBinaryInfo(info);
    return status ? status : writer.serializeContextBinaryInfo(size);
  }

  Vrek_Tensor_t tensor(uint32_t version, Vrek_QuantizeParams_t quantization) {
    return {.version = version,
            .id = 1,
            .name = "t",
            .type = VREK_TENSOR_TYPE_OPTIONAL_APP_WRITE,
            .dataType = VREK_DATATYPE_UFIXED_POINT_8,
            .quantizeParams = quantization,
            .rank = 2,
            .dimensions = dims,
            .isDynamicDimension = dynamic,
            .sparseParams = {VREK_SPARSE_LAYOUT_UNDEFINED}};
  }

  ByteString blob = ByteString().text("the blob");
  uint32_t dims[2] = {2, 5};
  uint8_t dynamic[2] = {1, 0};
  float scales[2] = {0.5f, 0.25f};
  int32_t offsets[2] = {-1, -2};
  Vrek_ScaleOffset_t pairs[2] = {{1.5f, -3}, {2.5f, -4}};
  Vrek_BwAxisScaleOffsetMapped_t mapped{4, 1, 2, 2, scales, offsets};
  Vrek_Tensor_t tensors[6] = {
      tensor(1, {.definition = 1, .encoding = 0, .scaleOffset = {0.125f, -128}}),
      tensor(2, {.definition = 1, .encoding = 1, .axisScaleOffset = {1, 2, pairs}}),
      tensor(1, {.definition = 1, .encoding = 2, .bwScaleOffset = {6, 0.75f, -9}}),
      tensor(2, {.definition = 1, .encoding = 3, .bwAxisScaleOffset = {4, 1, 2, scales, offsets}}),
      tensor(2, {.definition = 1, .encoding = 8, .bwAxisScaleOffsetMapped = &mapped}),
      tensor(1, {.definition = kUndefined, .encoding = VREK_QUANTIZATION_ENCODING_BLOCK}),
  };
  VrekSystemContext_GraphInfo_t graph{3, "net", 4, tensors, 2, tensors + 4, 1, tensors, sizeof dims, dims};
  VrekDevice_CoreInfo_t core{1, 4, 5};
  VrekDevice_HardwareDeviceInfo_t device{1, 3, 0, 1, &core};
  VrekDevice_PlatformInfo_t platform{1, 1, &device};
  Info info{.version = 3,
            .backendId = 6,
            .buildId = "build",
            .coreApiVersion = {2, 40, 0},
            .backendApiVersion = {5, 51, 0},
            .socVersion = "",
            .hwInfoBlobSize = 2,
            .hwInfoBlob = dynamic,
            .contextBlobSize = 8,
            .numContextTensors = 1,
            .contextTensors = tensors,
            .numGraphs = 1,
            .graphs = &graph,
            .platformInfo = &platform,
            .contextMetadataSize = 8,
            .contextMetadata = dims,
            .socModel = 57};
};

TEST_F(WrittenBinary, HasTheCurrentHeaderAndAnAlignedBlob) {
  const std::vector<uint8_t> binary = write(4096);
  const uint64_t metadataSize = *loadAt<uint64_t>(binary, 16);
  ByteString expected = ByteString().u32({2 << 24, 3 << 24, 0, 1 << 24}).u64({metadataSize, 4096, 8});
  EXPECT_EQ(binary, expected.append(Bytes(binary).subspan(40, metadataSize)).padTo(4096).append(blob));
}

TEST_F(WrittenBinary, RoundTripsInEveryVersion) {
  for (const uint32_t version : {1, 2, 3}) {
    info.version = graph.version = version;
    const std::vector<uint8_t> binary = write();
    ContextBinarySerializer reader;
    ASSERT_EQ(reader.parseContextBinary(binary), 0u);
    EXPECT_EQ(write(reader), binary);

    const Info& read = *reader.getContextBinaryInfo();
    EXPECT_EQ(read.hwInfoBlobSize, version < 3 ? 2u : 0u);
    EXPECT_EQ(read.socModel, version == 3 ? 57u : 0u);
    EXPECT_EQ(reader.extensions().cores.size(), version >= 2 ? 1u : 0u);
    EXPECT_EQ(read.graphs[0].numUpdateableTensors, version >= 2 ? 1u : 0u);
    const Vrek_Tensor_t* in = read.graphs[0].inputs;
    const Vrek_Tensor_t* out = read.graphs[0].outputs;
    EXPECT_EQ(in[0].type, VREK_TENSOR_TYPE_OPTIONAL_APP_WRITE);
    EXPECT_EQ(in[0].quantizeParams.scaleOffset.offset, -128);
    EXPECT_EQ(in[1].quantizeParams.axisScaleOffset.scaleOffsets[1].scale, 2.5f);
    EXPECT_EQ(in[2].quantizeParams.bwScaleOffset.bitwidth, 6u);
    EXPECT_EQ(in[3].quantizeParams.bwAxisScaleOffset.bitwidth, 4u);
    EXPECT_EQ(in[3].quantizeParams.bwAxisScaleOffset.offsets[1], -2);
    EXPECT_EQ(out[0].quantizeParams.bwAxisScaleOffsetMapped->scales[1], 0.25f);
    EXPECT_EQ(out[1].quantizeParams.encoding, kUndefined);
  }
}

TEST_F(WrittenBinary, RefusesWhatTheFormatCannotHold) {
  const auto refusesWith = [&](auto& field, auto value) {
    const auto original = std::exchange(field, value);
    const bool refused = serialize() == 30002;
    field = original;
    return refused;
  };
  EXPECT_EQ(serialize(), 0u);
  EXPECT_TRUE(refusesWith(info.version, 4));
  EXPECT_TRUE(refusesWith(info.contextBlobSize, 0));
  EXPECT_TRUE(refusesWith(graph.version, 0));
  EXPECT_TRUE(refusesWith(graph.numOutputs, 0));
  EXPECT_TRUE(refusesWith(graph.graphName, nullptr));
  EXPECT_TRUE(refusesWith(tensors[2].version, 3)) << "a shortened tensor list must not be written";
  EXPECT_TRUE(refusesWith(tensors[2].memType, 3));
  EXPECT_TRUE(refusesWith(platform.version, 2));
  EXPECT_TRUE(refusesWith(device.numCores, 0));
  EXPECT_TRUE(refusesWith(core.version, 2));
}

TEST_F(WrittenBinary, KeepsItsOwnCopyAndNoticesAChangedContext) {
  const std::vector<uint8_t> expected = write();
  ContextBinarySerializer writer;
  writer.setContextBinaryInfo(info);
  writer.addDeviceInfoExtension(3, blob);
  EXPECT_EQ(writer.addDeviceInfoExtension(3, blob), 30001u);
  writer.addCoreInfoExtension(3, 4, blob);
  dims[0] = dynamic[0] = offsets[0] = pairs[0].offset = mapped.axis = core.coreType = 99;
  std::vector<uint8_t> binary = write(writer);
  EXPECT_EQ(binary, expected);

  uint64_t size = 0;
  EXPECT_EQ(writer.writeContextBinary(MutableBytes(binary).subspan(1), size), 30002u);
  binary.resize(binary.size() + 2, 0xEE);
  EXPECT_EQ(writer.writeContextBinary(binary, size), 0u);
  EXPECT_EQ(binary.back(), 0);

  graph.numInputs = 1;
  writer.setContextBinaryInfo(info);
  EXPECT_EQ(writer.serializeContextBinaryInfo(size), 30010u);
}

TEST_F(WrittenBinary, LetsTheBlobBeFilledInPlace) {
  ContextBinarySerializer writer;
  uint64_t size = 0;
  MutableBytes region;
  EXPECT_EQ(writer.serializeContextBinaryInfo(size), 30010u);
  writer.setContextBinaryInfo(info);
  writer.setContextBlobSize(12);
  writer.serializeContextBinaryInfo(size);
  std::vector<uint8_t> binary(size);
  ASSERT_EQ(writer.setBinaryBuffer(binary), 0u);
  EXPECT_EQ(writer.getContextBlobRegion(region), 30002u);
  ASSERT_EQ(writer.writeHeader(), 0u);
  ASSERT_EQ(writer.getContextBlobRegion(region), 0u);
  std::ranges::fill(region, '>');
  EXPECT_EQ(writer.writeIntoContextBlob(blob, 4), 0u);
  EXPECT_EQ(writer.writeIntoContextBlob(blob, 5), 30001u);
  EXPECT_EQ(writer.writeIntoContextBlob(blob, UINT64_MAX), 30001u);
  EXPECT_EQ(writer.setContextBlob(blob), 30002u);

  Bytes found;
  ASSERT_EQ(ContextBinarySerializer::getContextBlob(binary, found), 0u);
  EXPECT_EQ(asText(found), ">>>>the blob");

  binary.resize(binary.size() - 5);
  setContextBlobSizeField(binary, 7);
  ASSERT_EQ(ContextBinarySerializer::getContextBlob(binary, found), 0u);
  EXPECT_EQ(asText(found), ">>>>the");
}

TEST_F(WrittenBinary, SurvivesDamage) {
  for (const uint32_t version : {2, 3}) {
    info.version = version;
    const std::vector<uint8_t> binary = write();
    forEachTruncation(binary, [](auto cut) { EXPECT_EQ(parse(cut), cut.size() <= 40 ? 30001u : 30010u); });
    forEachMutation(binary, 6000, [](auto mutated) {
      findBlob(mutated);
      ContextBinarySerializer reader;
      if (reader.parseContextBinary(mutated) != 0) return;
      // A copy follows every pointer and count of what was read.
      OwnedBinaryInfo copy;
      EXPECT_TRUE(copyContextBinaryInfo(copy.record, *reader.getContextBinaryInfo(), copy.storage));
    });
  }
  const ByteString legacy = versionWords(1).append(handWrittenMetadata(false, true));
  forEachTruncation(legacy, [](auto cut) { EXPECT_EQ(findBlob(cut), cut.size() <= 12 ? 30001u : 30010u); });
  forEachMutation(legacy, 3000, [](auto mutated) {
    Bytes found;
    if (ContextBinarySerializer::getContextBlob(mutated, found) != 0) return;
    EXPECT_LE(found.data() + found.size(), mutated.data() + mutated.size());
  });
}

}  // namespace
}  // namespace vrek::testing
