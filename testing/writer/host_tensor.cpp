/*
 * Holds a tensor's bytes in the host's own layout and converts between stored codes, real values
 * and raw storage. Access to elements goes through code() and set_code(), which find the byte by
 * Geometry and the C++ type by with_stored_type(); the value functions add quantization on top.
 * Codes travel as double, whatever the element type. Storage starts out as poison, so padding that
 * nobody writes stays recognizable.
 */
#include "testing/writer/host_tensor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <type_traits>

namespace vrek::testing {
namespace {

// The upper half of a float, rounded to nearest even.
class BrainFloat {
 public:
  BrainFloat() = default;
  explicit BrainFloat(double value) {
    const auto word = std::bit_cast<uint32_t>(static_cast<float>(value));
    // Adding 0x7FFF carries into the upper half only above a tie; the lowest kept bit tips a tie
    // towards even. 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82.
    bits_ = static_cast<uint16_t>((word + 0x7FFF + ((word >> 16) & 1)) >> 16);
  }
  explicit operator double() const { return std::bit_cast<float>(uint32_t{bits_} << 16); }

 private:
  uint16_t bits_;
};

// Calls visit with a value of the C++ type that stores the element.
template <typename Visit>
auto with_stored_type(Element element, Visit visit) {
  switch (element) {
    case Element::kUint8:
      return visit(uint8_t{});
    case Element::kInt8:
      return visit(int8_t{});
    case Element::kUint16:
      return visit(uint16_t{});
    case Element::kInt16:
      return visit(int16_t{});
    case Element::kInt32:
      return visit(int32_t{});
    case Element::kInt64:
      return visit(int64_t{});
    case Element::kFloat16:
      return visit(_Float16{});
    case Element::kBFloat16:
      return visit(BrainFloat{});
    default:
      return visit(float{});
  }
}

HostTensor from_list(TensorSpec spec, const std::vector<double>& list, void (HostTensor::*set)(const Index&, double)) {
  // Counts the real elements only, without padding. The list runs in row-major order, whatever the
  // layout.
  if (list.size() != spec.element_count()) throw std::invalid_argument("the list does not match the tensor's size");
  HostTensor tensor(std::move(spec));
  auto next = list.begin();
  for_each_index(tensor.dims(), [&](const Index& index) { (tensor.*set)(index, *next++); });
  return tensor;
}

std::vector<double> to_list(const HostTensor& tensor, double (HostTensor::*get)(const Index&) const) {
  std::vector<double> list;
  for_each_index(tensor.dims(), [&](const Index& index) { list.push_back((tensor.*get)(index)); });
  return list;
}

}  // namespace

StoredCodes stored_codes(Element element) {
  return with_stored_type(element, []<typename T>(T) -> StoredCodes {
    if constexpr (std::is_same_v<T, int64_t>) {
      // The largest int64_t would round up to 2^63 as a double and overflow when cast back, so the
      // limit is the next double below, 2^63 - 1024.
      return {-0x1p63, std::nextafter(0x1p63, 0)};
    } else if constexpr (std::is_integral_v<T>) {
      return {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
    } else {
      return {};
    }
  });
}

// The geometry is built from spec_ and the storage sized from the geometry, so the members must be
// declared in that order.
HostTensor::HostTensor(TensorSpec spec)
    : spec_(std::move(spec)), geometry_(spec_), storage_(geometry_.storage_bytes(), kPoison) {}

HostTensor HostTensor::from_codes(TensorSpec spec, const std::vector<double>& codes) {
  return from_list(std::move(spec), codes, &HostTensor::set_code);
}

HostTensor HostTensor::from_values(TensorSpec spec, const std::vector<double>& values) {
  return from_list(std::move(spec), values, &HostTensor::set_value);
}

HostTensor HostTensor::from_formula(TensorSpec spec, const Formula& value) {
  HostTensor tensor(std::move(spec));
  for_each_index(tensor.dims(), [&](const Index& index) { tensor.set_value(index, value(index)); });
  return tensor;
}

HostTensor HostTensor::from_storage(TensorSpec spec, std::span<const uint8_t> bytes) {
  HostTensor tensor(std::move(spec));
  if (bytes.size() > tensor.storage_.size()) throw std::invalid_argument("more bytes than the tensor stores");
  // Fewer bytes than the tensor stores are accepted, and the rest becomes 0 instead of poison.
  std::fill(std::ranges::copy(bytes, tensor.storage_.begin()).out, tensor.storage_.end(), 0);
  return tensor;
}

HostTensor HostTensor::random(TensorSpec spec, uint32_t seed) {
  HostTensor tensor(std::move(spec));
  const StoredCodes range = stored_codes(tensor.geometry_.element());
  std::mt19937 engine(seed);
  // Half a code is added at each end because set_code() rounds: for uint8_t the range is -0.5 to
  // 255.5, which gives 0 and 255 the same share as the codes between them.
  auto codes = range.is_integer() ? std::uniform_real_distribution(range.lowest - 0.5, range.highest + 0.5)
                                  : std::uniform_real_distribution(-1.0, 1.0);
  for_each_index(tensor.dims(), [&](const Index& index) { tensor.set_code(index, codes(engine)); });
  return tensor;
}

HostTensor HostTensor::random(TensorSpec spec, uint32_t seed, double lowest_value, double highest_value) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution values(lowest_value, highest_value);
  // One draw for each element in row-major order, so a seed gives the same values at the same
  // indices in any layout.
  return from_formula(std::move(spec), [&](const Index&) { return values(engine); });
}

// The numbers are the sizes themselves; a shape has no storage to fill.
HostTensor HostTensor::shape(Dims dims) { return HostTensor({"s" + std::to_string(dims.size()), dims}); }

// With no sizes the element count is 1, the empty product, so the list holds one code.
HostTensor HostTensor::scalar(float value) { return from_codes({"nf"}, {value}); }

HostTensor HostTensor::scalar(int32_t value) { return from_codes({"ni"}, {static_cast<double>(value)}); }

// Keeps the codes, not the values: under another quantization the same codes mean other values.
// Codes outside the new integer range are clamped.
HostTensor HostTensor::as(TensorSpec spec) const { return from_codes(std::move(spec), codes()); }

double HostTensor::code(const Index& index) const {
  return with_stored_type(geometry_.element(), [&](auto stored) {
    // Copied bytewise, since the offset into the byte storage need not suit the type's alignment.
    std::memcpy(&stored, &storage_[geometry_.byte_offset(index)], sizeof stored);
    return static_cast<double>(stored);
  });
}

double HostTensor::value(const Index& index) const {
  return geometry_.is_quantized() ? (code(index) - spec_.quant.offset) * spec_.quant.step : code(index);
}

std::vector<double> HostTensor::codes() const { return to_list(*this, &HostTensor::code); }

std::vector<double> HostTensor::values() const { return to_list(*this, &HostTensor::value); }

// Integer codes are rounded and clamped before the cast, which is undefined for a double out of
// range. A uint8_t stores 300 as 255 and, in the default rounding mode, 2.5 as 2.
void HostTensor::set_code(const Index& index, double code) {
  const StoredCodes range = stored_codes(geometry_.element());
  // An integer has no code for a NaN, which is stored as 0.
  if (range.is_integer()) code = std::isnan(code) ? 0 : std::clamp(std::nearbyint(code), range.lowest, range.highest);
  with_stored_type(geometry_.element(), [&]<typename T>(T) {
    const T stored = static_cast<T>(code);
    std::memcpy(&storage_[geometry_.byte_offset(index)], &stored, sizeof stored);
  });
}

void HostTensor::set_value(const Index& index, double value) { set_code(index, code_for(value)); }

// Measured in codes, so in steps for a quantized tensor. The expected code is clamped but not
// rounded: with offset 128 and step 0.5, a value of 10.1 expects 148.2, and a stored 148 is off by
// 0.2.
double HostTensor::largest_error(const Formula& expected_value) const {
  const StoredCodes range = stored_codes(geometry_.element());
  double largest = 0;
  for_each_index(dims(), [&](const Index& index) {
    const double actual = code(index);
    const double expected = std::clamp(code_for(expected_value(index)), range.lowest, range.highest);
    // A NaN on one side only counts as infinitely wrong. When both are NaN the difference is NaN
    // too, and fmax passes over it.
    largest = std::isnan(actual) != std::isnan(expected) ? HUGE_VAL : std::fmax(largest, std::abs(actual - expected));
  });
  return largest;
}

// Left unrounded, so that set_code() does the rounding and largest_error() can see the fraction.
double HostTensor::code_for(double value) const {
  return geometry_.is_quantized() ? value / spec_.quant.step + spec_.quant.offset : value;
}

}  // namespace vrek::testing
