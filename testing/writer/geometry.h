// A tensor as the host describes it: a type code, sizes, padding and quantization, and from those the place of every
// element in its storage.
//
// The host is a program of its own, so this knowledge is deliberately not taken from the runtime: a test that packs a
// tensor here and has the runtime read it checks one account of the layouts against another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrek::testing {

using Dims = std::vector<uint32_t>;

// Coordinates, outermost first. Negative ones, and those past a size, reach into the padding.
using Index = std::array<int, 6>;

// A stored code q stands for (q - offset) * step.
struct Quantization {
  int32_t offset = 0;
  float step = 1;
};

// For example {"CB", {1, 8, 16, 64}, {128, 0.5f}}.
struct TensorSpec {
  std::string type;
  Dims dims;
  Quantization quant = {};
  Dims pad = {};             // Elements before the first real one; none by default.
  Dims extent = {};          // By default the least that holds padding and size in whole blocks.
  uint16_t shape_flags = 0;  // The host's hints on the shape; bit 0 asks that loads of the tensor pass the cache.

  TensorSpec as(std::string other_type) const;
  size_t element_count() const;
};

enum class Element { kUint8, kInt8, kUint16, kInt16, kInt32, kInt64, kFloat16, kBFloat16, kFloat32 };

// Calls visit(index) for every element, in row-major order.
template <typename Visit>
void for_each_index(const Dims& dims, Visit&& visit) {
  size_t count = 1;
  for (uint32_t size : dims) count *= size;
  for (Index index{}; count > 0; --count) {
    visit(index);
    for (size_t axis = dims.size(); axis-- > 0 && ++index[axis] == static_cast<int>(dims[axis]);) index[axis] = 0;
  }
}

// What follows from a spec. A blocked tensor's storage is seen here as its blocks laid end to end, in table order.
class Geometry {
 public:
  enum class Kind { kShape, kScalar, kContiguous, kBlocked };

  // Throws std::invalid_argument for an unknown type code or a wrong rank.
  explicit Geometry(const TensorSpec& spec);

  Kind kind() const { return kind_; }
  Element element() const { return element_; }
  bool is_quantized() const { return quantized_; }
  bool is_in_vtcm() const { return in_vtcm_; }
  const Dims& pad() const { return pad_; }
  const Dims& extent() const { return extent_; }

  size_t element_bytes() const;
  size_t storage_bytes() const;
  size_t block_bytes() const;  // The whole storage, unless the tensor is blocked.
  size_t block_count() const;
  size_t byte_offset(const Index& index) const;

 private:
  // An element's position is a mixed-radix number; each digit is (coordinate / unit) % radix of one axis.
  struct Digit {
    size_t axis;
    uint32_t unit;
    uint32_t radix;
  };

  void lay_out(const TensorSpec& spec, std::string_view order);

  Kind kind_;
  Element element_ = Element::kInt32;
  bool quantized_ = false;
  bool in_vtcm_ = false;
  Dims pad_;
  Dims extent_;
  std::vector<Digit> digits_;
  size_t block_elements_ = 0;
};

}  // namespace vrek::testing
