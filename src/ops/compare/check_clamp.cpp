// Check compares a computed tensor with an expected one inside a graph and stops the run at the first difference;
// Clamp limits real values to a range. Both read elements as the real values they stand for, in float.

#include <bit>
#include <cmath>
#include <cstring>

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// The bytes of a float as they lie in memory, lowest first: 1.0 is "0x0000803f".
std::string float_bytes_hex(float value) {
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  char text[2 + 2 * sizeof value + 1];
  std::snprintf(text, sizeof text, "0x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

constexpr size_t kMaxCheckedRank = 5;

GraphStatus report_difference(const IndexN& at, float expected, float found) {
  const auto c = [&](size_t axis) { return static_cast<int>(at[axis]); };
  switch (at.rank()) {
    case 1:
      return KIVRA_FAIL(GraphStatus::Failed, "check", 122, "data mismatch at (%d), expected %f, found %f\n", c(0),
                        double{expected}, double{found});
    case 2:
      return KIVRA_FAIL(GraphStatus::Failed, "check", 115, "data mismatch at (%d,%d), expected %f, found %f\n", c(0),
                        c(1), double{expected}, double{found});
    case 3:
      return KIVRA_FAIL(GraphStatus::Failed, "check", 107, "data mismatch at (%d,%d,%d), expected %f, found %f\n", c(0),
                        c(1), c(2), double{expected}, double{found});
    case 4:
      KIVRA_DEBUG("check", 98, "data mismatch at (%d,%d,%d,%d), expected %f (%s), found %f (%s)\n", c(0), c(1), c(2),
                  c(3), double{expected}, float_bytes_hex(expected).c_str(), double{found},
                  float_bytes_hex(found).c_str());
      return GraphStatus::ValueMismatch;
    default:
      KIVRA_DEBUG("check", 88, "data mismatch at (%d,%d,%d,%d,%d), expected %f, found %f\n", c(0), c(1), c(2), c(3),
                  c(4), double{expected}, double{found});
      return GraphStatus::ValueMismatch;
  }
}

// Types, ranks and sizes must agree, and then every value, NaNs never; +0.0 equals -0.0.
GraphStatus check(const Tensor& found, const Tensor& expected) {
  KIVRA_DEBUG("check", 61, "ins=%p,%p\n", address_of(found), address_of(expected));
  if (found.dtype() != expected.dtype()) {
    return KIVRA_FAIL(GraphStatus::Failed, "check", 63, "check fail get_dtype() %d != %d \n",
                      static_cast<int>(found.dtype()), static_cast<int>(expected.dtype()));
  }
  const size_t rank = found.rank();
  if (rank != expected.rank()) {
    return KIVRA_FAIL(GraphStatus::Failed, "check", 64, "check fail rank() %d != %d \n", static_cast<int>(rank),
                      static_cast<int>(expected.rank()));
  }
  if (rank == 0) return KIVRA_FAIL(GraphStatus::Failed, "check", 129, "Unable to check rank %d Tensors\n", 0);
  for (size_t i = 0; i < rank; ++i) {
    if (found.dim(i) != expected.dim(i)) {
      return KIVRA_FAIL(GraphStatus::Failed, "check", 67, "check fail dim(i) %d != %d \n",
                        static_cast<int>(found.dim(i)), static_cast<int>(expected.dim(i)));
    }
  }
  for (size_t i = 0; i < rank; ++i) {
    KIVRA_DEBUG("check", 72, "Check execute... dims[%zd] = %zd, %zd\n", i, size_t{found.dim(i)},
                size_t{expected.dim(i)});
  }
  if (rank > kMaxCheckedRank) {
    return KIVRA_FAIL(GraphStatus::Failed, "check", 129, "Unable to check rank %d Tensors\n", static_cast<int>(rank));
  }
  const Reals a(found, Region::all_axes(found)), e(expected, Region::all_axes(expected));
  const IndexN& sizes = a.sizes();
  IndexN index = IndexN::filled(sizes.rank(), 0);
  for (size_t left = found.element_count(); left > 0; --left) {
    const float va = a.read(index), ve = e.read(index);
    if (!(va == ve)) return report_difference(index, ve, va);
    for (size_t axis = index.rank(); axis-- > 0 && ++index[axis] == sizes[axis];) index[axis] = 0;
  }
  KIVRA_DEBUG("check", 137, "check node OK\n");
  return GraphStatus::Ok;
}

// lo where the value is below it, else the smaller of the value and hi: a NaN gives hi, and of two zeros the
// negative one.
float clamp_value(float value, float lo, float hi) {
  if (lo > value) return lo;
  if (std::isnan(value)) return hi;
  if (value == hi) return std::signbit(value) ? value : hi;
  return std::min(value, hi);
}

GraphStatus clamp(Tensor& out, const Tensor& in, const Tensor& lo_tensor, const Tensor& hi_tensor, OsS slice) {
  KIVRA_DEBUG("clamp", 24, "%s execute... dims=%s \n", "clamp", dims_text(in).c_str());
  KIVRA_DEBUG("clamp", 26, "ins=%p out=%p\n", address_of(in), address_of(out));
  const float lo = scalar<float>(lo_tensor), hi = scalar<float>(hi_tensor);
  if (!(hi > lo)) {
    return KIVRA_FAIL(GraphStatus::Failed, "clamp", 32, "clamp: lo %f not < hi %f\n", double{lo}, double{hi});
  }
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_reals(
      out, std::tie(in), [=](float value) { return clamp_value(value, lo, hi); }, slice);
}

constexpr uint32_t kCheckFlags = 0x32;
constexpr uint32_t kClampFlags = 0x62;

constexpr OpVariant kVariants[] = {
    {op<check>, {"Check@t*2", "Check_512b@t*2"}, kCheckFlags},
    {op<clamp>, {"Clamp@{t,ff}*4"}, kClampFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
