// Reductions in floats over any set of the four axes, one output element at a time, and the float sums over a view
// that a parameter block describes.

#include <array>
#include <cstring>
#include <optional>

#include "kernels/arithmetic.h"
#include "kernels/elementwise/float_order.h"
#include "ops/reduce/extents.h"
#include "ops/reduce/reference.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "reduce";

// What a reduction keeps of the elements of one box. The first element seeds it: no box is empty.
struct Largest {
  static constexpr const char* kLabel = "ReduceMax";
  float value;
  explicit Largest(float x) : value(x) {}
  void add(float x) { value = max_number(value, x); }
  float result() const { return value; }
};

struct Smallest {
  static constexpr const char* kLabel = "ReduceMin";
  float value;
  explicit Smallest(float x) : value(x) {}
  void add(float x) { value = min_number(x, value); }
  float result() const { return value; }
};

struct Total {
  static constexpr const char* kLabel = "ReduceSum";
  float value;
  explicit Total(float x) : value(x) {}
  void add(float x) { value += x; }
  float result() const { return value; }
};

struct Product {
  static constexpr const char* kLabel = "ReduceProd";
  float value;
  explicit Product(float x) : value(x) {}
  void add(float x) { value *= x; }
  float result() const { return value; }
};

struct SquaresTotal {
  static constexpr const char* kLabel = "ReduceSumSquared";
  float value;
  explicit SquaresTotal(float x) : value(x * x) {}
  void add(float x) { value = std::fma(x, x, value); }
  float result() const { return value; }
};

struct Average {
  static constexpr const char* kLabel = "ReduceMean";
  float value;
  uint32_t count = 1;
  explicit Average(float x) : value(x) {}
  void add(float x) {
    value += x;
    ++count;
  }
  float result() const { return value / static_cast<float>(count); }
};

// How the elements of a form are read and written: through the tensors' interfaces, or as stored floats or int32
// words, the words rounded to the nearest (ties to even) and saturated on the way back.
struct ThroughInterface {
  static constexpr bool kSetsShape = true;
  static float read(const Tensor& tensor, const void* at) { return tensor.interface().read(at); }
  static void write(Tensor& tensor, void* at, float value) { tensor.interface().write(at, value); }
};

struct StoredFloats {
  static constexpr bool kSetsShape = false;
  static float read(const Tensor&, const void* at) {
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  static void write(Tensor&, void* at, float value) { std::memcpy(at, &value, sizeof value); }
};

struct StoredWords {
  static constexpr bool kSetsShape = false;
  static float read(const Tensor&, const void* at) {
    int32_t word;
    std::memcpy(&word, at, sizeof word);
    return static_cast<float>(word);
  }
  static void write(Tensor&, void* at, float value) {
    const int32_t word = round_to<int32_t>(value);
    std::memcpy(at, &word, sizeof word);
  }
};

using Reduced = std::array<bool, Index4::kAxes>;

// The axes operand holds the count at element 4 and the axes before it, all read as floats and cut to integers. A
// count outside 0..4, or an axes tensor too small to hold it, is refused like an axis out of range.
std::optional<Reduced> read_axes(const Tensor& axes) {
  constexpr size_t kCountAt = 4;
  if (axes.element_count() <= kCountAt) {
    KIVRA_ERROR(kSource, 170, "Reduce axes tensor of %zu elements holds no axis count\n", axes.element_count());
    return std::nullopt;
  }
  const float count = axes.get_float(kCountAt);
  if (!(count >= 0 && count < Index4::kAxes + 1)) {
    KIVRA_ERROR(kSource, 172, "Reduce axis count %g is out of range\n", static_cast<double>(count));
    return std::nullopt;
  }
  std::array<int32_t, Index4::kAxes> listed{};
  const size_t n = static_cast<size_t>(count);
  for (size_t i = 0; i < n; ++i) listed[i] = truncate_to<int32_t>(axes.get_float(i));
  Reduced reduced{};
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint32_t>(listed[i]) >= Index4::kAxes) {
      KIVRA_ERROR(kSource, 176, "Reduce axis %zu is out of range\n", i);
      return std::nullopt;
    }
    reduced[listed[i]] = true;
  }
  return reduced;
}

// The output's sizes in its own dimensions. Of a tensor of rank above four, the batch of the four axes is all the
// leading dimensions; of one of lower rank, the axes past its rank have size 1 already.
bool set_reduced_dims(Tensor& out, const Tensor& in, const Reduced& reduced) {
  if (out.rank() != in.rank()) return false;
  std::array<uint32_t, kMaxRank> dims{};
  const size_t rank = in.rank();
  std::ranges::copy(in.dims(), dims.begin());
  const size_t leading = rank > Index4::kAxes ? rank - Index4::kAxes + 1 : 1;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    if (!reduced[axis]) continue;
    if (rank > Index4::kAxes) {
      const size_t first = axis == 0 ? 0 : leading + axis - 1, end = axis == 0 ? leading : first + 1;
      std::fill(dims.begin() + first, dims.begin() + end, 1u);
    } else if (axis < rank) {
      dims[axis] = 1;
    }
  }
  return out.set_dims(std::span(dims.data(), rank));
}

template <typename Access, typename Policy>
GraphStatus reduce(Tensor& out, const Tensor& in, const Tensor& axes) {
  const Index4 sizes = sizes_of(in);
  KIVRA_DEBUG(kSource, 150, "%s execute... dims=%zdx%zdx%zdx%zd \n", Policy::kLabel, sizes.batch, sizes.height,
              sizes.width, sizes.depth);
  KIVRA_DEBUG(kSource, 152, "ins=%p axis=%p out=%p\n", static_cast<const void*>(&in), static_cast<const void*>(&axes),
              static_cast<const void*>(&out));
  const std::optional<Reduced> reduced = read_axes(axes);
  if (!reduced) return GraphStatus::Failed;
  Index4 kept = sizes, box = sizes;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) ((*reduced)[axis] ? kept : box)[axis] = 1;
  if constexpr (Access::kSetsShape) {
    if (!set_reduced_dims(out, in, *reduced)) return GraphStatus::ShapeMismatch;
  }
  // A typed form's output was shaped by the graph; a box it does not match would be read or written past its end.
  if (sizes_of(out) != kept) return GraphStatus::ShapeMismatch;
  if (sizes.empty()) return GraphStatus::Ok;
  const Region source(in), target(out);
  for_each_index(kept, [&](Coord b, Coord h, Coord w, Coord d) {
    const Index4 corner(b, h, w, d);
    std::optional<Policy> state;
    for_each_index(box, [&](Coord bb, Coord bh, Coord bw, Coord bd) {
      const float x = Access::read(in, source.map().at(Index4(b + bb, h + bh, w + bw, d + bd)));
      if (state) {
        state->add(x);
      } else {
        state.emplace(x);
      }
    });
    Access::write(out, target.map().at(corner), state->result());
  });
  return GraphStatus::Ok;
}

template <typename Policy>
GraphStatus on_any(Tensor& out, const Tensor& in, const Tensor& axes) {
  return reduce<ThroughInterface, Policy>(out, in, axes);
}

template <typename Policy>
GraphStatus on_floats(FlatTensor<float>& out, const FlatTensor<float>& in, const Tensor& axes) {
  return reduce<StoredFloats, Policy>(out, in, axes);
}

GraphStatus sum_words(TensorOf<int32_t>& out, const TensorOf<int32_t>& in, const Tensor& axes) {
  return reduce<StoredWords, Total>(out, in, axes);
}

// The parameter block describes the input as in[p0][p1][p2][p3][p4] and the output as out[p0][p2][p4]; each output
// is the sum over the first and the fourth index, in that order, from 0.
GraphStatus sum_inner(FlatTensor<float>& out, const FlatTensor<float>& in, const FlatTensor<int32_t>& parameters) {
  const std::span<const int32_t> p = parameter_span<int32_t>(parameters, 5);
  if (std::ranges::any_of(p.first(5), [](int32_t value) { return value < 0; })) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 230, "Reduce view has a negative extent\n");
  }
  const auto extent = [&](size_t at) { return static_cast<uint64_t>(p[at]); };
  const uint64_t slices = extent(0), first = extent(1), middle = extent(2), second = extent(3), inner = extent(4);
  if (!extents_within({slices, middle, inner}, out.element_count()) ||
      !extents_within({slices, first, middle, second, inner}, in.element_count())) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 234, "Reduce view does not fit its tensors\n");
  }
  // An extent of 0 leaves the others unchecked against the tensors, so nothing loops over them then.
  if (slices == 0 || middle == 0 || inner == 0) return GraphStatus::Ok;
  const bool none_reduced = first == 0 || second == 0;
  const float* source = in.data();
  float* target = out.data();
  for (uint64_t a = 0; a < slices; ++a) {
    for (uint64_t i = 0; i < middle; ++i) {
      for (uint64_t j = 0; j < inner; ++j) {
        float total = 0;
        for (uint64_t b = 0; b < (none_reduced ? 0 : first); ++b) {
          const float* run = source + (((a * first + b) * middle + i) * second) * inner + j;
          for (uint64_t c = 0; c < second; ++c) total += run[c * inner];
        }
        target[(a * middle + i) * inner + j] = total;
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<on_any<Largest>>, {"Max@t*3"}},
    {op<on_floats<Largest>>, {"Max@ff*2.t"}},
    {op<on_any<Smallest>>, {"Min@t*3"}},
    {op<on_floats<Smallest>>, {"Min@ff*2.t"}},
    {op<on_any<Total>>, {"Sum@t*3"}},
    {op<on_floats<Total>>, {"Sum@ff*2.t"}},
    {op<sum_words>, {"Sum@{c,C}i*2.t", "Sum@{f,F}i*2.t"}},
    {op<on_any<Average>>, {"Mean@t*3"}},
    {op<on_floats<Average>>, {"Mean@ff*2.t"}},
    {op<on_any<Product>>, {"Prod@t*3"}},
    {op<on_floats<Product>>, {"Prod@ff*2.t"}},
    {op<on_any<SquaresTotal>>, {"SumSquared@t*3"}},
    {op<on_floats<SquaresTotal>>, {"SumSquared@ff*2.t"}},
    {op<sum_inner>, {"reduce_sum@ff*2.fi", "reduce_sum_inner@ff*2.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace

GraphStatus reference_sum(Tensor& out, const Tensor& in, const Tensor& axes) { return on_any<Total>(out, in, axes); }

GraphStatus reference_mean(Tensor& out, const Tensor& in, const Tensor& axes) { return on_any<Average>(out, in, axes); }

}  // namespace kivra
