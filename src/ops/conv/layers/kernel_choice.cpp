/*
 * Turns a convolution request into a kernel kind and the parameter record for that kernel. The
 * choice goes window first and elements second, because the elements of 8-bit input can depend on
 * the window. The record is then filled by one of three setter paths picked by the request's form,
 * after which the group flag and the operands' geometry are added. That order matters, since the
 * geometry step reads a filter depth that it does not write itself. The kind supplies the weight
 * format and the request the shapes and padding, so both must agree on the input's element width.
 */
#include "ops/conv/layers/kernel_choice.h"

#include "ops/conv/weight_tensor.h"

namespace kivra {
namespace {

using namespace matrix;

bool has_16_bit_input(const ConvRequest& request) { return request.in.element_bytes() == 2; }
bool is_pointwise(const Tensor& weights) { return weights.dim(kFilterRows) == 1 && weights.dim(kFilterColumns) == 1; }
bool writes_planes(const ConvRequest& request) { return request.out.layout().id == Ldefs::Crouton4x1_8; }

constexpr uint32_t kBlockRows = 8;
constexpr uint32_t kBlockRowColumns = 8;  // of bytes: a 16-bit row has half as many columns, each of two

uint32_t block_columns(const ConvRequest& request) { return request.in.layout().block[kWidth]; }
// Only the remainder within a block counts: a top padding of 11 rows gives 3, and one of 8 gives
// 0.
uint32_t top_of(const ConvRequest& request) { return request.in.pad(kHeight) % kBlockRows; }
uint32_t left_of(const ConvRequest& request) { return request.in.pad(kWidth) % block_columns(request); }

Elements choose_8_bit_elements(const ConvRequest& request, Window window) {
  const ConvFlags flags = request.flags;
  // Tested before the generation, so plane output gets its own elements even on Gen1.
  if (writes_planes(request)) return flags.has_4_bit_weights() ? Elements::bnh : Elements::bbh;
  if (request.generation == Generation::Gen1) return Elements::bbb;
  if (flags.has_4_bit_weights()) {
    // Filters of one row or one column at stride 2 take the byte elements despite 4-bit weights;
    // the full Stride2 window keeps bnb.
    return window == Window::RowStride2 || window == Window::ColumnStride2 ? Elements::bbb : Elements::bnb;
  }
  return flags.has_2_bit_weights() ? Elements::bcb : Elements::bbb;
}

Elements choose_16_bit_elements(const ConvRequest& request) {
  const ConvFlags flags = request.flags;
  const bool is_gen3 = request.generation == Generation::Gen3;
  // Must precede the 4-bit test: only here do 16-bit weights win over that flag. Outside Gen3,
  // 16-bit and 2-bit weights both fall through to hbh.
  if (is_gen3 && request.form == ConvForm::Dilated && flags.has_16_bit_weights()) return Elements::hhh;
  if (flags.has_4_bit_weights()) return Elements::hnh;
  if (is_gen3 && flags.has_2_bit_weights()) return Elements::hch;
  return is_gen3 && flags.has_16_bit_weights() ? Elements::hhh : Elements::hbh;
}

// The table has a row for every block of input channels, of which the weights hold two or four to a byte.
Window choose_block_size(const ConvRequest& request) {
  // Widened before multiplying so that the product cannot wrap. With 4-bit weights, 64 bytes of
  // inputs are 128 channels, and a table of 2 rows makes blocks of 64. Any quotient other than 128
  // or 64 ends as Blocks32.
  const uint64_t channels = uint64_t{request.weights.dim(kInputs)} * (request.flags.has_4_bit_weights() ? 2 : 4);
  const uint64_t block = divide_or<uint64_t>(channels, request.table.dim(2), 0);
  return block == 128 ? Window::Blocks128 : block == 64 ? Window::Blocks64 : Window::Blocks32;
}

Window choose_pointwise_window(const ConvRequest& request) {
  const ConvFlags flags = request.flags;
  if (request.generation == Generation::Gen1) return Window::Pointwise;
  const bool has_narrow_weights = flags.has_4_bit_weights() || flags.has_2_bit_weights();
  if (has_16_bit_input(request)) {
    // Block windows need all three: 16-bit input, narrow weights and block scales. Depthwise below
    // is reached by 8-bit input alone.
    return has_narrow_weights && flags.has_block_scales() ? choose_block_size(request) : Window::Pointwise;
  }
  return flags.is_grouped() && !has_narrow_weights ? Window::Depthwise : Window::Pointwise;
}

Window choose_window(const ConvRequest& request) {
  const uint32_t width = request.weights.dim(kFilterColumns);
  switch (request.form) {
    case ConvForm::Dilated:
      return Window::Dilated;
    case ConvForm::LowPower:
      return Window::LowPower;
    case ConvForm::Stride2:
      // The row test comes first, so a 1x1 filter at stride 2 counts as RowStride2.
      if (request.weights.dim(kFilterRows) == 1) return Window::RowStride2;
      return width == 1 ? Window::ColumnStride2 : Window::Stride2;
    case ConvForm::Stride1:
      break;
  }
  if (is_pointwise(request.weights)) return choose_pointwise_window(request);
  if (!has_16_bit_input(request) || width <= FilterTaps::kStripWidth) return Window::General;
  // FiveWide needs an input that starts inside a block; with a top padding that is a multiple of
  // 8, a width of 5 is Wide like the others.
  return width == 5 && top_of(request) != 0 ? Window::FiveWide : Window::Wide;
}

// The arguments that all setters draw on.
struct Setup {
  // Weight widths come from the kind, not the request's flags, so the setter picked later matches
  // the kernel that will run.
  Setup(const ConvRequest& request, KernelKind kind)
      : layout(kind.has_16_bit_input() ? layout_code::k16Bit
               : kind.writes_planes()  ? layout_code::k8BitToPlanes
                                       : layout_code::k8Bit),
        height(request.weights.dim(kFilterRows)),
        width(request.weights.dim(kFilterColumns)),
        depth(request.weights.dim(kInputs)),
        has_4_bit_weights(kind.weight_format() == WeightFormat::Int4Pairs ||
                          kind.weight_format() == WeightFormat::Int4Blocks),
        has_2_bit_weights(kind.weight_format() == WeightFormat::Int2Blocks),
        columns(block_columns(request)) {}

  // The byte column at which an output lands that lies `lag` pixels behind the input's block.
  uint32_t byte_column(uint32_t lag) const { return -lag % columns * (kBlockRowColumns / columns); }

  uint32_t layout, height, width, depth;
  bool has_4_bit_weights, has_2_bit_weights;
  uint32_t columns;
};

void set_stride1(dulmar_params& params, const ConvRequest& request, const Setup& setup) {
  const uint32_t left = left_of(request);
  // Rows needed to complete the block: 3 rows in gives 5, and 0 stays 0, so the flag below is set
  // exactly when the top is not aligned.
  const uint32_t top_fill = -top_of(request) % kBlockRows;
  const uint32_t left_fill = -left % setup.columns;
  const uint32_t right_fill = setup.byte_column(left + setup.width - 1);
  uint32_t flags = request.flags.group_width() << kernel_flags::kNarrowShift;
  if (top_fill != 0) flags |= kernel_flags::kStartsInsideColumn;
  if (left != 0) flags |= kernel_flags::kStartsInsideRow;

  if (is_pointwise(request.weights)) {
    if (request.flags.is_deep()) flags |= kernel_flags::kDeep;
    if (setup.has_4_bit_weights) {
      set_dulmar_params_convw4b1x1(&params, setup.layout, setup.depth, 0, left_fill, top_fill, flags);
    } else if (setup.has_2_bit_weights) {
      set_dulmar_params_convw2b1x1(&params, setup.layout, setup.depth, left_fill, top_fill, flags);
    } else {
      set_dulmar_params_conv1x1(&params, setup.layout, setup.depth, right_fill, top_fill, flags);
    }
    return;
  }
  const auto set = setup.has_4_bit_weights   ? set_dulmar_params_convw4b_stride1
                   : setup.has_2_bit_weights ? set_dulmar_params_convw2b_stride1
                                             : set_dulmar_params_stride1;
  // The two fills differ in unit and meaning: left_fill counts columns and ignores the filter's
  // width, right_fill counts bytes and includes it. With left 2, width 3 and 8 columns they are 6
  // and 4.
  const uint32_t fill = setup.has_4_bit_weights && !has_16_bit_input(request) ? left_fill : right_fill;
  set(&params, setup.layout, setup.height, setup.width, setup.depth, fill, top_fill, flags);
}

void set_stride2(dulmar_params& params, const Setup& setup) {
  // The lag is half the filter, rounded down: with 8 columns, width 3 lags by 1 and lands at byte
  // 7, width 1 at byte 0. The left padding plays no part.
  const uint32_t fill = setup.byte_column((setup.width - 1) / 2);
  if (setup.has_4_bit_weights) {
    set_dulmar_params_convw4b_stride2(&params, setup.layout, setup.height, setup.width, setup.depth, fill);
  } else if (setup.has_2_bit_weights) {
    set_dulmar_params_convw2b_stride2(&params, setup.layout, setup.height, setup.width, setup.depth, fill);
  } else {
    set_dulmar_params_stride2(&params, setup.layout, setup.height, setup.width, setup.depth, fill, 0);
  }
}

void set_dilated(dulmar_params& params, const ConvRequest& request, const Setup& setup) {
  const bool is_16_bit = has_16_bit_input(request);
  // The 4-bit setter serves 16-bit input only; every other pairing shares the general one.
  const auto set =
      is_16_bit && setup.has_4_bit_weights ? set_dulmar_params_convw4b_dilatedConv : set_dulmar_params_dilatedConv;
  set(&params, is_16_bit ? layout_code::k16BitDilated : setup.layout, setup.height, setup.width, setup.depth, 0, 0);
}

// A dilated convolution has no flag for groups: its filter then covers fewer channels than the input has.
bool is_grouped(const ConvRequest& request, KernelKind kind) {
  if (request.form != ConvForm::Dilated) return request.flags.is_grouped();
  // For Int4Blocks, 16 bytes of inputs cover 32 channels, so an input of 64 channels is grouped
  // and one of 32 is not. The other formats count one channel to a byte.
  const uint64_t channels_per_byte = kind.weight_format() == WeightFormat::Int4Blocks ? 2 : 1;
  return request.in.dim(kDepth) > request.weights.dim(kInputs) * channels_per_byte;
}

void describe_operands(ConvGeometry& geometry, const ConvRequest& request) {
  geometry.dilation_height = request.dilation_height;
  geometry.dilation_width = request.dilation_width;
  geometry.top = top_of(request);
  geometry.left = left_of(request);

  // Flat weights have lost their layout, and only the flags tell whether it was the shuffled one.
  const bool was_shuffled = request.weights.is_flat() && request.flags.is_deep() && is_pointwise(request.weights);
  geometry.weight_order = was_shuffled ? WeightOrder::Shuffled : weight_order(request.weights);
  geometry.weight_columns = request.weights.dim(kOutputs);

  const uint32_t group_width = request.flags.group_width();
  // The setter must have run by now, as filter_depth is compared here. A group width of 4 is kept
  // when the filter depth is 4, but becomes 0 when the depth is 32; widths up to 2 always become
  // 0.
  const bool holds_own_group_only =
      request.flags.is_grouped() && group_width > 2 && group_width == geometry.filter_depth;
  geometry.group_width = holds_own_group_only ? group_width : 0;

  geometry.table_rows = request.table.dim(2);
  geometry.table_width = request.table.dim(3);
  geometry.has_20_bit_scales = request.flags.has_20_bit_scales();
}

}  // namespace

KernelKind choose_kernel(const ConvRequest& request) {
  const Window window = choose_window(request);
  const Elements elements =
      has_16_bit_input(request) ? choose_16_bit_elements(request) : choose_8_bit_elements(request, window);
  return {request.generation, elements, window};
}

dulmar_params setup_conv_params(const ConvRequest& request, KernelKind kind) {
  dulmar_params params = {};
  const Setup setup(request, kind);
  if (request.form == ConvForm::Stride2) {
    set_stride2(params, setup);
  } else if (request.form == ConvForm::Dilated) {
    set_dilated(params, request, setup);
  } else {
    // Takes LowPower as well as Stride1.
    set_stride1(params, request, setup);
  }
  // Added after the setters, since those for stride 2 and dilation are handed no group flag.
  if (is_grouped(request, kind)) params.conv_flags |= kernel_flags::kGrouped;
  describe_operands(params.geometry, request);
  return params;
}

}  // namespace kivra
