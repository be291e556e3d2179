// Bilinear resizes whose results never become a tensor of their own: the arg-max over the channels of a resized
// slice, and slices written straight into a part of a graph output or of a persistent-state tensor.
#include "kernels/resize/fixed_resize.h"
#include "kernels/resize/resize_kernels.h"
#include "ops/sampling/bilinear_slice.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/graph_handle.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The first input row or column of a window and the end of it, within the input.
std::pair<int64_t, int64_t> window_of(const AxisRecord& record, uint32_t inputs) {
  // The lowest row or column is clamped into the input, which needs at least one; argmax_resize
  // has checked that before it gets here.
  const int64_t first = clamp_to<int64_t>(record.offset_high(), 0, int64_t{inputs} - 1);
  // With no outputs the subtraction would wrap to 2^32 - 1, so index 0 is used instead.
  const uint64_t last = record.outputs == 0 ? 0 : record.outputs - 1;
  // The end is exclusive and takes in the right or lower neighbour of the last output. Eight
  // outputs at scale 0.5 from offset 0 end at position 3.5, so the window ends at 3 + 2 = 5 and
  // covers 0 to 4, or stops at 4 where the input has only four.
  return {first, std::min<int64_t>(inputs, int64_t{whole_part(record.position(last, 0))} + 2)};
}

// The label shared by channel 0 of every pixel of the window, unless one differs or it is 255.
std::optional<uint8_t> uniform_label(const Tensor& labels, const ResizeRecords& records) {
  // Lets argmax_resize skip the resize altogether. It reads batch 0 and channel 0 only, over the
  // input pixels that the slice's records reach.
  const View<const uint8_t> view(labels);
  const auto [r0, r1] = window_of(records.height, labels.dim(kHeight));
  const auto [c0, c1] = window_of(records.width, labels.dim(kWidth));
  // An offset beyond the input can leave the window empty. There is then no label to share, and
  // reading the first one would be meaningless.
  if (r0 >= r1 || c0 >= c1) return std::nullopt;
  const uint8_t label = view(0, r0, c0, 0);
  for (int64_t y = r0; y < r1; ++y) {
    for (int64_t x = c0; x < c1; ++x) {
      if (view(0, y, x, 0) != label) return std::nullopt;
    }
  }
  // A label of 255 is never used as a result, even when the whole window agrees on it; the arg-max
  // is computed instead.
  return label != 255 ? std::optional(label) : std::nullopt;
}

// The channel of each output pixel whose resized code is largest, the first among equals, over every chunk.
GraphStatus argmax_resize(Tensor& index, const CroutonTensor<uint8_t>& in, const CroutonTensor<uint8_t>& labels,
                          const Tensor& height, const Tensor& width) {
  const ResizeRecords records{AxisRecord::built_in(), AxisRecord::of(height), AxisRecord::of(width)};
  const uint32_t out_h = records.height.outputs, out_w = records.width.outputs, depth = in.dim(kDepth);
  const uint64_t pixels = uint64_t{out_h} * out_w;  // below 2^64, where its bytes might not be
  // The index tensor is judged by its layout and storage, not by its dims, since the results are
  // written through a raw int32 pointer in row-major order.
  const bool holds = index.layout().kind == LayoutKind::Flat && index.raw_data() != nullptr &&
                     index.total_storage_bytes() / sizeof(int32_t) >= pixels;
  // Labels must match the input in height and width because one pair of records addresses both.
  // The depth may not be 0, or there would be no channel to name.
  if (!holds || !has_pixels(in) || depth == 0 || !has_pixels(labels) || labels.dim(kDepth) == 0 ||
      labels.dim(kHeight) != in.dim(kHeight) || labels.dim(kWidth) != in.dim(kWidth)) {
    return GraphStatus::ShapeMismatch;
  }
  if (pixels == 0) return GraphStatus::Ok;
  int32_t* const to = static_cast<int32_t*>(index.raw_data());
  if (const std::optional<uint8_t> label = uniform_label(labels, records)) {
    // The label itself becomes the channel index of each output pixel, and `in` is not read at
    // all.
    std::fill_n(to, pixels, *label);
    return GraphStatus::Ok;
  }
  const View<const uint8_t> view(in);
  // Four-fold without offsets is the fixed kernel's resize, with its single rounding.
  const bool fourfold = records.height.scale == int64_t{1} << 30 && records.width.scale == int64_t{1} << 30 &&
                        records.height.offset_low() == 0 && records.width.offset == 0;
  const FixedAxis rows = FixedAxis::asymmetric(4, records.height.offset_high(), in.dim(kHeight));
  const FixedAxis columns = FixedAxis::asymmetric(4, 0, in.dim(kWidth));
  const BilinearPlane<uint8_t> plane(view, records.height, records.width,
                                     window_columns(records.width, in.dim(kWidth)));
  // Holds the resized codes of one chunk of channels, reused for each chunk and pixel, so that no
  // resized tensor is stored.
  uint8_t codes[kChunkChannels];
  for (uint32_t y = 0; y < out_h; ++y) {
    for (uint32_t x = 0; x < out_w; ++x) {
      // Starting below any code lets channel 0 win even when its code is 0. Both variables live
      // outside the chunk loop, so the maximum runs over the full depth.
      int32_t best = -1, best_index = 0;
      for (uint32_t first = 0; first < depth; first += kChunkChannels) {
        // The last chunk may be short, and the codes past `count` are then left over from earlier
        // work and must not be compared.
        const size_t count = std::min<size_t>(kChunkChannels, depth - first);
        if (fourfold) {
          const FixedTaps r = rows.taps(static_cast<int32_t>(y)), c = columns.taps(static_cast<int32_t>(x));
          // Weights are in quarters, so each pair adds up to 4 and the four products to 16.
          const uint32_t wy1 = r.weight, wy0 = 4 - wy1, wx1 = c.weight, wx0 = 4 - wx1;
          for (size_t i = 0; i < count; ++i) {
            const Coord d = first + i;
            const uint32_t sum = wy0 * (wx0 * view(0, r.first, c.first, d) + wx1 * view(0, r.first, c.second, d)) +
                                 wy1 * (wx0 * view(0, r.second, c.first, d) + wx1 * view(0, r.second, c.second, d));
            // Rounds once, half up. With wy1 = 1, wx1 = 2, upper codes 10 and 20 and lower codes
            // 30 and 44, the sum is 3 * 60 + 148 = 328, or 20.5, and the result is 21. Rounding
            // after each axis could change which channel wins.
            codes[i] = static_cast<uint8_t>((sum + 8) >> 4);
          }
        } else {
          plane.pixel(0, plane.row(y), plane.column(x), first, count, codes);
        }
        for (size_t i = 0; i < count; ++i) {
          // The strict comparison keeps the lower channel on a tie, both within a chunk and across
          // chunks.
          if (codes[i] > best) {
            best = codes[i];
            best_index = static_cast<int32_t>(first + i);
          }
        }
      }
      to[size_t{y} * out_w + x] = best_index;
    }
  }
  return GraphStatus::Ok;
}

// The scratch is working space that no result depends on.
GraphStatus argmax_resize_scratch(Tensor& index, Tensor&, const CroutonTensor<uint8_t>& in,
                                  const CroutonTensor<uint8_t>& labels, const Tensor& height, const Tensor& width) {
  return argmax_resize(index, in, labels, height, width);
}

// The destination of a slice: graph output or persistent-state tensor k, and the part of it that the window covers,
// as a row-major array of the full dims. BadInput unless the window lies in the full dims and those in its storage.
struct Destination {
  // Points at a tensor that the graph handed out; nothing here frees it.
  Tensor* tensor = nullptr;
  // A placeholder with no storage behind it, replaced by destination_of before a Destination is
  // returned.
  Region full{Region::dense(nullptr, 1, IndexN(0, 0, 0, 0))};
  // The window's sizes and its first element, both in the coordinates of the full dims.
  Index4 window, origin;
};

std::optional<Destination> destination_of(GraphHandle& graph, const TensorShape<4>& window, const TensorShape<4>& full,
                                          const TensorShape<4>& origin, const TensorShape<4>& selector,
                                          size_t element_bytes) {
  // The selector carries its values as dimensions: the last is the tensor's index, and the one
  // before it chooses persistent state when it is 1 and a graph output otherwise.
  const auto index = static_cast<int32_t>(selector.dim(3));
  Tensor* tensor = nullptr;
  if (selector.dim(2) == 1) {
    tensor = graph.get_persistent_state_tensor(index);
  } else {
    tensor = graph.get_input_output_tensor(index, false);
    if (tensor == nullptr) {
      // Prints the count that the index would need, so index 2 reports that there are not 3
      // outputs. The sum is taken in 64 bits because adding 1 to the largest int32 would overflow.
      // A persistent-state tensor that isn't found is refused without a message.
      KIVRA_ERROR("graph", 1477, "Graph does not have %d outputs\n", static_cast<int32_t>(int64_t{index} + 1));
    }
  }
  // The element width must equal that of the codes about to be written, as offsets into the
  // storage are counted in it.
  if (tensor == nullptr || tensor->element_bytes() != element_bytes) return std::nullopt;
  Destination destination{tensor};
  uint64_t elements = 1;
  for (size_t axis = 0; axis < 4; ++axis) {
    destination.window[axis] = window.dim(axis);
    destination.origin[axis] = origin.dim(axis);
    // Added in 64 bits: an origin of 4294967295 with a window of 2 would wrap to 1 in 32 bits and
    // seem to fit.
    if (uint64_t{origin.dim(axis)} + window.dim(axis) > full.dim(axis)) return std::nullopt;
    elements *= full.dim(axis);
  }
  if (elements * element_bytes > tensor->total_storage_bytes() || tensor->raw_data() == nullptr) return std::nullopt;
  destination.full =
      Region::dense(tensor->raw_data(), element_bytes, IndexN(full.dim(0), full.dim(1), full.dim(2), full.dim(3)));
  return destination;
}

// The requantization of a slice whose ratio and zero codes arrive as scalar operands, in place of
// being worked out from two tensors by Requantization::between.
struct DestinationQuantization {
  float ratio;
  uint32_t in_zero, out_zero;

  static DestinationQuantization of(const Tensor& ratio, const Tensor& in_zero, const Tensor& out_zero) {
    // Negative zero points are raised to 0 first, since a negative float has no unsigned value to
    // convert to.
    return {scalar<float>(ratio), truncate_to<uint32_t>(std::max(scalar<float>(in_zero), 0.0f)),
            truncate_to<uint32_t>(std::max(scalar<float>(out_zero), 0.0f))};
  }
  Requantization rule() const {
    // Uses the default limits, so a ratio of 1.003 with equal zero codes leaves the codes as they
    // are.
    return Requantization::of(ratio, static_cast<int32_t>(in_zero), static_cast<int32_t>(out_zero));
  }
};

template <typename Code>
GraphStatus resize_bilinear_output_slice(const TensorOf<Code>& in, const Tensor& height, const Tensor& width,
                                         const TensorShape<4>& window, const TensorShape<4>& full,
                                         const TensorShape<4>& origin, const TensorShape<4>& selector,
                                         const Tensor& ratio, const Tensor& in_zero, const Tensor& out_zero,
                                         GraphHandle& graph) {
  // The destination is settled first, so a bad selector, window or element width is reported as
  // BadInput before the shapes are compared.
  const std::optional<Destination> to = destination_of(graph, window, full, origin, selector, sizeof(Code));
  if (!to) return GraphStatus::BadInput;
  const ResizeRecords records{AxisRecord::built_in(), AxisRecord::of(height), AxisRecord::of(width)};
  const Index4& sizes = to->window;
  // The window and the records describe the same slice separately, so they have to agree on height
  // and width, and the window's depth on the input's. Batches are not compared here.
  if (!has_pixels(in) || sizes.height != records.height.outputs || sizes.width != records.width.outputs ||
      sizes.depth != in.dim(kDepth)) {
    return GraphStatus::ShapeMismatch;
  }
  // Narrows the full array to the window while keeping its strides, so that rows land in their
  // places within the larger image.
  const Region part = to->full.window(IndexN(to->origin), IndexN(sizes));
  // The same region is passed twice, as raw codes and as real values; the latter takes its tensor
  // from the destination.
  return bilinear_slice<Code>(View<Code>(part), Reals(*to->tensor, part), in, records,
                              DestinationQuantization::of(ratio, in_zero, out_zero).rule());
}

GraphStatus output_slice_resize_bilinear_flat_pack3(const FlatTensor<uint8_t>& in, const Tensor& height,
                                                    const Tensor& width, const TensorShape<4>& window,
                                                    const TensorShape<4>& full, const TensorShape<4>& origin,
                                                    const TensorShape<4>& selector, const Tensor& ratio,
                                                    const Tensor& in_zero, const Tensor& out_zero, GraphHandle& graph) {
  const std::optional<Destination> to = destination_of(graph, window, full, origin, selector, 1);
  if (!to) return GraphStatus::BadInput;
  const AxisRecord h = AxisRecord::of(height), w = AxisRecord::of(width);
  // Counted in 128 bits: batches and sizes near 2^32 each would wrap 64.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(3) * in.dim(kBatch) * h.outputs * w.outputs;
  // The packed run starts at the window's first element and must end inside the destination.
  uint8_t* const first = reinterpret_cast<uint8_t*>(to->full.map().at(to->origin));
  const auto start = static_cast<uint64_t>(first - static_cast<uint8_t*>(to->tensor->raw_data()));
  // One batch of 8 by 8 outputs takes 192 bytes, so a start at byte 100 needs 292 bytes of
  // storage. The sum is carried out in 128 bits, as `bytes` is.
  if (start + bytes > to->tensor->total_storage_bytes()) return GraphStatus::BadInput;
  // Three channels are written per pixel, so the input must have at least that many. An input
  // without pixels passes only when nothing is to be written.
  if (in.dim(kDepth) < 3 || (bytes != 0 && !has_pixels(in))) return GraphStatus::ShapeMismatch;
  // Nothing to write, however many rows of no columns the records claim.
  if (bytes == 0) return GraphStatus::Ok;
  const auto dim = [&](size_t axis) { return static_cast<int32_t>(in.dim(axis)); };
  // The kernel takes no scale or column offset: beyond the sizes, the whole part of the height
  // offset is the only thing it learns from the records.
  resizebilin_b_x4_flat_pack3(first, in.data(), dim(kBatch), static_cast<int32_t>(h.outputs),
                              static_cast<int32_t>(w.outputs), dim(kHeight), dim(kWidth), dim(kDepth), h.offset_high());
  const Requantization requantization = DestinationQuantization::of(ratio, in_zero, out_zero).rule();
  // Converts in place just the bytes of the run. The count fits size_t because it has been bounded
  // by the tensor's storage.
  if (requantization.needed) requantize_flat_codes(first, static_cast<size_t>(bytes), requantization);
  return GraphStatus::Ok;
}

// The two instances of the output slice differ only in code width, uint8_t and uint16_t, which
// also sets the element size that destination_of demands.
constexpr OpVariant kVariants[] = {
    {op<argmax_resize>,
     {"ArgmaxResize.depth.tcm@{Fi,Fs}.CB*2.fi*2", "ArgmaxResize.depth.tcm@{fi,fs}.cB*2.fi*2"},
     op_flags::kVector},
    {op<argmax_resize_scratch>,
     {"ArgmaxResize_Scratch.depth.tcm@{Fi,Fs}.Fi.CB*2.fi*2", "ArgmaxResize_Scratch.depth.tcm@{fi,fs}.fi.cB*2.fi*2"},
     op_flags::kVector},
    {op<resize_bilinear_output_slice<uint8_t>>,
     {"*OutputResizeBilinear_slice@{f,F,c,C}B.fi*2.s4*4.t*3."},
     op_flags::kVector},
    {op<resize_bilinear_output_slice<uint16_t>>,
     {"*OutputResizeBilinear_slice@{f,F,c,C}H.fi*2.s4*4.t*3."},
     op_flags::kVector},
    {op<output_slice_resize_bilinear_flat_pack3>,
     {"*OutputSliceResizeBilinear_flat.pack3@FB.fi*2.s4*4.t*3."},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
