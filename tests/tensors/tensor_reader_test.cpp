#include <gmock/gmock.h>

#include <cstring>
#include <optional>

#include "tensors/pool_table.h"
#include "tensors/serial/deserializer.h"
#include "tensors/serial/tensor_record.h"
#include "tensors/tensor.h"
#include "testing/log_capture.h"

namespace kivra {
namespace {

using testing::ElementsAre;
using Words = std::vector<uint32_t>;

Words operator+(Words front, const Words& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

constexpr uint32_t kDefine = 1u << 31;
constexpr uint32_t kLinked = 1u << 30;
constexpr uint32_t kPoolBytes = 0x10000;
constexpr uint32_t kHalf = 0x3F000000;

// Pool 1 is VTCM, 2 is main memory, 3 is compressed and 4 has no memory yet. A gap lies between any two.
class TestPools : public PoolTable {
 public:
  uint32_t pool_count() const override { return 4; }
  PoolExtent pool(uint32_t id) const override {
    return {id == 4 ? nullptr : at(id, 0), kPoolBytes, id == 3 ? uint8_t{3} : uint8_t{0}};
  }
  std::byte* at(uint32_t id, uint32_t offset) const { return memory_.get() + (id - 1) * 2 * kPoolBytes + offset; }

 private:
  std::unique_ptr<std::byte[]> memory_ = std::make_unique<std::byte[]>(6 * kPoolBytes);
};

// A block-table item that selects a pool, at an offset that is a multiple of 256.
constexpr uint32_t select(uint32_t pool, uint32_t offset) { return pool << 22 | offset / 256 << 2 | 1; }
constexpr uint32_t table_header(uint32_t count) { return count << 14; }

enum class Encoding { Early, Compact };

class TensorReader : public testing::Test {
 protected:
  void open(Encoding encoding, Words words) {
    words_ = std::move(words);
    reader_.emplace(std::as_bytes(std::span(words_)), crate_);
    reader_->set_pools(pools_);
    reader_->tables().has_class_index = encoding == Encoding::Compact;
    reader_->tables().blocktables.resize(4);
  }

  const Tensor& read(const char* code) { return *crate_.emplace<Tensor>(*find_tensor_type(code), *reader_); }

  // Why reading bodies of these types fails the load; empty if it does not.
  std::string failure_of(Encoding encoding, const Words& words, const std::vector<const char*>& codes) {
    open(encoding, words);
    try {
      for (const char* code : codes) read(code);
    } catch (const std::exception& error) {
      return error.what();
    }
    return reader_->error() ? reader_->error() : "";
  }

  std::byte* at(uint32_t pool, uint32_t offset) const { return pools_.at(pool, offset); }

  vrek::testing::LogCapture log_;
  TestPools pools_;
  Crate crate_;
  Words words_;
  std::optional<Deserializer> reader_;
};

Words record_start(Encoding encoding, std::string_view code) {
  Words words = {0, static_cast<uint32_t>(code.size())};
  words.resize(2 + (code.size() + 3) / 4);
  std::memcpy(&words[2], code.data(), code.size());
  return encoding == Encoding::Early ? words + Words{0xBAD} : words;
}

// A tensor of one element, in storage of one block at offset 2048 of pool 2.
Words smallest_body(Encoding encoding, const TensorType& type) {
  if (type.is_shape()) return Words(type.layout.rank, 1);
  if (type.is_scalar()) return {type.dtype == DType::Float32 ? 0x40A00000u : 5};
  const Dims4& block = type.layout.block;
  const Words interface = is_quantized(type.dtype) ? Words{kDefine | 1, 3, kHalf} : Words{};
  const Words shape = {kDefine | 2, 0x4444, block[0], block[1], block[2], block[3]};
  if (encoding == Encoding::Early) return interface + shape + Words{select(2, 2048), 0xBAD};
  return interface + shape + (type.layout.is_indirect() ? Words{table_header(1), select(2, 2048)} : Words{0x00020020});
}

TEST_F(TensorReader, ReadsEveryTypeInBothEncodings) {
  for (const Encoding encoding : {Encoding::Early, Encoding::Compact}) {
    for (const TensorType& type : kTensorTypes) {
      SCOPED_TRACE(type.name);
      open(encoding, record_start(encoding, type.code) + smallest_body(encoding, type));
      const Tensor& tensor = *deserialize_tensor(*reader_);
      EXPECT_EQ(reader_->words_left(), 0);
      EXPECT_EQ(tensor.true_name(), type.code);
      EXPECT_EQ(tensor.element_count(), 1);
      EXPECT_EQ(tensor.get_float(0), type.is_scalar() ? 5.0f : is_quantized(type.dtype) ? -1.5f : 0.0f);
      if (type.layout.has_storage()) {
        EXPECT_THAT(tensor.blocks(), ElementsAre(at(2, 2048)));
      }
    }
  }
}

TEST_F(TensorReader, RefusesCodesWithoutAType) {
  for (const char* code : {"xwB", "XdB", "nl", "t", "yfB", "fBB"}) {
    open(Encoding::Early, record_start(Encoding::Early, code) + Words(8));
    EXPECT_THROW(deserialize_tensor(*reader_), std::runtime_error) << code;
  }
}

TEST_F(TensorReader, DecodesEveryFormOfADimension) {
  open(Encoding::Compact,
       {kDefine | 1, 0xCCCC0042, 0x0F3651, 0x02030010, 0x01000004, 9, 0x03010002, 0x10008, 1, 2, 7, 0x104, 0});
  const Shape& shape = read("f6i").shape();
  EXPECT_EQ(shape.flags, 0x42);
  EXPECT_THAT(shape.dims, ElementsAre(16, 4, 0x010002, 1, 2, 1));
  EXPECT_THAT(shape.max_dims, ElementsAre(19, 9, 0x10008, 1, 7, 1));
  EXPECT_THAT(shape.pad, ElementsAre(2, 1, 3, 0, 4, 0));
}

TEST_F(TensorReader, ResolvesEveryFormOfABlockReference) {
  const std::tuple<Encoding, Words, void*> cases[] = {
      {Encoding::Compact, {0}, nullptr},
      {Encoding::Compact, {0x00020004}, at(2, 256)},
      {Encoding::Compact, {0x40000001, 0xFFFC}, at(1, 0xFFFC)},
      {Encoding::Compact, {0x40000000, 0xBAD}, nullptr},  // the long form of no block
      {Encoding::Compact, {0x70000002, 20}, at(2, 20)},   // bits 28-29 are not the pool's
      {Encoding::Compact, {0x00030004}, at(3, 256 | 3)},
      {Encoding::Compact, {0x00040004}, nullptr},
      {Encoding::Early, {1, 0xBAD}, nullptr},
      {Encoding::Early, {0x0080000D, 0xBAD}, at(2, 768)},
      {Encoding::Early, {2 << 3 | 3, 20, 0xBAD}, at(2, 20)},
  };
  for (const auto& [encoding, reference, expected] : cases) {
    open(encoding, Words{kDefine | 1, 0} + reference);
    EXPECT_EQ(read("ff").raw_data(), expected) << std::hex << reference[0];
    EXPECT_EQ(reader_->words_left(), 0);
  }
}

TEST_F(TensorReader, SharesInterfacesShapesAndTables) {
  const Words definition = {kDefine | 1, 128, kHalf, kDefine | 2, 0x3330, 8, 16, 32};
  const Words escaped_header = {kLinked | 0x0FFFFFFF, 0xBAD, 3};
  open(Encoding::Compact, definition + escaped_header + Words{2 << 16 | 1, select(1, 4096), 0, 8192} +
                              Words{1, 2, kLinked, kDefine | 2, 0});
  const Tensor& first = read("CB");
  const Tensor& second = read("C#B");
  EXPECT_EQ(&first.interface(), &second.interface());
  EXPECT_EQ(&first.shape(), &second.shape());
  EXPECT_THAT(first.blocks(), ElementsAre(at(1, 0), at(1, 8192)));
  EXPECT_THAT(second.blocks(), ElementsAre(at(1, 4096), at(1, 0)));
}

TEST_F(TensorReader, ChecksATensorOfALaterSegmentAfterItsFixups) {
  const Words earlier = {kDefine | 1, 0x3330, 8, 4, 32, kLinked | table_header(3), 0, select(2, 0), 2048, 4096};
  for (const uint32_t first_entry : {1, 2}) {
    const Words later = {1, kLinked, first_entry};
    open(Encoding::Compact, {});
    reader_->tables().shared_objects.resize(1);
    Deserz segment0(*reader_, std::as_bytes(std::span(earlier)), {{1, 0, 1}, {1, 1, 2}}, crate_);
    Deserz segment1(*reader_, std::as_bytes(std::span(later)), {{1, 1, 2}, {1, 1, 2}}, crate_);
    const Tensor late(tensor_type(Tdefs::Int32Crouton), segment1);
    const Tensor early(tensor_type(Tdefs::Int32Crouton), segment0);
    ASSERT_TRUE(segment0.apply_segment_fixups());
    // The shape needs two entries.
    ASSERT_EQ(segment1.apply_segment_fixups(), first_entry == 1);
    EXPECT_EQ(late.blocks().front(), at(2, first_entry * 2048));
  }
}

TEST_F(TensorReader, FailsTheLoadOnWhatWouldBeUnsafe) {
  const Words two_blocks = {kDefine | 1, 0x3330, 8, 4, 32};
  const Words kilobyte = {kDefine | 1, 0x3000, 256};
  const struct {
    std::vector<const char*> codes;
    Words words;
    const char* failure;
  } cases[] = {
      {{"ff"}, kilobyte + Words{0x000203F0}, ""},
      {{"ff"}, kilobyte + Words{0x000203F1}, "tensor storage outside its pool"},
      {{"ff"}, kilobyte + Words{0x000303FF}, ""},  // compressed
      {{"ff"}, kilobyte + Words{0x00020400}, "bad offset"},
      {{"ff"}, kilobyte + Words{0x00050000}, "no such memory pool"},
      {{"ff"}, {kDefine | 1, 0x2000, 0x01000008, 0}, "shape exceeds its extent"},
      {{"ff"}, {kDefine | 1, 0x3333, 1u << 16, 1u << 16, 1u << 16, 1u << 16, 0}, "shape too large"},
      {{"cf"}, {kDefine | 1, 0x3330, 8, 3, 32, table_header(2), select(2, 0), 2048}, "shape is not whole blocks"},
      {{"xwe"}, {kDefine | 1, 0x3300, 32, 1, 0x00020000}, "shape is not whole blocks"},
      {{"qB"}, {kDefine | 1, 0, kHalf, kDefine | 2, 0x3000, 2, 0}, "singular tensor with shape not 1's"},
      {{"cf"}, two_blocks + Words{table_header(1), select(2, 0)}, "block table shorter than its shape"},
      {{"cf"}, two_blocks + Words{table_header(2), select(2, 0), 0xF802}, "tensor storage outside its pool"},
      {{"cf"}, two_blocks + Words{table_header(2), 2 << 2 | 1}, ""},                // no memory at all
      {{"cf"}, two_blocks + Words{table_header(2), 1 << 2 | 1, select(2, 0)}, ""},  // one block without memory
      {{"cf"}, two_blocks + Words{table_header(0x3FFF), 0xFFFFFFFF, 1}, "deserialize underflow"},
      {{"cf"}, two_blocks + Words{kLinked | table_header(2), 1, select(2, 0), 0}, "block table shorter than its shape"},
      {{"cf"}, two_blocks + Words{kLinked, 4 << 16}, "link index"},
      {{"cf"}, two_blocks + Words{kLinked, 3 << 16}, "link sequence"},
      {{"ff", "fB"}, kilobyte + Words{0, 1, 1, 0}, "object failed to resolve"},
      {{"ff", "f5f"}, kilobyte + Words{0, 1, 0}, "object failed to resolve"},
  };
  for (const auto& [codes, words, failure] : cases) EXPECT_EQ(failure_of(Encoding::Compact, words, codes), failure);
}

TEST_F(TensorReader, DecodesEveryBlockTableItem) {
  void* const absent = reinterpret_cast<void*>(kAbsentBlockMarker);
  const auto vtcm = [&](uint32_t index) { return at(1, index * 2048); };
  const std::pair<Words, std::vector<void*>> cases[] = {
      {{select(2, 512), 6, 3 << 3 | 3, 64, 128}, {at(2, 512), at(2, 6), at(3, 64 | 3), at(3, 128 | 3)}},
      {{0x1, 0xD}, {nullptr, absent, absent, absent}},
      {{select(2, 0), 3, 0x00030040}, {at(2, 0), at(2, 64), at(2, 128), at(2, 192)}},
      {{select(2, 768), 3, 0x8003FFFC}, {at(2, 768), at(2, 512), at(2, 256), at(2, 0)}},
      {{select(4, 256), 3, 0x00030040}, {nullptr, nullptr, nullptr, nullptr}},
      {{0x00200107, 64}, {vtcm(1), vtcm(2), at(1, 64)}},
      {{0x00000017, 0xFF01F003}, {vtcm(0), vtcm(0), vtcm(3), vtcm(31)}},
      {{0x00200137, 0x15004003, 0x80070060, 0x00A00900},
       {vtcm(1), vtcm(2), vtcm(3), vtcm(4), vtcm(21), vtcm(6), vtcm(7), vtcm(8), vtcm(9), vtcm(10)}},
      {{0x4F, 0x00020001}, {at(1, 64), at(1, 128), at(1, 0)}},
      {{select(2, 0), 0x0003020F, 0x1002, 0x00020001}, {at(2, 0), at(2, 0x1080), at(2, 0x1100), at(2, 0x1180)}},
      // The base word's bits 3-7 belong to neither the base nor the shift.
      {{select(2, 0), 0x0002020F, 0x10FA, 0x00010003}, {at(2, 0), at(2, 0x1180), at(2, 0x1080), at(2, 0x1100)}},
  };
  for (const auto& [items, expected] : cases) {
    open(Encoding::Compact, items);
    std::vector<void*> table(expected.size());
    EXPECT_TRUE(pools_.deserialize_blocks(*reader_, table));
    EXPECT_EQ(table, expected) << std::hex << items[0];
    EXPECT_EQ(reader_->words_left(), 0);
  }
}

TEST_F(TensorReader, ReportsMalformedBlockTableItems) {
  const std::tuple<Words, const char*, const char*> cases[] = {
      {{select(2, 0), 0x5, 64}, "1170::ERROR:bad encoding", "bad encoding"},
      {{select(2, 0), kPoolBytes}, "1170::ERROR:bad encoding", "bad encoding"},
      {{5 << 2 | 1}, "1194::ERROR:bad encoding", "bad_encoding"},
      {{0x5F, 0}, "1235::ERROR:bad encoding", "bad_encoding"},
      {{0x0F, 0}, "1235::ERROR:bad encoding", "bad_encoding"},
      {{0x6F, 0}, "1235::ERROR:bad encoding", "bad_encoding"},
      {{0x24F, 0, 0}, "1235::ERROR:bad encoding", "bad_encoding"},             // five entries
      {{0x27, 0, 0}, "1235::ERROR:bad encoding", "bad_encoding"},              // seven entries
      {{select(2, 0), 0x117, 0}, "1235::ERROR:bad encoding", "bad_encoding"},  // four entries for three
      {{select(2, 0), 3, 0x00020040}, "1252::ERROR:bad encoding", "bad_encoding"},
      {{select(2, 0), 3, 0x00040040}, "1252::ERROR:bad encoding", "bad_encoding"},
      {{select(2, 0), 3, 0x00030020}, "1252::ERROR:bad encoding", "bad_encoding"},
      {{3, 0x00030040}, "1252::ERROR:bad encoding", "bad_encoding"},
      {{select(2, 0), 3, 0x0003FFC0}, "1266::ERROR:bad format-4", "bad format-4"},
      {{select(2, 0), 3, 0x80030200}, "1266::ERROR:bad format-4", "bad format-4"},
      {{select(2, 0x4000), 3, 0x00034000}, "1266::ERROR:bad format-4", "bad format-4"},  // ends at the pool's end
      {{select(2, kPoolBytes)}, "1302::ERROR:bad offset", "bad offset"},
      {{0x02000007}, "1302::ERROR:bad offset", "bad offset"},
      {{0x00080107}, "1302::ERROR:bad offset", "bad offset"},  // index 0x801
      {{0x4F, 0x0400}, "1302::ERROR:bad offset", "bad offset"},
  };
  for (const auto& [items, line, error] : cases) {
    log_.clear();
    open(Encoding::Compact, items);
    std::vector<void*> table(4);
    EXPECT_FALSE(pools_.deserialize_blocks(*reader_, table));
    EXPECT_TRUE(log_.contains(line)) << log_.text();
    EXPECT_STREQ(reader_->error(), error);
  }
}

}  // namespace
}  // namespace kivra
