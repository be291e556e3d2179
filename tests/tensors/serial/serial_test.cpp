#include <gmock/gmock.h>

#include <array>
#include <thread>

#include "tensors/serial/deserializer.h"
#include "tensors/serial/tensor_record.h"
#include "tensors/tensor.h"
#include "testing/log_capture.h"

namespace kivra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using Words = std::vector<uint32_t>;

constexpr uint32_t kBit31 = 1u << 31;

std::span<const std::byte> bytes_of(const Words& words) { return std::as_bytes(std::span(words)); }

auto throws(const char* text) { return ThrowsMessage<std::exception>(HasSubstr(text)); }

// Reads a reference to a shared int, whose definition is one word.
void read_shared_int(Deserz& reader, const int*& slot, uint32_t variant = 0) {
  reader.read_shared(slot, variant, [&] { return reader.emplace<int>(reader.read_i32()); });
}

class Serial : public ::testing::Test {
 protected:
  Deserializer& read(Words words) {
    words_ = std::move(words);
    return reader_.emplace(bytes_of(words_), crate_);
  }

  vrek::testing::LogCapture log_;
  Crate crate_;
  Words words_;
  std::optional<Deserializer> reader_;
};

TEST_F(Serial, BuffersArePaddedToWordsAndBounded) {
  Deserializer& reader = read({5, 0x6C6C6568, 0x6F, 1, 2, 4097, 4, 0x44332211});
  EXPECT_EQ(reader.deserialize_str(), "hello");
  EXPECT_EQ(reader.read_u64(), 0x200000001);
  EXPECT_THAT([&] { reader.deserialize_str(); }, throws("Deserializing too many bytes"));
  std::array<uint8_t, 4> buffer;
  EXPECT_EQ(reader.deserialize_buf_withlen(4, buffer.data()), 4);
  EXPECT_THAT(buffer, ElementsAre(0x11, 0x22, 0x33, 0x44));
}

TEST_F(Serial, NoReadPassesTheEnd) {
  const Words words = {1, 2};
  WordStream stream(bytes_of(words).first(7));
  EXPECT_THROW(stream.deserialize_skip_words(0x40000000), std::length_error);
  EXPECT_THROW(stream.get_forward_span(0, 4, 8), std::runtime_error);
  EXPECT_THROW(stream.get_forward_span(0, 4, 4), std::runtime_error);
  EXPECT_EQ(stream.get_forward_span(0, 0, 4).size(), 4);
  EXPECT_EQ(stream.read_u32(), 1);
  EXPECT_THAT([&] { stream.read_u32(); }, throws("deserialize underflow"));
  EXPECT_TRUE(log_.contains(":471::ERROR:over-read of serialized data"));
}

TEST_F(Serial, TensorsAreNumberedUnlessAnonymousAndTheirClassIsNamedOnce) {
  constexpr uint32_t kNi = 0x696E;
  Deserializer& reader =
      read({0, 2, kNi, 0, 10, /**/ kBit31, 0, 20, /**/ 0, 0, 30, /**/ 2, 1, /**/ 0, 3, /**/ 1, 1, 't'});
  for (int i = 0; i < 3; ++i) deserialize_tensor(reader);
  std::array<const Tensor*, 2> slots;
  reader.deserialize_tensor_ptrs(slots);
  EXPECT_EQ(slots[0]->get_float(0), 30);
  EXPECT_EQ(slots[1]->get_float(0), 10);

  for (int i = 0; i < 2; ++i) EXPECT_THROW(reader.deserialize_tensor_ptrs({slots.data(), 1}), std::out_of_range);
  EXPECT_THAT([&] { deserialize_tensor(reader); }, throws("tensor deserialization failed"));
}

TEST_F(Serial, AClassIndexReplacesNamesAndFillerWords) {
  const Words index = {2, 2, 0x6E00696E, 0x66, 0, 0};  // "ni", "nf"
  Words words = index;
  words.insert(words.end(), {1, 0x40000000});
  words.insert(words.end(), index.begin(), index.end());
  Deserializer& reader = read(words);

  read_tensor_class_index(reader, 6);
  EXPECT_EQ(deserialize_tensor(reader)->get_float(0), 2.0f);
  EXPECT_EQ(reader.error(), nullptr);
  read_tensor_class_index(reader, 6);
  EXPECT_STREQ(reader.error(), "bad Ct Aux Data");
  EXPECT_EQ(reader.words_left(), 0);
}

TEST_F(Serial, MalformedClassIndexesAreSkippedAndReported) {
  // Three names take at least two words.
  for (const Words& payload : {Words{2, 1, 0x696E, 0, 0}, Words{1, 2, 0x696E, 0}, Words{0xFFFFFFFF, 0xFFFFFFFF},
                               Words{3, 1, 0x00620061, 0x0063, 0, 0}}) {
    Deserializer& reader = read(payload);
    read_tensor_class_index(reader, payload.size());
    EXPECT_STREQ(reader.error(), "bad Ct Aux Data");
    EXPECT_EQ(reader.words_left(), 0);
  }
  EXPECT_THAT([&] { read_tensor_class_index(read({1, 1, 't', 0}), 4); }, throws("tensor class name not found"));
  EXPECT_THROW(read({0, 0, 0xFFFFFFFF}).auxdata_temparr_sizes(3), deser_error);
}

TEST_F(Serial, SharedObjectsAreDefinedRedefinedAndTyped) {
  Deserializer& reader = read({1, 10, /**/ 1, /**/ kBit31 | 1, 20, /**/ 1, /**/ 1, 1, 0, kBit31});
  std::array<const int*, 4> slots;
  for (const int*& slot : slots) read_shared_int(reader, slot);
  EXPECT_EQ(slots[0], slots[1]);
  EXPECT_EQ(*slots[1], 10);
  EXPECT_EQ(*slots[3], 20);

  const float* other_class;
  const auto unresolved = throws("object failed to resolve");
  EXPECT_THAT([&] { reader.read_shared(other_class, 0, [] { return nullptr; }); }, unresolved);
  EXPECT_THAT([&] { read_shared_int(reader, slots[0], 1); }, unresolved);
  for (int i = 0; i < 2; ++i) EXPECT_THAT([&] { read_shared_int(reader, slots[0]); }, unresolved);
}

// Two segments, each of which owns one object of every kind.
class Segments : public Serial {
 protected:
  Segments() { read(Words(8)).resize_object_tables({3, 2, 3}); }

  Deserz segment(uint32_t k, const Words& words) {
    return Deserz(*reader_, bytes_of(words), {{k + 1, k, k + 1}, {k + 2, k + 1, k + 2}}, crates_[k]);
  }

  Crate crates_[2];
  Tensor tensor_{1.0f};
  std::array<void*, 3> table_{};
};

TEST_F(Segments, ReferencesToEarlierSegmentsAreFilledInBeforeTheChecksRun) {
  const Words first_words = {kBit31 | 1, 42};
  const Words second_words = {1, 1};
  Deserz first = segment(0, first_words);
  Deserz second = segment(1, second_words);

  const int* defined;
  std::jthread other([&] {
    first.add_tensor(&tensor_);
    read_shared_int(first, defined);
    first.define_blocktable(0, table_);
  });
  const Tensor* tensor = nullptr;
  const int* shared = nullptr;
  std::span<void*> blocks;
  int seen_by_check = 0;
  second.deserialize_tensor_ptrs({&tensor, 1});
  read_shared_int(second, shared);
  second.link_blocktable(blocks, 0, 1);
  second.after_fixups([&] { seen_by_check = *shared; });
  other.join();

  ASSERT_TRUE(second.apply_segment_fixups());
  EXPECT_EQ(tensor, &tensor_);
  EXPECT_EQ(seen_by_check, 42);
  EXPECT_EQ(blocks.data(), &table_[1]);
  EXPECT_EQ(blocks.size(), 2);
}

TEST_F(Segments, ASegmentTouchesNothingOfAnother) {
  const Words words = {2, 2, kBit31 | 2, 0};
  Deserz first = segment(0, words);
  const Tensor* tensor;
  const int* shared;
  EXPECT_THAT([&] { first.deserialize_tensor_ptrs({&tensor, 1}); }, throws("can't make tensor fixup"));
  for (int i = 0; i < 2; ++i) EXPECT_THAT([&] { read_shared_int(first, shared); }, throws("failed to resolve"));
  EXPECT_THAT([&] { first.define_blocktable(1, table_); }, throws("link index"));
  EXPECT_THAT([&] { first.deserialize_str(); }, throws("bad deserialize_str"));
  first.add_tensor(&tensor_);
  EXPECT_THROW(first.add_tensor(&tensor_), std::out_of_range);
  EXPECT_THROW(Deserz(*reader_, {}, {{3, 0, 1}, {4, 0, 1}}, crate_), deser_error);
}

TEST_F(Segments, AMissingTargetOrAFailedCheckFailsTheFixUps) {
  const Words words = {1};
  Deserz second = segment(1, words);
  const Tensor* tensor;
  second.deserialize_tensor_ptrs({&tensor, 1});
  EXPECT_FALSE(second.apply_segment_fixups());
  EXPECT_TRUE(log_.contains("can't fixup tensor index 1"));

  std::span<void*> blocks;
  segment(0, words).define_blocktable(0, table_);
  second.link_blocktable(blocks, 0, 4);
  EXPECT_FALSE(second.apply_segment_fixups());

  second.after_fixups([] { throw deser_error("wrong type"); });
  EXPECT_FALSE(second.apply_segment_fixups());
  EXPECT_TRUE(log_.contains("wrong type"));
}

// Notes its death.
struct Mortal {
  Mortal(std::vector<int>& deaths, int id) : deaths(deaths), id(id) {
    if (id < 0) throw std::runtime_error("stillborn");
  }
  ~Mortal() { deaths.push_back(id); }

  std::vector<int>& deaths;
  int id;
};

TEST(Crate, DestroysNewestFirstEvenPastItsPrediction) {
  std::vector<int> deaths;
  Crate crate;
  crate.enable_raw_mode(sizeof(Mortal));
  crate.emplace<Mortal>(deaths, 1);
  EXPECT_ANY_THROW(crate.emplace<Mortal>(deaths, -1));
  {
    Crate segment;
    segment.emplace<Mortal>(deaths, 3);
    crate.emplace<Mortal>(deaths, 2);
    crate.adopt(segment);
  }
  crate.clear();
  EXPECT_THAT(deaths, ElementsAre(3, 2, 1));
}

TEST(Crate, AlignsAndReusesItsMemory) {
  Crate crate;
  const void* first = crate.allocate(3, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(crate.allocate(8, 256)) % 256, 0);
  EXPECT_THAT(crate.allocate_array<int>(Crate::kChunkBytes), ::testing::Each(0));
  crate.clear();
  EXPECT_EQ(crate.allocate(3, 1), first);
}

}  // namespace
}  // namespace kivra
