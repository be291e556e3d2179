/*
 * Checks the C interface to tensors, layouts and kernel registration, and the interning of op
 * names, against literal expected answers. The tensor tests build an OwnedTensor, pass it as an
 * opaque handle and compare what the queries answer, bad arguments included. The registration and
 * name tests work on state that outlives a single call, so the order of their steps matters.
 */
#include <gmock/gmock.h>
#include <oketa/op_names.h>
#include <oketa/preparation.h>

#include <bit>

#include "ops_framework/op_registry.h"
#include "ops_framework/packages/package_library.h"
#include "testing/log_capture.h"
#include "testing/owned_tensor.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Views the tensor itself, without a copy, so the handle is good only as long as the tensor lives.
OketaTensor* handle(kivra::Tensor& tensor) { return reinterpret_cast<OketaTensor*>(&tensor); }

// The rank, then the sizes.
std::vector<uint32_t> ask(void (*query)(OketaShape*, const OketaTensor*), const OketaTensor* tensor) {
  OketaShape shape;
  query(&shape, tensor);
  return {shape.rank, shape.sizes[0], shape.sizes[1], shape.sizes[2], shape.sizes[3], shape.sizes[4]};
}

TEST(OketaTensors, DescribeACrouton) {
  OwnedTensor owned("CH", {1, 9, 3, 40}, {.pad = {0, 2, 1, 0}, .offset = 100});
  const OketaTensor* tensor = handle(*owned);
  EXPECT_THAT(ask(oketa_tensor_shape, tensor), ElementsAre(4, 1, 9, 3, 40, 0));
  // The padding before plus the size is rounded up to whole blocks: 2 + 9 = 11 becomes 16 by
  // eights, 1 + 3 = 4 is already even, and 40 becomes 64.
  EXPECT_THAT(ask(oketa_tensor_padded_shape, tensor), ElementsAre(4, 1, 16, 4, 64, 0));
  EXPECT_THAT(ask(oketa_tensor_padding, tensor), ElementsAre(4, 0, 2, 1, 0, 0));
  EXPECT_THAT(ask(oketa_tensor_block_shape, tensor), ElementsAre(4, 1, 8, 2, 32, 0));
  EXPECT_EQ(oketa_tensor_type(tensor), 2);
  EXPECT_EQ(oketa_tensor_placement(tensor), 1);
  EXPECT_TRUE(oketa_tensor_is_indirect(tensor));
  EXPECT_EQ(oketa_tensor_block_table_length(tensor), 4);
  EXPECT_EQ(oketa_tensor_block_table(tensor)[0], oketa_tensor_raw_data(tensor));
  EXPECT_EQ(oketa_tensor_quant_parameters(tensor).offset, 100);
}

TEST(OketaTensors, RecognizeLayouts) {
  const std::pair<const char*, OketaLayout> cases[] = {{"fl", 2},   {"cB", 9},  {"ce", 10}, {"ci", 11},  {"c4#B", 12},
                                                       {"C#B", 13}, {"wB", 14}, {"ws", 15}, {"w#B", 16}, {"w1H", 0}};
  for (const auto& [code, layout] : cases) {
    // The temporary tensor lives until the comparison is done. The 0 expected for w1H differs from
    // the answer for a null tensor, 0x7FFFFFFF.
    EXPECT_EQ(oketa_tensor_layout(handle(*OwnedTensor(code, {1, 1, 1, 1}))), layout) << code;
  }
}

TEST(OketaTensors, AnswerForANullTensor) {
  for (const auto query :
       {oketa_tensor_shape, oketa_tensor_padded_shape, oketa_tensor_padding, oketa_tensor_block_shape}) {
    EXPECT_THAT(ask(query, nullptr), ElementsAre(0xFFFFFFFF, 0, 0, 0, 0, 0));
  }
  EXPECT_EQ(oketa_tensor_layout(nullptr), 0x7FFFFFFF);
  EXPECT_EQ(oketa_tensor_block_table(nullptr), nullptr);
  // Compared as bits, since a NaN equals nothing, itself included, and the low bits tell one cause
  // from another.
  EXPECT_EQ(std::bit_cast<uint32_t>(oketa_tensor_get(nullptr, 0)), 0x7FC00001);
  EXPECT_EQ(oketa_op_output(nullptr, 0).element_type, 241);
  EXPECT_EQ(oketa_op_output(nullptr, 0).quantization.offset, 0x7FFFFFFF);
}

TEST(OketaTensors, StoreAndFetchRawElements) {
  // Too large a value keeps its low byte in the 8-bit cases, 300 - 256 = 44 and 200 - 256 = -56,
  // but -3 is clamped to 0. -7.9 is cut towards zero, 1e20 stops at the largest int32, which as a
  // float reads 2^31, and 2049, halfway between two half floats, goes to the even 2048.
  const struct {
    const char* code;
    double given;
    float stored;
  } cases[] = {{"cB", 300, 44},       {"fB", -3, 0},           {"fb", 200, -56},  {"ch", -7.9, -7},
               {"fi", 1e20, 0x1p31f}, {"fl", 0x1p40, 0x1p40f}, {"ce", 2049, 2048}};
  for (const auto& [code, given, stored] : cases) {
    OwnedTensor tensor(code, {1, 2, 3, 4});
    oketa_tensor_set(handle(*tensor), 4, 0, 1, 2, 3, given);
    EXPECT_EQ(oketa_tensor_get(handle(*tensor), 4, 0, 1, 2, 3), stored) << code;
    // Read through the tensor's own accessor too, so that matching errors in set and get cannot
    // hide each other.
    EXPECT_EQ(tensor->get_float(0, 1, 2, 3), stored) << code;
  }

  OwnedTensor tensor("fg", {1, 2, 3, 4});
  // One coordinate for a tensor of rank 4, and then row 2 where only rows 0 and 1 exist, give the
  // same NaN; a valid place in this fg tensor gives another.
  EXPECT_EQ(std::bit_cast<uint32_t>(oketa_tensor_get(handle(*tensor), 1, 0)), 0x7FC00002);
  EXPECT_EQ(std::bit_cast<uint32_t>(oketa_tensor_get(handle(*tensor), 4, 0, 2, 0, 0)), 0x7FC00002);
  EXPECT_EQ(std::bit_cast<uint32_t>(oketa_tensor_get(handle(*tensor), 4, 0, 0, 0, 0)), 0x7FC00004);
}

TEST(OketaLayouts, AreDescribedIntoBuffersThatAreLargeEnough) {
  OketaLayoutDescription description{};
  EXPECT_EQ(oketa_chunked_layout(5, &description, sizeof description), 1);
  EXPECT_EQ(oketa_chunked_layout(9, &description, 25), 2);
  ASSERT_EQ(oketa_chunked_layout(9, &description, 26), 0);
  const auto bytes = std::bit_cast<std::array<uint8_t, sizeof description>>(description);
  EXPECT_THAT(std::vector(bytes.begin(), bytes.begin() + 23),
              ElementsAre(4, 0, 0, 0, 7, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 1, 8, 2, 8, 3, 32, 0));
}

int plain(const OketaContext*, uint32_t, OketaTensor**, uint32_t, const OketaTensor* const*) { return 0; }
int prepared(const OketaContext*, void*) { return 0; }

TEST(OketaRegistration, SkipsInvalidKernelsAndRegistersTheRest) {
  static constexpr OketaOperandSignature kIndirectFlat = {OKETA_QUINT8, OKETA_LAYOUT_FLAT_4D, OKETA_STORAGE_INDIRECT};
  static constexpr OketaOperandSignature kUntyped = {0, OKETA_LAYOUT_CROUTON_8, OKETA_STORAGE_INDIRECT};
  const std::pair<OketaKernel, const char*> cases[] = {
      {{.function = plain}, ":61::ERROR:missing name for kernel 0 of operator Op"},
      {{.name = "k", .precomputed_data_size = 4},
       "kernel k has neither 'function' nor 'function_with_precomputed_data'"},
      {{.name = "k", .function = plain, .function_with_precomputed_data = prepared}, ":66::ERROR:may not specify both"},
      {{.name = "k", .function_with_precomputed_data = prepared}, ":71::ERROR:Invalid 0 size"},
      {{.name = "k", .precomputed_data_size = 4, .function_with_precomputed_data = prepared}, ":75::ERROR:Missing"},
      {{.name = "k", .function = plain, .min_inputs = 1}, ":86::ERROR:'min_inputs' is non-zero"},
      {{.name = "k", .function = plain, .min_outputs = 1}, ":91::ERROR:'min_outputs' is non-zero"},
      {{.name = "k", .function = plain, .min_inputs = 1, .input_signature = &kIndirectFlat},
       "invalid storage type: Indirect at input position 0"},
      {{.name = "k", .function = plain, .min_outputs = 1, .output_signature = &kUntyped},
       "invalid element type: UNKNOWN at output position 0"},
  };
  for (const auto& [invalid, message] : cases) {
    const LogCapture log;
    // The invalid kernel comes first, so finding the two after it shows that registration went on.
    // "good" is found under the package's name, while "x::good" keeps the one it carries.
    const OketaKernel kernels[] = {invalid, {"good", plain}, {"x::good", plain}};
    const OketaOperator operators[] = {{"Op", 3, kernels}};
    {
      // As a package's init does, while its load is under way.
      kivra::PackageLoad load;
      EXPECT_EQ(oketa_register_ops_v1(1, operators, "p"), 4);
      load.register_claims();
      load.keep();
    }
    EXPECT_TRUE(log.contains(message)) << log.text();
    EXPECT_FALSE(kivra::find_op_deserializer("p::k"));
    EXPECT_TRUE(kivra::find_op_deserializer("p::good") && kivra::find_op_deserializer("x::good"));
    // Without this, the next case could find the good kernels of this one and pass without
    // registering its own.
    kivra::clear_pkg_ops_in_op_maps();
  }
}

TEST(OpNames, AreInternedOnce) {
  using kivra::string_tag_t;
  // Must come before map_str, which interns the name: until then the checked lookup answers an
  // empty tag.
  EXPECT_EQ(string_tag_t::map_str_checked("abc"), string_tag_t());
  EXPECT_EQ(string_tag_t::map_str("abc").hash(), 0x3F26);
  EXPECT_EQ(string_tag_t::map_str_checked(std::string("abc")), string_tag_t::map_str("abc"));
  EXPECT_THROW(string_tag_t::map_str(std::string(4088, 'x')), std::length_error);
  EXPECT_STREQ(kivra::make_opname("Relu", "mine").c_str(), "mine::Relu");
  EXPECT_EQ(kivra::make_opname("mine::Relu", "other"), kivra::make_opname("Relu", "mine"));
  EXPECT_STREQ(kivra::make_opname("$tmp", "q").c_str(), "$tmp");
}

}  // namespace
}  // namespace vrek::testing
