#include "ops/conv/layers/conv_job.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "kernels/matrix/engine.h"
#include "kernels/matrix/output_stage.h"
#include "kernels/matrix/reduction.h"
#include "kernels/matrix/weight_cache.h"
#include "ops/conv/layers/kernel_choice.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/view.h"
#include "platform/log.h"

namespace kivra {
namespace {

using namespace matrix;

constexpr uint32_t kBlockRows = 8;

bool asks_for_gen7(const ConvRequest& request, KernelKind kind) {
  return request.flags.is_gen7() && kind.elements == Elements::hnh && kind.generation == Generation::Gen3 &&
         (request.form == ConvForm::Stride1 || request.form == ConvForm::Stride2);
}

bool supports_group_width(KernelKind kind, uint32_t width) {
  return width == 0 || (kind.weight_format() == WeightFormat::Int8 && std::has_single_bit(width));
}

// The two planes of an image are neighbouring batches, which the kernel expects to follow each other without slack.
bool batches_match(const Tensor& out, const Tensor& in, KernelKind kind) {
  if (!kind.writes_planes()) return out.dim(kBatch) == in.dim(kBatch);
  return out.dim(kBatch) == 2 * uint64_t{in.dim(kBatch)} &&
         out.max_dim(kHeight) == round_up(out.dim(kHeight), kBlockRows);
}

// The table has a row for every stage. The list of their control words may start with their number, and may have two
// words for each stage whose scales are pairs.
std::optional<dulmar_cvt_controls> read_controls(const Tensor& list, KernelKind kind, const ConvGeometry& geometry) {
  dulmar_cvt_controls controls{.stages = geometry.table_rows};
  std::span<const uint32_t> words = parameter_span<uint32_t>(list).first(list.element_count());
  if (!words.empty() && words.front() == controls.stages) words = words.subspan(1);
  if (words.empty()) return dulmar_cvt_controls{};
  if (words.size() < controls.stages || controls.stages > dulmar_cvt_controls::kMaxStages) return std::nullopt;

  const bool has_pairs =
      kind.has_16_bit_input() && geometry.table_width > kEntryWords && words.size() >= 2 * controls.stages;
  for (uint32_t stage = 0; stage < controls.stages; ++stage) {
    controls.words[stage * control_words_per_stage(kind, geometry)] = words[has_pairs ? 2 * stage : stage];
  }
  return controls;
}

// Widened weights are compared with their source at every execution, which costs far less than a tile's sums; a single
// tile would only widen them for nothing.
constexpr size_t kLeastWideTiles = 2;

size_t tiles_of(KernelKind kind, const crouton_desc& out) {
  const size_t columns = kind.has_16_bit_input() ? kCrouton16.columns : kCrouton8.columns;
  return size_t{out.height} * ceil_div<size_t>(out.width, columns);
}

crouton_desc from_row(crouton_desc image, uint32_t first_row, uint32_t end_row) {
  image.block_table += size_t{first_row} / kBlockRows * image.row_blocks;
  image.height = std::min(image.height, end_row) - first_row;
  return image;
}

// With 16-bit activations the first generation's table carries the output's zero in the start, which is then worth
// many codes even where the scale word holds little of its multiplier. A channel that its word may put more than half
// a code off has no word that gives its codes, and the convolution refuses it. The padding of the last group of
// channels scales no output.
GraphStatus check_short_words(const Tensor& out, const Tensor& table, const Reduction& reduction) {
  const size_t channels = out.dim(kDepth), rows = table.dim(kWidth);
  const int64_t largest_sum = reduction.largest_sum() + reduction.largest_sum() / 256 + 1;
  const uint32_t* const entries = parameter_span<uint32_t>(table).data();
  for (size_t entry = 0; entry < table.element_count() / kEntryWords; ++entry) {
    const size_t first = entry / rows * kGroupColumns;
    if (first >= channels) continue;
    const size_t count = std::min(channels - first, kGroupColumns);
    const size_t c = first_channel_short_of_its_word(entries + entry * kEntryWords, count, largest_sum);
    if (c < count) {
      return KIVRA_FAIL(GraphStatus::Unsupported, "conv_opt", 1320,
                        "channel %zu: its scale word lies below its exponent's field and holds too little of its "
                        "multiplier for its start of %d sums, which it could put more than half a code off\n",
                        first + c, static_cast<int32_t>(entries[entry * kEntryWords + kGroupColumns + c]));
    }
  }
  return GraphStatus::Ok;
}

}  // namespace

ConvJob::ConvJob(const ConvRequest& request, bool kept)
    : flags_(request.flags),
      dilation_height_(request.dilation_height),
      dilation_width_(request.dilation_width),
      kind_(choose_kernel(request)),
      kernel_(find_kernel(kind_)),
      params_(setup_conv_params(request, kind_)) {
  check(request, kept);
}

bool ConvJob::serves(const ConvRequest& request) const {
  return request.flags == flags_ && request.dilation_height == dilation_height_ &&
         request.dilation_width == dilation_width_;
}

void ConvJob::refuse(GraphStatus status, const char* reason) {
  status_ = status;
  refusal_ = reason;
}

void ConvJob::check(const ConvRequest& request, bool kept) {
  if (request.flags.is_sparse() && request.form != ConvForm::Dilated) {
    KIVRA_LOG(4, "conv_opt", request.form == ConvForm::Stride2 ? 2418 : 1256,
              "Convolution with sparsity compressed weights\n");
    return refuse(GraphStatus::Unsupported, "sparse weights are not supported");
  }
  if (!kernel_ || asks_for_gen7(request, kind_) || !supports_group_width(kind_, params_.geometry.group_width)) {
    return refuse(GraphStatus::Unsupported, "no kernel for these weights and this filter");
  }
  const BlockGrid out(request.out), in(request.in);
  if (!out.is_aligned() || in.offset().depth != 0) return refuse(GraphStatus::Unsupported, "padding inside a block");
  if (out.sizes().empty()) return;

  const uint32_t table_width = params_.geometry.table_width;
  const Reduction reduction(kind_, params_, out.batch(0), in.batch(0));
  if (!batches_match(request.out, request.in, kind_) ||
      (table_width != kEntryWords && table_width != kPairedEntryWords) ||
      !reduction.fits(out.batch(0), in.batch(0), stored_weights(request.weights).size(),
                      request.table.element_count())) {
    return refuse(GraphStatus::ShapeMismatch, "operands do not fit each other");
  }
  // An output one pixel wide of 8-bit activations is summed line by line from the weights as they lie. Activations
  // without channels leave widened weights no chunk to hold.
  const bool sums_lines = out.batch(0).width == 1 && !kind_.has_16_bit_input();
  const bool has_channels = in.batch(0).depth != 0;
  if (kept && WideWeights::pays() && !sums_lines && has_channels && tiles_of(kind_, out.batch(0)) >= kLeastWideTiles) {
    wide_ = std::make_shared<matrix::WideWeightCache>(reduction, out.batch(0));
  }
  // A kept job has room of its own for what the sums work in, made now for its sizes.
  if (kept) room_ = std::make_shared<matrix::ConvRoom>(kind_, params_, out.batch(0), in.batch(0));
}

GraphStatus ConvJob::run(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& table,
                         const Tensor* control_list, uint32_t first_row, uint32_t end_row) const {
  if (refusal_) return KIVRA_FAIL(status_, "conv_opt", 1300, "convolution refused: %s\n", refusal_);
  if (out.element_count() == 0 || first_row >= out.dim(kHeight)) return GraphStatus::Ok;

  const bool has_stages = control_list && kind_.chunks_per_scale() == 0;
  const auto controls = has_stages ? read_controls(*control_list, kind_, params_.geometry) : dulmar_cvt_controls{};
  if (!controls) return KIVRA_FAIL(GraphStatus::BadParameter, "conv_opt", 1310, "controls do not fit the bias table\n");

  const BlockGrid outputs(out), inputs(in);
  const Reduction reduction(kind_, params_, outputs.batch(0), inputs.batch(0));
  if (kind_.generation == Generation::Gen1 && kind_.has_16_bit_input()) {
    if (const GraphStatus status = check_short_words(out, table, reduction); failed(status)) return status;
  }
  const std::span<const int8_t> stored = stored_weights(weights);
  const WideWeights* wide = nullptr;
  if (wide_) wide = &wide_->widen(reduction, outputs.batch(0), inputs.batch(0), stored);
  for (uint32_t batch = 0; batch < in.dim(kBatch); ++batch) {
    const crouton_desc to = from_row(outputs.batch(kind_.writes_planes() ? 2 * batch : batch), first_row, end_row);
    const crouton_desc from = from_row(inputs.batch(batch), first_row, UINT32_MAX);
    const uint32_t* const entries = parameter_span<uint32_t>(table).data();
    if (room_) {
      convolve(kind_, to, from, stored.data(), entries, params_, &*controls, wide, room_.get());
    } else {
      kernel_(&to, &from, stored.data(), entries, &params_, &*controls);
    }
  }
  return GraphStatus::Ok;
}

}  // namespace kivra
