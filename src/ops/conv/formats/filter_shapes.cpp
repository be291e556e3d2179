// Filters whose weights are mostly zero: making them, for dilated and depthwise convolutions, and dropping the zeros of
// a grouped one.

#include "kernels/matrix/weight_expansion.h"
#include "ops/conv/conv_flags.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

using namespace matrix;

// The two filters may differ in type and quantization: between equal encodings the weights' bits come through, and
// otherwise their values.
GraphStatus gen_dilated_weights_impl(Tensor& out, const Tensor& in, const Tensor& dilation) {
  const Index4 steps{scalar<int32_t>(dilation, 0), scalar<int32_t>(dilation, 1), 1, 1};
  if (steps.empty()) return GraphStatus::BadParameter;
  if (out.rank() != 4 || in.rank() != 4 || !Region(out).contains({}, Region(in).sizes(), steps))
    return GraphStatus::ShapeMismatch;

  fill(out, ElementBits::of(out, 0));
  const ElementCopy copy(out, in);
  for_each_index(sizes_of(in), [&](Coord row, Coord column, Coord input, Coord output) {
    copy.at(out.element_addr(row * steps[kFilterRows], column * steps[kFilterColumns], input, output),
            in.element_addr(row, column, input, output));
  });
  return GraphStatus::Ok;
}

GraphStatus weights_dw2full(Tensor& out, const Tensor& in) {
  if (!out.is_flat() || !in.is_flat() || out.element_bytes() != 2 || in.element_bytes() != 2)
    return GraphStatus::Unsupported;
  const auto from = parameter_span<uint16_t>(in, size_of_axes(out, 0, kInputs) * out.dim(kOutputs));
  const auto to = writable_span<uint16_t>(out, size_of_axes(out, 0, kOutputs + 1));
  weights_dw2full_16(to.data(), from.data(), out.dim(kFilterRows), out.dim(kFilterColumns), out.dim(kInputs),
                     out.dim(kOutputs), static_cast<uint16_t>(in.interface_offset()));
  return GraphStatus::Ok;
}

// Gathers into one row what the columns of each group have in the rows of their own inputs. An output channel takes
// four bytes of a row in every layout, so this serves 8-bit weights and 16-bit floats alike.
class GroupPacker {
 public:
  GroupPacker(Tensor& out, const Tensor& in, size_t group_width, size_t group_rows)
      : from_(stored_weights(in)),
        to_(writable_weights(out)),
        inputs_(in.dim(kInputs)),
        width_(group_width),
        group_rows_(group_rows) {}

  void pack_tap() {
    size_t merges = 0;
    for (size_t row = 0; row < ceil_div(width_, kRowChannels); ++row)
      merges = pack_row(next_row_++, row * kRowChannels);
    next_row_ += merges * group_rows_;
  }

 private:
  const int8_t* source_row(size_t row) const { return checked_run(from_, row * kRowBytes, kRowBytes); }

  // Writes the row as merged so far at the end of every chunk of inputs. Answers how many groups it has merged in.
  size_t pack_row(size_t row, size_t first_input) {
    size_t input = first_input + width_;
    if (input >= inputs_) return 0;
    auto merged = load_unaligned<std::array<int8_t, kRowBytes>>(source_row(row));
    size_t group = 0;
    for (size_t chunk_end = kChunkChannels; input < inputs_; chunk_end += kChunkChannels) {
      for (; input < std::min(chunk_end, inputs_); input += width_) {
        const int8_t* const own_row = source_row(row + ++group * group_rows_);
        for (size_t i = group * width_ * kRowChannels; i < (group + 1) * width_ * kRowChannels; ++i) {
          merged[i % kRowBytes] = own_row[i % kRowBytes];
        }
      }
      store_unaligned(checked_run(to_, written_rows_++ * kRowBytes, kRowBytes), merged);
    }
    return group;
  }

  std::span<const int8_t> from_;
  std::span<int8_t> to_;
  size_t inputs_, width_, group_rows_;
  size_t next_row_ = 0, written_rows_ = 0;
};

void pack_to_grpconvweights(Tensor& out, const Tensor& in, const Tensor& flags, const Tensor& mode) {
  constexpr int32_t kTwoInputsPerRow = 2;
  const size_t width = ConvFlags(flags).group_width();
  GroupPacker packer(out, in, width, width / (scalar<int32_t>(mode) & kTwoInputsPerRow ? 2 : kRowChannels));
  const WeightLayout layout = weight_layout(in);
  for (size_t i = 0; i < layout.groups() * layout.taps(); ++i) packer.pack_tap();
}

constexpr OpVariant kVariants[] = {
    {op<gen_dilated_weights_impl>, {"gen_dilated_weights@t*3"}},
    {op<weights_dw2full>, {"Weights_DW2Full@t*2"}, op_flags::kVector},
    {op<pack_to_grpconvweights>,
     {"ConvLayer.opt.grpconv_weights@xp{b,e,f}.x{w,p}$1.t*2", "ConvLayer.opt.grpconv_weights.tcm@Xp{b,e,f}.Xw$1.t*2",
      "ConvLayer.opt.grpconv_weights.tcm@Xpb*2.t*2"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
