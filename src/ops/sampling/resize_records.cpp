/*
 * Turns the host's axis records into input positions and decides when codes must be requantized,
 * for the resize ops to share. AxisRecord::of decodes a tensor's words into 32.32 numbers, and
 * position() gives the place of each output coordinate. The general routines turn those positions
 * into one or two weighted taps per axis, worked out as each pixel is written, and pass them to
 * resample_as_found. Requantization is built apart from this, from a ratio and two zero codes.
 */
#include "ops/sampling/resize_records.h"

#include <cmath>

#include "kernels/pooling/pool_scale.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/resampler.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Mirrors the words of the tensor in order, so fields may not be moved or resized. Word 0 is kept
// only to hold its place.
struct RecordWords7 {
  int32_t unused;
  uint32_t outputs;
  uint32_t scale_low, scale_high, offset_low, offset_high;
  uint32_t columns_needed;
};

struct RecordWords10 {
  RecordWords7 first;
  std::array<int32_t, 3> extra;
};

// Joining in unsigned arithmetic keeps the low word from being sign-extended over the high one.
// High 0xFFFFFFFF with low 0xC0000000 gives -0.25.
constexpr int64_t join(uint32_t low, uint32_t high) { return static_cast<int64_t>(uint64_t{high} << 32 | low); }

// Two taps of the generic routine: the index and the next, with the fraction's top 24 bits as the weight of the next.
void generic_taps(int64_t position, size_t inputs, std::span<Tap> taps) {
  const int32_t whole = whole_part(position);
  const auto last = static_cast<int32_t>(inputs) - 1;
  // Before the first index or from the last one on, both taps sit on the edge sample with weights
  // 1 and 0, so whole + 1 is never read past the end.
  if (whole < 0 || whole >= last) {
    const int32_t index = whole < 0 ? 0 : last;
    taps[0] = {index, 1};
    taps[1] = {index, 0};
    return;
  }
  // Twenty-four bits fit a float exactly, so the weight stays below 1. Position 2.25 among 4
  // inputs gives input 2 with 0.75 and input 3 with 0.25.
  const float weight = static_cast<float>(fraction_part(position) >> 8) * 0x1p-24f;
  taps[0] = {whole, 1 - weight};
  taps[1] = {whole + 1, weight};
}

// The taps of output coordinate o along one axis of the generic routines: two around the record's position, or the
// nearest one. The batch axis takes batch o, or 0, by the built-in rule where there is no batch record, and a nearest
// copy takes it wherever the counts agree.
size_t general_taps(const ResizeRecords& records, size_t axis, size_t o, size_t outputs, size_t inputs, bool bilinear,
                    std::span<Tap> taps) {
  if (axis == kBatch && (records.built_in_batch || (!bilinear && outputs == inputs))) {
    return nearest_tap(outputs == inputs ? static_cast<int64_t>(o) : 0, inputs, taps);
  }
  const AxisRecord& record = axis == kBatch ? records.batch : axis == kHeight ? records.height : records.width;
  // The bias of 0x80 is half of the 256 steps that generic_taps shifts away, so it rounds the
  // fraction to 24 bits. For a nearest copy it lifts a position just short of a whole number onto
  // it.
  const int64_t position = record.position(o, kGenericBias);
  if (bilinear) {
    generic_taps(position, inputs, taps);
    return 2;
  }
  // Clamping first means that nearest_tap never answers kOutside here; edge samples repeat
  // instead.
  return nearest_tap(clamp_to<int64_t>(whole_part(position), 0, static_cast<int64_t>(inputs) - 1), inputs, taps);
}

GraphStatus resize_general(const Reals& out, const Tensor& in, const ResizeRecords& records, bool bilinear) {
  const Index4 to(out.sizes());
  if (to.batch == 0) return GraphStatus::Ok;
  // Two taps of room per axis suffice for bilinear, and the nearest copy uses the first alone. The
  // rooms are overwritten for each pixel.
  std::array<Tap, 2> batches, rows, columns;
  return resample_as_found(out, in, {batches, rows, columns}, [&](size_t axis, size_t o, std::span<Tap> taps) {
    // The output's batch count is passed for whichever axis is asked about, but general_taps looks
    // at it only for the batch axis.
    return general_taps(records, axis, o, static_cast<size_t>(to.batch), in.dim(axis), bilinear, taps);
  });
}

}  // namespace

AxisRecord AxisRecord::of(const Tensor& record) {
  const auto words = read_record<RecordWords7>(record);
  AxisRecord axis{words.outputs, join(words.scale_low, words.scale_high), join(words.offset_low, words.offset_high),
                  words.columns_needed};
  // The longer record is read only where the storage holds all ten words; otherwise has_extra
  // stays false and callers must not rely on the zeros in `extra`.
  if (record.total_storage_bytes() >= sizeof(RecordWords10)) {
    axis.extra = read_record<RecordWords10>(record).extra;
    axis.has_extra = true;
  }
  return axis;
}

int64_t AxisRecord::position(uint64_t index, int64_t bias) const {
  // Unsigned arithmetic makes the wrap defined, where signed overflow would not be. Offset -0.25,
  // scale 0.5 and index 3 give 1.25 plus the bias.
  return static_cast<int64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(bias) +
                              index * static_cast<uint64_t>(scale));
}

uint32_t ResizeRecords::nearest_batch(uint32_t b, uint32_t out_batches, uint32_t in_batches) const {
  if (out_batches == in_batches) return b;
  // Tested before built_in_batch, which is true by default and would otherwise send each batch to
  // 0.
  if (same_batch) return std::min(b, in_batches - 1);
  if (built_in_batch) return 0;
  return static_cast<uint32_t>(
      clamp_to<int64_t>(whole_part(batch.position(b, kGenericBias)), 0, static_cast<int64_t>(in_batches) - 1));
}

bool has_pixels(const Tensor& in) { return in.dim(kBatch) > 0 && in.dim(kHeight) > 0 && in.dim(kWidth) > 0; }

bool writes_nothing(const Tensor& out) { return out.type().is_shape() || !has_pixels(out) || out.dim(kDepth) == 0; }

bool has_resized_dims(const Tensor& out, const Tensor& in, const ResizeRecords& records, uint32_t out_batches) {
  return has_pixels(in) && has_dims(out, {out_batches, records.height.outputs, records.width.outputs, in.dim(kDepth)});
}

Requantization Requantization::of(float ratio, int32_t in_zero, int32_t out_zero, float low, float high) {
  Requantization result;
  result.zeros = {static_cast<uint16_t>(in_zero), static_cast<uint16_t>(out_zero)};
  // Written as a negation so that NaN, which fails both comparisons, counts as needing
  // requantization. The limits themselves count too.
  result.needed = in_zero != out_zero || !(ratio > low && ratio < high);
  result.fits = pool_shifts_hold(ratio);
  result.ratio = ratio;
  result.scale = pool_scale_word(ratio);
  return result;
}

Requantization Requantization::between(const Tensor& out, const Tensor& in, float low, float high) {
  // The ratio is the input's scale over the output's: 0.02 into 0.01 gives about 2.
  return of(in.interface_scale() * out.interface_scale_recip(), in.interface_offset(), out.interface_offset(), low,
            high);
}

GraphStatus resize_bilinear_general(const Reals& out, const Tensor& in, const ResizeRecords& records) {
  KIVRA_DEBUG("resize_bilinear_general", 40, "resize_bilinear_general execute... input dims=%zdx%zdx%zdx%zd\n",
              static_cast<ptrdiff_t>(in.dim(0)), static_cast<ptrdiff_t>(in.dim(1)), static_cast<ptrdiff_t>(in.dim(2)),
              static_cast<ptrdiff_t>(in.dim(3)));
  return resize_general(out, in, records, true);
}

GraphStatus resize_near_general(const Reals& out, const Tensor& in, const ResizeRecords& records) {
  KIVRA_DEBUG("resize_near_general", 36, "resize_near_general execute... dims=%zdx%zdx%zdx%zd\n",
              static_cast<ptrdiff_t>(in.dim(0)), static_cast<ptrdiff_t>(in.dim(1)), static_cast<ptrdiff_t>(in.dim(2)),
              static_cast<ptrdiff_t>(in.dim(3)));
  return resize_general(out, in, records, false);
}

size_t nearest_tap(int64_t index, size_t inputs, std::span<Tap> taps) {
  // The sign is tested before the cast, since a negative index would become a huge unsigned one.
  // Index 4 of 4 inputs gives kOutside.
  taps[0] = {index >= 0 && static_cast<uint64_t>(index) < inputs ? static_cast<int32_t>(index) : Tap::kOutside, 1};
  return 1;
}

void warn_reference(const char* what) { KIVRA_WARNING(what, 0, "%s using reference codes\n", what); }

}  // namespace kivra
