// A tensor's contents on the host: the bytes of its storage, in its own layout, read and written by coordinates.
//
// A "code" is what an element stores, and a "value" the real number that it stands for; they differ only in quantized
// types. Storage that no element has been written to, padding above all, holds kPoison.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "testing/writer/geometry.h"

namespace vrek::testing {

using ByteVector = std::vector<uint8_t>;

inline constexpr uint8_t kPoison = 0xA5;

// The codes that an element type stores: the whole range of an integer type, every real for a float type.
struct StoredCodes {
  double lowest = -HUGE_VAL;
  double highest = HUGE_VAL;

  bool is_integer() const { return std::isfinite(highest); }
};

StoredCodes stored_codes(Element element);

class HostTensor {
 public:
  using Formula = std::function<double(const Index&)>;

  explicit HostTensor(TensorSpec spec);

  // Lists are in row-major order. Values are rounded to nearest and saturated.
  static HostTensor from_codes(TensorSpec spec, const std::vector<double>& codes);
  static HostTensor from_values(TensorSpec spec, const std::vector<double>& values);
  static HostTensor from_formula(TensorSpec spec, const Formula& value);
  // The bytes as they are to lie in memory; those that are missing at the end are zero.
  static HostTensor from_storage(TensorSpec spec, std::span<const uint8_t> bytes);

  // Integer codes cover the type's whole range, floats -1 to 1.
  static HostTensor random(TensorSpec spec, uint32_t seed);
  static HostTensor random(TensorSpec spec, uint32_t seed, double lowest_value, double highest_value);

  // Operands without storage, of the types "s1" to "s5", "nf" and "ni".
  static HostTensor shape(Dims dims);
  static HostTensor scalar(float value);
  static HostTensor scalar(int32_t value);

  // A 1 x 1 x 1 x n tensor of a flat type that holds a parameter record.
  template <typename Record>
  static HostTensor from_record(std::string type, const Record& record) {
    TensorSpec spec{std::move(type), {1, 1, 1, 1}};
    const size_t element_bytes = Geometry(spec).element_bytes();
    spec.dims[3] = static_cast<uint32_t>((sizeof record + element_bytes - 1) / element_bytes);
    return from_storage(std::move(spec), {reinterpret_cast<const uint8_t*>(&record), sizeof record});
  }

  // The same codes in another layout, with other padding or under another quantization.
  HostTensor as(TensorSpec spec) const;

  const TensorSpec& spec() const { return spec_; }
  const Dims& dims() const { return spec_.dims; }
  const Geometry& geometry() const { return geometry_; }
  const ByteVector& storage() const { return storage_; }
  ByteVector& storage() { return storage_; }

  template <typename T>
  std::vector<T> storage_as() const {
    std::vector<T> words(storage_.size() / sizeof(T));
    if (!words.empty()) std::memcpy(words.data(), storage_.data(), words.size() * sizeof(T));
    return words;
  }

  double code(const Index& index) const;
  double value(const Index& index) const;
  std::vector<double> codes() const;
  std::vector<double> values() const;
  void set_code(const Index& index, double code);
  void set_value(const Index& index, double value);

  // The largest distance of an element from what a formula gives for it: in codes, after the formula's result has been
  // limited to the type's range but not rounded. A NaN on one side only is infinitely far.
  double largest_error(const Formula& expected_value) const;

 private:
  double code_for(double value) const;

  TensorSpec spec_;
  Geometry geometry_;
  ByteVector storage_;
};

}  // namespace vrek::testing
