#include "ops/sampling/bilinear_slice.h"

#include "kernels/elementwise/rescale.h"
#include "platform/log.h"

namespace kivra {

void requantize_codes(uint8_t* codes, size_t count, const Requantization& requantization) {
  RescaleToBytes::of(requantization.scale, requantization.zeros)(count, codes, codes);
}

void requantize_codes(uint16_t* codes, size_t count, const Requantization& requantization) {
  RequantizeWords{requantization.scale, requantization.zeros}(count, codes, codes);
}

template <typename Code>
void requantize_in_place(const View<Code>& view, const Requantization& requantization) {
  const ChannelAccess<Code> access(view);
  const Index4 sizes(view.sizes());
  Code codes[kChunkChannels];
  for_each_index(sizes.with(kDepth, 1), [&](Coord b, Coord y, Coord x, Coord) {
    for (Coord first = 0; first < sizes.depth; first += kChunkChannels) {
      const size_t count = std::min<size_t>(kChunkChannels, sizes.depth - first);
      access.load(b, y, x, first, count, codes);
      requantize_codes(codes, count, requantization);
      access.store(b, y, x, first, count, codes);
    }
  });
}

template void requantize_in_place<uint8_t>(const View<uint8_t>&, const Requantization&);
template void requantize_in_place<uint16_t>(const View<uint16_t>&, const Requantization&);

template <typename Code>
GraphStatus bilinear_slice(const View<Code>& out, const Reals& out_values, const Tensor& in,
                           const ResizeRecords& records, const Requantization& requantization) {
  using Rule = BilinearRule<Code>;
  const uint32_t window = window_columns(records.width, in.dim(kWidth));
  if (records.width.columns_needed > Rule::kWindowLimit || window > Rule::kWindowLimit) {
    KIVRA_DEBUG("resize_bilinear_slice", sizeof(Code) == 1 ? 1146 : 1300,
                "use slow implementation, since w_in_needed = %d\n\n", static_cast<int>(records.width.columns_needed));
    return resize_bilinear_general(out_values, in, records);
  }
  const Index4 sizes(out.sizes());
  const auto in_batches = in.dim(kBatch), depth = in.dim(kDepth);
  const BilinearPlane<Code> plane(View<const Code>(in), records.height, records.width, window);
  const ChannelAccess<Code> to(out);
  typename Rule::Vertical rows[Rule::kWindowLimit * kChunkChannels];
  Code codes[kChunkChannels];
  // The taps of the first columns, which every row shares.
  constexpr Coord kKeptColumns = 512;
  LinearTap columns[kKeptColumns];
  AddressMap::Place places[kKeptColumns];
  for (Coord x = 0; x < std::min(sizes.width, kKeptColumns); ++x) {
    columns[x] = plane.column(static_cast<uint32_t>(x));
    places[x] = to.column(x);
  }
  for (Coord b = 0; b < sizes.batch; ++b) {
    const uint32_t source =
        records.nearest_batch(static_cast<uint32_t>(b), static_cast<uint32_t>(sizes.batch), in_batches);
    for (Coord y = 0; y < sizes.height; ++y) {
      const LinearTap row = plane.row(static_cast<uint32_t>(y));
      for (Coord first = 0; first < depth; first += kChunkChannels) {
        const size_t count = std::min<size_t>(kChunkChannels, depth - first);
        plane.vertical(source, row, first, count, rows);
        const bool runs = to.runs(first, count);
        const auto place = to.place(b, y);
        for (Coord x = 0; x < sizes.width; ++x) {
          const LinearTap column = x < kKeptColumns ? columns[x] : plane.column(static_cast<uint32_t>(x));
          if (runs && !requantization.needed) {
            plane.horizontal(rows, column, count, to.at(place + (x < kKeptColumns ? places[x] : to.column(x)), first));
            continue;
          }
          plane.horizontal(rows, column, count, codes);
          if (requantization.needed) requantize_codes(codes, count, requantization);
          to.store(b, y, x, first, count, codes);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

template GraphStatus bilinear_slice<uint8_t>(const View<uint8_t>&, const Reals&, const Tensor&, const ResizeRecords&,
                                             const Requantization&);
template GraphStatus bilinear_slice<uint16_t>(const View<uint16_t>&, const Reals&, const Tensor&, const ResizeRecords&,
                                              const Requantization&);

}  // namespace kivra
