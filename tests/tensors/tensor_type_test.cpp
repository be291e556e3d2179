/*
 * Checks the tables that describe element types and tensor types: names, packed identity words,
 * lookup by code, and which typed class accepts which row. The static assertions at the end fail
 * the build, not the test run.
 */
#include "tensors/tensor_type.h"

#include <gtest/gtest.h>

#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

TEST(DType, NamesAndInfoWords) {
  // In the rows for 3, 4, 9 and 10 the low byte is the element size and the next byte the type's
  // own number: Int64 gives 0x08 and 0x09.
  const std::tuple<uint32_t, const char*, uint32_t> cases[] = {
      {0, "UNKNOWN", 0},          {3, "QInt16", 0x050302},    {4, "Float32", 0x060404},
      {9, "Int64", 0x040908},     {10, "BFloat16", 0x060A02}, {11, "Bad_DType", 0},
      {200, "UNKNOWN", 0x010101}, {254, "Bad_DType", 0},      {255, "Multi", 0},
  };
  for (const auto& [value, name, info] : cases) {
    EXPECT_STREQ(DType_name(DType{value}), name);
    EXPECT_EQ(DType_info(DType{value}), info) << value;
  }
}

TEST(TensorType, IdentityWords) {
  // In the 0x1 rows the lowest hex digit is the element type and the third the rank, so f6i ends
  // in 615. The codes cHB and xdB share one tensor_info, and format_code tells them apart.
  const std::tuple<const char*, uint32_t, uint32_t> cases[] = {
      {"ff", 0x10000414, 0x10000484},  {"f6i", 0x10000615, 0x10000685},  {"Fl", 0x10010419, 0x100104C9},
      {"ft", 0x10000415, 0x10000485},  {"F5h", 0x10010513, 0x10030543},  {"CB", 0x10010411, 0x101F0401},
      {"cHB", 0x10000411, 0x101E0401}, {"A;8H", 0x10010412, 0x101F0442}, {"xwb", 0x10000417, 0x101A0407},
      {"Xwf", 0x1001041A, 0x1019044A}, {"xdB", 0x10000411, 0x101A0401},  {"qH", 0x10000412, 0x10320442},
      {"s3", 0x20000000, 0x20000300},  {"nf", 0x30000000, 0x30000084},   {"ni", 0x30000000, 0x30000085},
  };
  for (const auto& [code, info, format] : cases) {
    const TensorType* type = find_tensor_type(code);
    ASSERT_NE(type, nullptr) << code;
    EXPECT_EQ(type->tensor_info(), info) << code;
    EXPECT_EQ(type->format_code(), format) << code;
  }
}

TEST(TensorType, EveryRowIsFoundAndItsElementsFitItsLayout) {
  EXPECT_EQ(kTensorTypes.size(), 105);
  for (const TensorType& type : kTensorTypes) {
    // Comparing addresses also proves the codes unique, since a duplicate would find the other
    // row.
    EXPECT_EQ(find_tensor_type(type.code), &type);
    EXPECT_EQ(type.layout.element_bytes, element_size(type.dtype)) << type.name;
  }
}

TEST(TensorType, CodeTexts) {
  EXPECT_EQ(code_to_type_name("c4#B"), "CODE_TO_TENSORTYPE:c4#B ConcreteTensor<Tdefs::QUint8Crouton4x1>");
  EXPECT_EQ(code_to_type_name("yfB"), "CODE_TO_TENSORTYPE:yfB LayoutTensor<Ldefs::Flat_8>");
  EXPECT_EQ(code_to_type_name("s1"), "CODE_TO_TENSORTYPE:s1 TensorShape<1>");
  EXPECT_EQ(code_to_type_name("t*"), "CODE_TO_TENSORTYPE:t* Vector<Tensor *>");
  EXPECT_EQ(code_to_type_name("zz"), "");
}

static_assert(std::is_same_v<ConcreteTensor<Tdefs::F16Crouton_TCM>, CroutonTensor<Float16>>);
// A crouton of uint16_t accepts a 16-bit float type, but TensorOf<float> below refuses Int32
// although both are four bytes wide.
static_assert(CroutonTensor<uint16_t>::accepts(tensor_type(Tdefs::F16Crouton)));
static_assert(!CroutonTensor<uint8_t>::accepts(tensor_type(Tdefs::QUint8Crouton4x1)));
static_assert(!TensorOf<float>::accepts(tensor_type(Tdefs::Int32)));
static_assert(!TensorOf<uint8_t>::accepts(tensor_type(Tdefs::Shape4)));

}  // namespace
}  // namespace kivra
