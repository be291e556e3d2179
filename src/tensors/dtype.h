// Element types: what one stored element of a tensor is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "kernels/float16.h"

namespace kivra {

enum class DType : uint32_t {
  UNKNOWN = 0,  // a tensor that is only a shape
  QUInt8 = 1,
  QUInt16 = 2,
  QInt16 = 3,
  Float32 = 4,
  Int32 = 5,
  QInt32 = 6,
  QInt8 = 7,
  Float16 = 8,
  Int64 = 9,
  BFloat16 = 10,
  End = 11,
  None = 254,
  Multi = 255,
};

inline constexpr size_t kDTypeCount = static_cast<size_t>(DType::End);

struct DTypeTraits {
  static constexpr uint8_t kQuantized = 1;
  static constexpr uint8_t kFloat = 2;
  static constexpr uint8_t kSigned = 4;

  const char* name;
  uint8_t bytes;
  uint8_t flags;
};

inline constexpr std::array<DTypeTraits, kDTypeCount> kDTypeTraits = {{
    {"UNKNOWN", 0, 0},
    {"QUInt8", 1, DTypeTraits::kQuantized},
    {"QUInt16", 2, DTypeTraits::kQuantized},
    {"QInt16", 2, DTypeTraits::kQuantized | DTypeTraits::kSigned},
    {"Float32", 4, DTypeTraits::kFloat | DTypeTraits::kSigned},
    {"Int32", 4, DTypeTraits::kSigned},
    {"QInt32", 4, DTypeTraits::kQuantized | DTypeTraits::kSigned},
    {"QInt8", 1, DTypeTraits::kQuantized | DTypeTraits::kSigned},
    {"Float16", 2, DTypeTraits::kFloat | DTypeTraits::kSigned},
    {"Int64", 8, DTypeTraits::kSigned},
    {"BFloat16", 2, DTypeTraits::kFloat | DTypeTraits::kSigned},
}};

// A value that is no element type has the traits of UNKNOWN.
constexpr const DTypeTraits& traits_of(DType dtype) {
  return kDTypeTraits[dtype < DType::End ? static_cast<size_t>(dtype) : 0];
}

constexpr size_t element_size(DType dtype) { return traits_of(dtype).bytes; }
constexpr bool is_quantized(DType dtype) { return traits_of(dtype).flags & DTypeTraits::kQuantized; }
constexpr bool is_float(DType dtype) { return traits_of(dtype).flags & DTypeTraits::kFloat; }
constexpr bool is_signed(DType dtype) { return traits_of(dtype).flags & DTypeTraits::kSigned; }

extern "C" const char* DType_name(DType dtype);

// The element size, the type itself and its flags in the low three bytes. Values without a name answer as QUInt8.
constexpr uint32_t DType_info(DType dtype) {
  if (dtype == DType::End || dtype == DType::None || dtype == DType::Multi) return 0;
  const DType known = dtype < DType::End ? dtype : DType::QUInt8;
  return traits_of(known).bytes | static_cast<uint32_t>(known) << 8 | traits_of(known).flags << 16;
}

// The C++ type that stores an element.
template <DType kDType>
using ElementOf =
    std::tuple_element_t<static_cast<size_t>(kDType) - 1, std::tuple<uint8_t, uint16_t, int16_t, float, int32_t,
                                                                     int32_t, int8_t, Float16, int64_t, BFloat16>>;

// Calls `visit` with a zero of the C++ type that stores `dtype`, which must be an element type.
template <typename Visitor>
constexpr decltype(auto) with_element_type(DType dtype, Visitor&& visit) {
  switch (dtype) {
    case DType::QUInt16:
      return visit(uint16_t{});
    case DType::QInt16:
      return visit(int16_t{});
    case DType::Float32:
      return visit(float{});
    case DType::Int32:
    case DType::QInt32:
      return visit(int32_t{});
    case DType::QInt8:
      return visit(int8_t{});
    case DType::Float16:
      return visit(Float16{});
    case DType::Int64:
      return visit(int64_t{});
    case DType::BFloat16:
      return visit(BFloat16{});
    default:
      return visit(uint8_t{});
  }
}

}  // namespace kivra
