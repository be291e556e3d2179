/*
 * Builds trials for one op variant, either from its operand types alone or from a trial that is
 * already there, and then changes them at random. Each operand passes through make, which fits
 * dims, sizes and bytes to each other, so a changed spec or changed contents still form a whole
 * tensor. All choices draw from one generator, so a seed repeats its trials only while the number
 * and order of draws stay the same.
 */
#include "tests/ops/hostile/mutator.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "tensors/tensor.h"

namespace vrek::testing {
namespace {

constexpr size_t kMostElements = 1 << 17;
constexpr char kAnyType[] = "t";

// The digit behind an s is the rank itself, so "s4" gives 4 and "s1" gives 1. Elsewhere only 5 and
// 6 count as ranks: "f5B" gives 5, "fB" gives 4.
size_t rank_of(const std::string& type) {
  if (type[0] == 'n') return 0;
  if (type[0] == 's') return type[1] - '0';
  return type[1] == '5' || type[1] == '6' ? type[1] - '0' : 4;
}

// A tensor without elements may be of any size along its other axes.
bool is_small(const TensorSpec& spec) {
  const Geometry geometry(spec);
  // A double, because the product of several 32-bit sizes can overflow any integer type, and a
  // wrapped product could pass for a small one.
  double elements = 1;
  for (size_t axis = 0; axis < geometry.extent().size(); ++axis) {
    // An extent below its dim counts as too large, whatever the product says.
    if (geometry.extent()[axis] < spec.dims[axis]) return false;
    elements *= geometry.extent()[axis];
  }
  return elements <= kMostElements;
}

}  // namespace

Mutator::Mutator(const std::string& signature, uint32_t seed)
    : variant_(*kivra::BoundVariant::of(kivra::find_op_deserializer(signature)->deserializer)), random_(seed) {
  for (const kivra::OperandType& operand : kivra::OpSignature::parse(signature).operands) {
    types_.emplace_back(operand.type ? operand.type->code : kAnyType);
  }
}

// Half the sizes are 1 to 4. The rest are 0 or lie mostly at and around 8, 16 and 32.
uint32_t Mutator::small_size() {
  return one_in(2) ? 1 + below(4) : pick({0, 1, 5, 7, 8, 9, 16, 17, 31, 32, 33, 64, 96});
}

uint32_t Mutator::edge_word() {
  // A power of two or one less: a shift of 31 gives 0x80000000 or 0x7FFFFFFF, a shift of 0 gives 1
  // or 0.
  if (one_in(3)) return (1u << below(32)) - below(2);
  if (one_in(2)) return std::bit_cast<uint32_t>(pick<float>({0, -1, 0.5, 1, 1e-40, 1e-20, 3e38, INFINITY, NAN}));
  return pick<uint32_t>({-1u, -2u, -8u, 0x7FFFFFFF, 0x80000000, 0x80000001, uint32_t(random_())});
}

uint32_t Mutator::near(uint32_t value) {
  // Unsigned arithmetic wraps, so near(0) can give 0xFFFFFFFF. Every choice is computed before one
  // is picked, so the draws inside small_size and edge_word happen each time.
  return pick({value + 1, value - 1, value * 2, value / 2, value + 32, 0u, small_size(), small_size(), edge_word()});
}

// Operands past the last type repeat it, as variadic ops need. There must be at least one type.
std::string Mutator::type_of(size_t operand) const { return types_[std::min(operand, types_.size() - 1)]; }

// Brings the tensor to the rank of its type and to a modest size, and fills what the contents leave of the storage.
HostTensor Mutator::make(TensorSpec spec, ByteVector contents) {
  const size_t rank = rank_of(spec.type);
  // Pad and extent hold one entry per axis, so they cannot outlive a change of rank.
  if (spec.dims.size() != rank) spec.pad = spec.extent = {};
  while (spec.dims.size() > rank) spec.dims.erase(spec.dims.begin());
  // Axes come and go at the front, which keeps the last ones: {7} becomes {1, 1, 1, 7} at rank 4,
  // and {2, 3, 4, 5} becomes {5} at rank 1.
  spec.dims.insert(spec.dims.begin(), rank - spec.dims.size(), 1);
  // Where extents equal dims, {1, 1, 4096, 64} has 262144 elements, so 4096 drops to 512 and the
  // 32768 left pass.
  while (!is_small(spec)) {
    spec.pad = spec.extent = {};
    *std::ranges::max_element(spec.dims) /= 8;
  }
  const size_t size = Geometry(spec).storage_bytes();
  const uint32_t style = below(4);
  while (contents.size() < size) {
    const uint32_t word = style == 0   ? random_()
                          : style == 1 ? below(4)
                          : style == 2 ? std::bit_cast<uint32_t>(1.f)
                                       : 0;
    for (int shift = 0; shift < 32; shift += 8) contents.push_back(word >> shift);
  }
  // The filling adds whole words and may run up to three bytes over, and old contents may be
  // longer than the new size, so only the first `size` bytes count.
  return HostTensor::from_storage(std::move(spec), {contents.data(), size});
}

Trial Mutator::guess() {
  const Dims common = {1u + one_in(4), small_size(), small_size(), small_size()};
  const bool variadic = variant_.function().variadic;
  Trial trial{variant_.key(), variant_.fixed_counts().outputs, {}, {make({"fB", common}).spec()}};
  trial.options.variadic = variadic;
  if (variadic && trial.output_count == 0) trial.output_count = 1;

  for (size_t i = 0; i < types_.size(); ++i) {
    std::string type = type_of(i);
    // Outputs and the first input get tensor types when the variant leaves them open. Later
    // operands draw mostly from scalar types below.
    if (type == kAnyType && i < trial.output_count + 1) type = pick({"fB", "cB", "CH", "ff", "fi"});
    if (type == kAnyType) type = pick({"ni", "ni", "nf", "s4", "fi", "ff", "fB"});
    const Dims row = {1, 1, 1, pick({1u, 32u, common[3]})};
    const Dims window = {1, 1 + below(3), 1 + below(3), 1};
    const bool is_parameter = i > trial.output_count && type[0] != 'c' && type[0] != 'C';
    const Dims dims = type[0] == 's' ? pick({common, window, Dims(4, 0)}) : is_parameter ? pick({common, row}) : common;
    trial.operands.push_back(make({type, dims, {128, 0.5f}}));
  }
  return one_in(2) ? trial : mutate(std::move(trial));
}

Trial Mutator::mutate(Trial trial) {
  trial.signature = variant_.key();
  const size_t count = trial.options.variadic ? trial.operands.size() : types_.size();
  // Operands beyond the variant's types are dropped and absent ones start as scalars, which the
  // loop then converts.
  trial.operands.resize(count, make({"ni", {}}));
  for (size_t i = 0; i < count; ++i) {
    HostTensor& operand = trial.operands[i];
    if (type_of(i) == kAnyType || type_of(i) == operand.spec().type) continue;
    operand = make(operand.spec().as(type_of(i)), operand.storage());
  }
  // At least one change, two on average.
  do spoil(trial);
  while (one_in(2));
  return trial;
}

void Mutator::spoil(Trial& trial) {
  if (one_in(8)) trial.options.slices = 1 + below(4);
  if (one_in(16)) trial.in_place = !trial.in_place;
  // Multiples of 8, the granule of the address sanitizer, so the fence can still begin exactly
  // where a skewed operand does.
  if (one_in(16)) trial.skew = pick({0, 8, 64});
  if (one_in(16) && !trial.boundary.empty()) {
    TensorSpec& spec = trial.boundary[below(trial.boundary.size())];
    spec.dims[below(spec.dims.size())] = small_size();
    spec = make(spec).spec();
  }
  // below divides by its limit, which must not be zero.
  if (trial.operands.empty()) return;

  const size_t index = below(trial.operands.size());
  TensorSpec spec = trial.operands[index].spec();
  ByteVector contents = trial.operands[index].storage();
  if (!spec.dims.empty() && one_in(3)) {
    const size_t axis = below(spec.dims.size());
    // The axis is counted from the end, so that operands of different rank line up at their last
    // axes.
    return resize_together(trial, spec.dims[axis], spec.dims.size() - axis);
  }
  if (type_of(index) == kAnyType && one_in(6)) {
    spec = spec.as(pick({"fB", "FH", "cB", "CH", "ci", "ff", "fe", "fi", "fl", "f5B", "xwb", "s4", "s1", "ni", "nf"}));
  } else if (spec.dims.empty() || (index >= trial.output_count && !contents.empty() && one_in(2))) {
    spoil_contents(contents);
  } else {
    spoil_spec(spec);
  }
  trial.operands[index] = make(std::move(spec), std::move(contents));
}

// Operands that agree on a size go on agreeing, which gets the new size past the op's comparisons.
void Mutator::resize_together(Trial& trial, uint32_t size, size_t axis_from_end) {
  const uint32_t new_size = near(size);
  for (HostTensor& operand : trial.operands) {
    TensorSpec spec = operand.spec();
    // The rank test comes first, as the axis may not exist. One match in eight keeps its old size,
    // so disagreement gets tried too.
    if (spec.dims.size() < axis_from_end || spec.dims.end()[-axis_from_end] != size || one_in(8)) continue;
    spec.dims.end()[-axis_from_end] = new_size;
    spec.extent = {};
    operand = make(std::move(spec), operand.storage());
  }
}

void Mutator::spoil_spec(TensorSpec& spec) {
  const size_t axis = below(spec.dims.size());
  // Taken before the extent is cleared, because the branch that enlarges an extent starts from the
  // old one.
  const Geometry geometry(spec);
  spec.extent = {};
  if (spec.dims.size() > 1 && one_in(16)) {
    // No elements, while the other sizes claim far more than any plan should take room for.
    spec.dims[axis] = 0;
    // Never the axis just set to 0: with four axes and axis 2, the sum is 3, 4 or 5, which leads
    // to axis 3, 0 or 1.
    spec.dims[(axis + 1 + below(spec.dims.size() - 1)) % spec.dims.size()] = 1u << (16 + below(15));
  } else if (geometry.kind() == Geometry::Kind::kShape || one_in(2)) {
    spec.dims[axis] = near(spec.dims[axis]);
  } else if (geometry.is_quantized() && one_in(3)) {
    spec.quant = {int32_t(near(spec.quant.offset)), std::bit_cast<float>(edge_word())};
  } else if (one_in(4)) {
    spec.extent = geometry.extent();
    spec.extent[axis] += small_size();
  } else {
    spec.pad.resize(spec.dims.size());
    spec.pad[axis] = small_size();
  }
}

// Mostly near the start, where records have their counts and shifts.
void Mutator::spoil_contents(ByteVector& bytes) {
  const size_t width = std::min(pick<size_t>({1, 2, 4, 4}), bytes.size());
  // The field starts at a multiple of its width and ends within the bytes, which must not be
  // empty: of 10 bytes at width 4, it starts at 0 or 4.
  uint8_t* const field = &bytes[below(std::min(bytes.size(), pick<size_t>({16, 64, SIZE_MAX})) / width) * width];
  uint32_t value = 0;
  std::memcpy(&value, field, width);
  // The flipped bit lies within the field. Writing back keeps only `width` bytes, so on a
  // little-endian machine a one-byte 255 that grows to 256 ends up as 0.
  value = pick({near(value), edge_word(), value ^ 1u << below(8 * width)});
  std::memcpy(field, &value, width);
}

}  // namespace vrek::testing
