/*
 * Tests how tensors store, find, compare and share elements, from rounding on write to run-time
 * sizes and converting copies. Many cases write through one path, such as set_float with
 * coordinates, and check through another, such as a raw address or a checksum, so a layout rule
 * broken on one side shows. OwnedTensor supplies a tensor together with its storage, which starts
 * filled with the byte 0xA5, and some ordering results depend on that fill. Where tensors are made
 * in a Crate, the crate is declared before them and so outlives them.
 */
#include "tensors/tensor.h"

#include <gmock/gmock.h>

#include <cstring>
#include <limits>

#include "tensors/serial/crate.h"
#include "tensors/tensor_generator.h"
#include "tensors/tensor_map.h"
#include "tensors/tensor_utility.h"
#include "tensors/typed_tensor.h"
#include "testing/log_capture.h"
#include "testing/owned_tensor.h"

namespace kivra {
namespace {

using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;
using vrek::testing::LogCapture;
using vrek::testing::OwnedTensor;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Linear index order is the same for flat and blocked tensors, so both get equal contents. The
// values fit a byte, and as 251 is prime the pattern does not line up with groups of 32 or rows of
// 256.
void fill_counting(Tensor& tensor) {
  for (size_t i = 0; i < tensor.element_count(); ++i) tensor.set_float(i, i % 251);
}

// With offset 128 and scale 0.5, 1.25 lies 2.5 steps above the offset; the tie goes to the even
// 130, which reads back as (130 - 128) * 0.5 = 1.0.
TEST(Interface, WritesRoundToEvenAndSaturate) {
  const struct {
    Interface interface;
    float written;
    // Compared with a whole int64_t that starts at zero, so a one-byte -128 must show as 0x80,
    // without sign extension or stray bytes beyond the element.
    int64_t stored_bits;
    float read_back;
  } cases[] = {
      {Interface(DType::QUInt8, 128, 0.5f), 1.25f, 130, 1.0f},
      {Interface(DType::QUInt8, 128, 0.5f), 1000.0f, 255, 63.5f},
      {Interface(DType::QUInt8, 128, 0.5f), kNan, 0, -64.0f},
      {Interface(DType::QInt8, -3, 2.0f), -1000.0f, 0x80, -250.0f},
      {Interface(DType::QInt8, -2, 3.0f), 7.5f, 1, 9.0f},  // rounded once: 7.5 times the stored 1/3 lies just above 2.5
      {Interface(DType::QUInt16, 40000, 1.0f), 1.5f, 40002, 2.0f},
      {Interface(DType::QInt16), 40000.0f, 32767, 32767.0f},
      {Interface(DType::QInt16), kNan, 0xFFFF, -1.0f},
      {Interface(DType::QInt32, 10, 0.25f), -3.0f, 0xFFFFFFFE, -3.0f},
      {Interface(DType::QInt32, 16777217, 1.0f), 0.0f, 16777216, 0.0f},  // both sides round to floats first
      {Interface(DType::Int32), 2.5f, 2, 2.0f},
      {Interface(DType::Int32), 3e10f, 0x7FFFFFFF, 0x1p31f},
      {Interface(DType::Int64), -0x1p40f, -(1LL << 40), -0x1p40f},
      {Interface(DType::Float16), 1.5f, 0x3E00, 1.5f},
      {Interface(DType::BFloat16), 1.5f, 0x3FC0, 1.5f},
      {Interface(DType::Float32), 1.5f, 0x3FC00000, 1.5f},
      {Interface(DType::UNKNOWN), 1.5f, 0, 0.0f},
  };
  for (const auto& [interface, written, stored_bits, read_back] : cases) {
    int64_t element = 0;
    interface.write(&element, written);
    EXPECT_EQ(element, stored_bits) << DType_name(interface.dtype()) << " " << written;
    EXPECT_EQ(interface.read(&element), read_back) << DType_name(interface.dtype()) << " " << written;
  }
}

TEST(Tensor, AllWaysOfAddressingAgree) {
  OwnedTensor blocked("cB", {1, 8, 16, 64}, {.offset = 128, .scale = 0.5f});
  blocked->set_float(0, 5, 9, 40, 1.25f);
  // Width 9 is in the second block of 8 and depth 40 in the second of 32, so the table entry is 1
  // * 2 + 1 = 3. Inside the block the offset is 5 * 256 + 1 * 32 + 8 = 1320.
  const uint8_t* const expected = static_cast<uint8_t*>(blocked->blocks()[3]) + 1320;
  EXPECT_EQ(*expected, 130);
  EXPECT_EQ(&blocked->as<CroutonTensor<uint8_t>>().at(0, 5, 9, 40), expected);
  EXPECT_EQ(&blocked->as<TensorOf<uint8_t>>().at(0, 5, 9, 40), expected);
  EXPECT_EQ(blocked->element_addr(std::array<Coord, 4>{0, 5, 9, 40}), expected);
  EXPECT_EQ(blocked->element_addr((5 * 16 + 9) * 64 + 40), expected);

  OwnedTensor flat("f5f", {2, 3, 4, 5, 6});
  const float* const data = flat->as<TensorOf<float>>().data();
  EXPECT_EQ(flat->element_addr(std::array<Coord, 5>{1, 2, 3, 4, 5}), data + 719);
  // Four coordinates on a rank-5 tensor name the last four axes, with the leading one at 0: 2 *
  // 120 + 3 * 30 + 4 * 6 + 5 = 359.
  EXPECT_EQ(flat->element_addr(2, 3, 4, 5), data + 359);

  // The copy kernels' view: leading axes fold into the batch, and weights keep their padding.
  EXPECT_EQ(sizes_of(*flat), Index4(6, 4, 5, 6));
  // Folded batch 5 is 1 * 3 + 2, from the leading coordinates 1 and 2.
  EXPECT_EQ(element_map(*flat).at(Index4(5, 3, 4, 5)), flat->element_addr(std::array<Coord, 5>{1, 2, 3, 4, 5}));
  OwnedTensor weights("xwb", {1, 3, 40, 70}, {.pad = {0, 1, 3, 5}});
  // With the pads added, width 28 lies at 31 and depth 27 at 32, on either side of a multiple of
  // 32, so a view that dropped the padding would miss.
  for (const Index4& at : {Index4(0, 0, 0, 0), Index4(0, 2, 37, 66), Index4(0, 1, 28, 27)}) {
    EXPECT_EQ(element_map(*weights).at(at), weights->element_addr(at.batch, at.height, at.width, at.depth));
  }
}

TEST(Tensor, ScalarsAndShapesHaveNoStorage) {
  const Tensor scalar(-7);
  EXPECT_EQ(scalar.as<TensorSclrDT<DType::Int32>>().value(), -7);
  EXPECT_EQ(scalar.get_float(1, 2, 3, 4), -7.0f);
  EXPECT_EQ(scalar.dim(7), 1);
  EXPECT_EQ(scalar.total_storage_bytes(), 0);

  const OwnedTensor shape("s2", {3, 5});
  EXPECT_EQ(shape->raw_data(), nullptr);
  EXPECT_THAT(shape->gen_output_def().sizes, ElementsAre(3, 5, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(OwnedTensor("s1", {9})->dim(3), 9);
}

TEST(Tensor, ChecksumFollowsTheElementsNotTheLayout) {
  // The differences from the first element are 0, 1 and 0; two steps move that 1 to bit 62.
  OwnedTensor small("fB", {1, 1, 1, 3});
  std::memcpy(small->raw_data(), "\x06\x07\x06", 3);
  // The first element, 6, fills the low bits, next to that single bit 62.
  EXPECT_EQ(small->get_checksum(), 0x4000000000000006);

  OwnedTensor flat("fH", {2, 3, 5, 33});
  OwnedTensor blocked("cH", {2, 3, 5, 33}, {.pad = {0, 7, 1, 0}});
  fill_counting(*flat);
  fill_counting(*blocked);
  EXPECT_EQ(flat->get_checksum(), blocked->get_checksum());
  // Changes the last element, which held 989 % 251 = 236, so the checksum has to reach the very
  // end.
  blocked->set_float(1, 2, 4, 32, 999);
  EXPECT_NE(flat->get_checksum(), blocked->get_checksum());
  EXPECT_EQ(OwnedTensor("f5B", {1, 1, 1, 1, 2})->get_checksum(), 0);
}

// The products are unsigned 32-bit and wrap, which the expected values rely on. With an offset of
// 2, a further word is folded in by exclusive or before the multiplication.
TEST(Tensor, ContentHashes) {
  EXPECT_EQ(OwnedTensor("ff", {1, 2, 3, 4})->find_content_hash(), 0x41CC00u * 0x223131u);
  EXPECT_EQ(OwnedTensor("fB", {1, 1, 1, 1}, {.offset = 2})->find_content_hash(), (0x7F107300u ^ 134338) * 0x223131u);
  EXPECT_EQ(OwnedTensor("cB", {1, 1, 1, 1})->find_content_hash(), 0x7F107300u);
  EXPECT_EQ(OwnedTensor("Xwf", {1, 1, 32, 32})->find_content_hash(), 0xA47E00u * 0x223131u);
  EXPECT_EQ(Interface(DType::QUInt8).interface_hash(), 0x7F000001u);
  EXPECT_EQ(Interface::plain(DType::Int64).interface_hash(), 9u);
}

TEST(Tensor, OrdersByQuantizationThenShapeThenBytes) {
  const auto order = [](const OwnedTensor& lhs, const OwnedTensor& rhs) { return lhs->compare_sametype(&*rhs); };
  const std::vector<uint32_t> sizes = {1, 2, 9, 4};
  // The offset decides before the shape: 128 against 127 gives 1 although the left tensor is
  // smaller.
  EXPECT_EQ(order({"fB", {1, 1, 1, 1}, {.offset = 128}}, {"fB", sizes, {.offset = 127, .scale = 2}}), 1);
  EXPECT_EQ(order({"fB", sizes, {.scale = 0.25f}}, {"fB", sizes, {.scale = 0.5f}}), -1);
  // NaN is neither less than nor equal to itself, so even identical tensors compare as 1, and
  // swapping them changes nothing.
  EXPECT_EQ(order({"fB", sizes, {.scale = kNan}}, {"fB", sizes, {.scale = kNan}}), 1);
  // The first differing size decides, 9 against 10, not the element counts of 72 against 20.
  EXPECT_EQ(order({"ff", sizes}, {"ff", {1, 2, 10, 1}}), -1);
  // Padded sizes count in whole blocks. Height 2 + 7 = 9 needs two blocks of 8 and ranks higher,
  // while 2 + 1 = 3 on the next line still fits one, so those tensors are equal.
  EXPECT_EQ(order({"cB", sizes, {.pad = {0, 7}}}, {"cB", sizes}), 1);
  EXPECT_EQ(order({"cB", sizes, {.pad = {0, 1}}}, {"cB", sizes}), 0);
  // The result is the difference 5 - 7 itself, so callers should test its sign, not compare it
  // with -1.
  EXPECT_EQ(order({"s2", {3, 5}}, {"s2", {3, 7}}), -2);

  OwnedTensor changed("cB", sizes);
  changed->set_float(0, 1, 8, 3, 0);
  EXPECT_LT(order(changed, {"cB", sizes}), 0);
  OwnedTensor predicate("qB", {1, 1, 1, 1});
  predicate->set_float(0, 0);
  // Bytes are subtracted as unsigned, 0 - 0xA5. Read as signed, the fill would be negative and the
  // order would flip.
  EXPECT_EQ(order(predicate, {"qB", {1, 1, 1, 1}}), -0xA5);

  const Tensor nan(kNan);
  EXPECT_EQ(Tensor(1.0f).compare_sametype(&nan), 1);
  EXPECT_THAT([&] { nan.compare_sametype(nullptr); }, ThrowsMessage<std::runtime_error>(StrEq("rhs is nullptr")));
  EXPECT_THROW(changed->compare_sametype(nullptr), std::runtime_error);
}

TEST(Tensor, CloneSharesBlocksButNotTheTable) {
  Crate crate;
  OwnedTensor source("cB", {1, 8, 16, 32});
  const OutputDef requantized{.zero_offset = 10, .stepsize = 2.0f};
  const std::unique_ptr<Tensor> clone = source->clone(crate, &requantized);
  clone->set_float(0, 1, 9, 3, 8.0f);
  // The clone stored 8 / 2 + 10 = 14 in the shared block, and the source reads the same byte with
  // offset 0 and scale 1.
  EXPECT_EQ(source->get_float(0, 1, 9, 3), 14.0f);
  EXPECT_NE(clone->blocktab_ptr(), source->blocktab_ptr());

  OwnedTensor flat("fB", {1, 1, 2, 3});
  const std::unique_ptr<Tensor> flat_clone = flat->clone(crate, &requantized);
  EXPECT_EQ(flat_clone->raw_data(), flat->raw_data());
  EXPECT_EQ(flat_clone->interface_offset(), 10);
  EXPECT_EQ(flat_clone->interface_scale(), 2.0f);
}

// Hands out one address for every block, and remembers what it was asked or shown.
struct BlockRecorder : BlockAllocator, MemBlockEnumerator {
  // Both overrides use the BlockRecorder pointer, so the address put into the table equals the one
  // counted later, although the calls arrive through different bases.
  void allocate_n(std::span<void*> table, size_t bytes, size_t alignment, MemoryClass memory_class, uint32_t flags,
                  DType) override {
    std::ranges::fill(table, this);
    asked = {table.size(), bytes, alignment, static_cast<size_t>(memory_class), flags};
  }
  void supply_blocks(const Tensor&, MemoryClass, std::span<void* const> table, size_t bytes) override {
    shown_bytes += std::ranges::count(table, this) * bytes;
  }

  // The latest request as block count, bytes per block, alignment, memory class and flags; another
  // call overwrites it.
  std::vector<size_t> asked;
  size_t shown_bytes = 0;
};

TEST(Tensor, AsksForAllItsBlocksAtOnce) {
  // Sizes {1, 5, 9, 40} take one block in height, two in width and two in depth: 4 blocks of 2048
  // bytes in one request. PlainFloat asks for one block of 24 * 4 = 96 bytes. The test passes
  // flags 8, and Predicate's request carries 9.
  const std::tuple<Tdefs, OutputDef, std::vector<size_t>> cases[] = {
      {Tdefs::QUint8Crouton_TCM, {.sizes = {1, 5, 9, 40}}, {4, 2048, 2048, 1, 8}},
      {Tdefs::QUint16Crouton_AR8, {.sizes = {1, 2, 9, 96}}, {4, 1536, 1536, 0, 8}},
      {Tdefs::PlainFloat, {.sizes = {1, 2, 3, 4}}, {1, 96, 4, 0, 8}},
      {Tdefs::Predicate, {.sizes = {1, 1, 1, 1}}, {1, 1, 1, 0, 9}},
  };
  Crate crate;
  for (const auto& [id, def, request] : cases) {
    Tensor tensor(tensor_type(id), def, crate);
    EXPECT_FALSE(tensor.is_allocated());
    BlockRecorder recorder;
    tensor.allocate_func(recorder, 8);
    // Has to follow the allocation, since the recorder counts the addresses that allocation left
    // in the table.
    tensor.enum_memory_blocks(recorder);
    EXPECT_TRUE(tensor.is_allocated());
    EXPECT_EQ(recorder.asked, request);
    EXPECT_EQ(recorder.shown_bytes, tensor.total_storage_bytes());
  }
}

TEST(Tensor, TakesRunTimeSizesThatFitWhatWasPrepared) {
  using Sizes = std::vector<uint32_t>;
  // The rank-6 row asks for 2^96 elements, which wraps to 0 in 64 bits and would slip past a plain
  // product compared with 9.
  const struct {
    const char* code;
    Sizes prepared;
    Sizes set;
    bool fits;
  } cases[] = {
      {"fB", {1, 2, 3, 4}, {1, 1, 1, 5}, true},   // flat: any sizes of no more elements
      {"fB", {1, 2, 3, 4}, {1, 4, 3, 2}, true},   // the same elements, transposed
      {"fB", {1, 2, 3, 4}, {1, 5, 5, 1}, false},  // 25 > 24
      {"fB", {1, 2, 3, 4}, {1, 2, 3, 0}, true},
      {"fB", {1, 2, 3, 4}, {1, 24, 1}, false},  // the rank stays
      {"f5f", {2, 3, 4, 5, 6}, {1, 3, 4, 5, 6}, true},
      {"f6i", {1, 1, 1, 1, 1, 9}, {65536, 65536, 65536, 65536, 65536, 65536}, false},  // wraps in 64 bits
      {"cB", {1, 5, 9, 40}, {1, 5, 3, 40}, true},   // blocks: each size at most the prepared one
      {"cB", {1, 5, 9, 40}, {1, 9, 5, 40}, false},  // though the elements would fit
      {"cB", {1, 5, 9, 40}, {1, 6, 9, 40}, false},  // though the block has room
      {"s4", {1, 2, 3, 4}, {1, 1, 1, 1}, false},    // no storage
  };
  for (const auto& [code, prepared, set, fits] : cases) {
    OwnedTensor tensor(code, prepared);
    EXPECT_EQ(tensor->set_dims(set), fits) << code << " " << testing::PrintToString(set);
    EXPECT_EQ(tensor->has_run_time_dims(), fits) << code << " " << testing::PrintToString(set);
    // A refused call must leave the prepared sizes in place.
    const Sizes expected = fits ? set : prepared;
    EXPECT_EQ(Sizes(tensor->dims().begin(), tensor->dims().end()), expected) << code;
    // The prepared dims can have more entries than the rank, so the comparison stops after
    // prepared.size().
    EXPECT_EQ(Sizes(tensor->prepared_shape().dims.begin(), tensor->prepared_shape().dims.begin() + prepared.size()),
              prepared);
    tensor->restore_prepared_dims();
    EXPECT_EQ(Sizes(tensor->dims().begin(), tensor->dims().end()), prepared) << code;
    // Setting the prepared sizes again is the other way back.
    if (fits) {
      ASSERT_TRUE(tensor->set_dims(set));
      EXPECT_TRUE(tensor->set_dims(prepared));
      EXPECT_FALSE(tensor->has_run_time_dims()) << code;
      EXPECT_EQ(Sizes(tensor->dims().begin(), tensor->dims().end()), prepared) << code;
    }
  }
}

// A flat tensor is row-major in its new sizes; a blocked one keeps every element where it was.
TEST(Tensor, FindsElementsByItsRunTimeSizes) {
  OwnedTensor flat("fH", {1, 4, 5, 6});
  const std::byte* const start = static_cast<const std::byte*>(flat->raw_data());
  const uint32_t sizes[] = {1, 3, 2, 7};
  ASSERT_TRUE(flat->set_dims(sizes));
  EXPECT_EQ(flat->element_count(), 42u);
  // (2 * 2 + 1) * 7 + 5 = 40, so the coordinates and linear index 40 meet at byte 80, with strides
  // taken from the new sizes.
  EXPECT_EQ(flat->element_addr(0, 2, 1, 5), start + 2 * ((2 * 2 + 1) * 7 + 5));
  EXPECT_EQ(flat->element_addr(40), start + 2 * 40);
  OwnedTensor deep("f5h", {2, 3, 4, 5, 6});
  const uint32_t fewer[] = {1, 3, 4, 5, 5};
  ASSERT_TRUE(deep->set_dims(fewer));
  const Coord coords[] = {0, 2, 3, 4, 4};
  EXPECT_EQ(deep->element_addr(coords), static_cast<const std::byte*>(deep->raw_data()) + 2 * 299);

  OwnedTensor blocked("cB", {1, 9, 9, 40}, {.pad = {0, 1, 2, 0}});
  const void* const before = blocked->element_addr(0, 4, 3, 33);
  const uint32_t smaller[] = {1, 5, 4, 34};
  ASSERT_TRUE(blocked->set_dims(smaller));
  // This is the last element of the smaller sizes and also valid in the prepared ones, so both
  // addresses exist to compare.
  EXPECT_EQ(blocked->element_addr(0, 4, 3, 33), before);
  EXPECT_EQ(blocked->total_storage_bytes(), blocked->prepared_shape().storage_elements());

  // Another tensor's sizes, of the same rank only.
  OwnedTensor other("fH", {1, 4, 5, 6});
  // Takes flat's current sizes, not the {1, 4, 5, 6} it was prepared with.
  EXPECT_TRUE(other->set_dims(*flat));
  EXPECT_THAT(other->dims(), ElementsAre(1, 3, 2, 7));
  EXPECT_FALSE(other->set_dims(*OwnedTensor("f5h", {1, 1, 3, 2, 7})));
}

TEST(TensorGenerator, MakesTheTypeOfItsKey) {
  Crate crate;
  const auto generate = [&](uint8_t key, const OutputDef& def) {
    return get_tensor_info_map().at(key).generator(def, crate);
  };
  const OutputDef bytes{4, DType::QUInt8, {1, 3, 3, 5}, 7, 0.5f};
  EXPECT_EQ(get_tensor_info_map().size(), 46);
  EXPECT_STREQ(generate(0, bytes)->true_name(), "fB");
  EXPECT_EQ(get_tensor_info_map().at(4).type, &tensor_type(Tdefs::PlainFloat16));
  EXPECT_STREQ(generate(31, bytes)->true_name(), "WB");
  EXPECT_STREQ(generate(7, {6, DType::Int32, {1, 1, 1, 1, 1, 2}})->true_name(), "f6i");
  EXPECT_STREQ(generate(40, {4, DType::UNKNOWN, {1, 2, 3, 4}})->true_name(), "s4");
  const OutputDef round_trip = generate(22, bytes)->gen_output_def();
  // Comparing raw memory covers the sizes beyond the rank too, so the generated definition must
  // leave them zero.
  EXPECT_EQ(std::memcmp(&round_trip, &bytes, sizeof bytes), 0);
  // The elements alone would take 3 * 3 * 5 = 45 bytes.
  EXPECT_EQ(get_tensor_size(bytes), 256);
  EXPECT_THAT([&] { generate(43, bytes); },
              ThrowsMessage<std::runtime_error>(StrEq("singular tensor with shape not 1's")));

  // The number in the message is how many types the key searched. Key 3 has 0, so its lookup
  // cannot succeed. A failed lookup returns null, whereas the wrong shape for key 43 throws.
  for (const auto& [key, searched] : {std::pair{0, "34"}, {2, "1"}, {3, "0"}}) {
    const LogCapture log;
    EXPECT_EQ(generate(key, {6, DType::Float32}), nullptr);
    EXPECT_TRUE(
        log.contains(std::string("tensor_generator:100::ERROR:Lookup in ") + searched + " tensor types failed"));
  }
}

TEST(TensorUtility, CheckDimsSaysWhatDiffers) {
  const LogCapture log;
  const OwnedTensor tensor("fB", {1, 2, 3, 4});
  EXPECT_EQ(check_dims(*tensor, *OwnedTensor("ce", {1, 2, 3, 4})), GraphStatus::Ok);
  EXPECT_EQ(check_dims(*tensor, *OwnedTensor("s3", {1, 2, 3})), GraphStatus::RankMismatch);
  EXPECT_EQ(check_dims(*tensor, *OwnedTensor("fB", {1, 2, 5, 4})), GraphStatus::ShapeMismatch);
  EXPECT_EQ(check_dims(*tensor, *OwnedTensor("fB", {2, 2, 3, 4})), GraphStatus::ShapeMismatch);
  EXPECT_TRUE(log.contains("rank don't match lhs=4 rhs=3"));
  EXPECT_TRUE(log.contains("dim=2 lhs[dim]=3 rhs[dim=5]"));
}

TEST(TensorUtility, CopyConvertsAndReshapesToAnyRank) {
  // Counts 0 to 23 survive this interface exactly: 23 is stored as 23 * 2 + 128 = 174.
  OwnedTensor source("cB", {1, 2, 3, 4}, {.pad = {0, 7, 6, 0}, .offset = 128, .scale = 0.5f});
  fill_counting(*source);
  OwnedTensor destination("f5f", {2, 1, 3, 2, 2});
  tensor_copy_4d(*destination, *source);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(destination->as<TensorOf<float>>().data()[i], i);

  OwnedTensor too_small("ff", {1, 1, 1, 23});
  EXPECT_THROW(tensor_copy_4d(*too_small, *source), std::runtime_error);
  // The destination comes first. The source must have rank 4, while the destination above was free
  // to have rank 5.
  EXPECT_THAT([&] { tensor_copy_4d(*source, *destination); }, ThrowsMessage<std::runtime_error>(StrEq("rank not 4")));
}

}  // namespace
}  // namespace kivra
