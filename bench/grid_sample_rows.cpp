// A 16-bit bilinear grid sample against a plain loop of its integer formulas over the same operands.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/timed_ops.h"
#include "testing/records/host_records.h"

namespace vrek::bench {
namespace {

using namespace testing;

// Samples a random 16-bit image at random grid points twice, with the graph op and with
// plain_grid_sample, and requires equal codes. The plain side gets its operands from the same host
// tensors and the same table record as the graph. It runs once before the graph is checked, since
// its output is the reference, and the same function is then the second contender.
constexpr uint32_t kSize = 64;
constexpr uint32_t kDepth = 16;

struct PlainOperands {
  // Image and output are row-major with depth innermost, and the grid holds two codes for each
  // output point, x before y.
  std::vector<uint16_t> image, grid, out;
  std::vector<int32_t> words;
  uint16_t zero;
};

// Zeros padding, written as directly as the formulas read.
void plain_grid_sample(PlainOperands& p) {
  const int32_t size = kSize;
  for (size_t k = 0; k < size_t(kSize) * kSize; ++k) {
    int32_t index[2];
    uint32_t fraction[2];
    for (int axis = 0; axis < 2; ++axis) {
      const int64_t centred = int64_t{p.grid[2 * k + axis]} - 32768;
      // Each axis has a multiplier and an addend, words 0 and 1 for x, 2 and 3 for y. The product
      // is rounded to a position with 16 fraction bits: a multiplier of 1 << 20 and a centred code
      // of 1000 give 32,000 before the addend. It can need 48 bits, hence the 64-bit arithmetic
      // and the clamp.
      const int64_t position = std::clamp<int64_t>(
          ((2 * int64_t{p.words[2 * axis]} * centred + 32768) >> 16) + p.words[2 * axis + 1], INT32_MIN, INT32_MAX);
      // The upper half is the floor, also below zero: position -32768, which is -0.5, splits into
      // index -1 and fraction 32768.
      index[axis] = static_cast<int16_t>(static_cast<uint32_t>(position) >> 16);
      fraction[axis] = static_cast<uint32_t>(position) & 0xFFFF;
    }
    const auto at = [&](int32_t x, int32_t y, uint32_t c) -> uint32_t {
      // Neighbours are tested one by one, so a point at index -1 or 63 still blends the pixels
      // inside the image with the padding code.
      if (x < 0 || x >= size || y < 0 || y >= size) return p.zero;
      return p.image[(size_t(y) * kSize + x) * kDepth + c];
    };
    // A fraction of 0 would give 65536, one more than 16 bits hold, so the weight is capped. A
    // pixel hit exactly is therefore scaled by 65535 / 65536: code 1000 stays 1000, but 65535
    // becomes 65534.
    const uint32_t wx = std::min<uint32_t>(65536 - fraction[0], 65535),
                   wy = std::min<uint32_t>(65536 - fraction[1], 65535);
    for (uint32_t c = 0; c < kDepth; ++c) {
      // Weight and fraction add up to at most 65536, so the sum with its rounding term stays below
      // 2^32 and uint32_t is enough.
      const uint32_t top = std::min<uint32_t>(
          (at(index[0], index[1], c) * wx + at(index[0] + 1, index[1], c) * fraction[0] + 32768) >> 16, 65535);
      const uint32_t bottom = std::min<uint32_t>(
          (at(index[0], index[1] + 1, c) * wx + at(index[0] + 1, index[1] + 1, c) * fraction[0] + 32768) >> 16, 65535);
      // Rows are blended first and rounded, then the column. Another order or a single rounding
      // could change the last bit and break the exact comparison.
      p.out[k * kDepth + c] =
          static_cast<uint16_t>(std::min<uint32_t>((top * wy + bottom * fraction[1] + 32768) >> 16, 65535));
    }
  }
}

Contest grid_sample16() {
  // With this step the codes reach about 1.09 either side of zero, so points can fall beyond the
  // image edge and use the padding.
  const Quantization grid_quant{32768, 1.0f / 30000};
  const TensorSpec in_spec{"fH", {1, kSize, kSize, kDepth}, {1000, 0.01f}};
  const TensorSpec grid_spec{"fH", {1, kSize, kSize, 2}, grid_quant};
  const HostTensor in = HostTensor::random(in_spec, 1);
  const HostTensor grid = HostTensor::random(grid_spec, 2);
  const GridSampleTable table{grid_quant, 16, kSize, kSize, false, GridSampleTable::Padding::kZeros};
  const HostTensor words = table.record();

  auto plain = std::make_shared<PlainOperands>();
  for_each_index(in_spec.dims, [&](const Index& i) { plain->image.push_back(uint16_t(in.code(i))); });
  for_each_index(grid_spec.dims, [&](const Index& i) { plain->grid.push_back(uint16_t(grid.code(i))); });
  for (int w = 0; w < 17; ++w) plain->words.push_back(int32_t(words.code({0, 0, 0, w})));
  // The same number as the zero offset of in_spec, so padding stands for a real value of 0.
  plain->zero = 1000;
  plain->out.resize(size_t(kSize) * kSize * kDepth);
  plain_grid_sample(*plain);

  const auto word = [](int32_t v) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(v)}); };
  GraphWriter graph;
  const TensorId out =
      graph.op("GridSample@fH*3.t.fi*4", {"fH", {1, kSize, kSize, kDepth}, in_spec.quant},
               {graph.preset(in), graph.preset(grid), graph.constant(HostTensor::scalar(0.0f)), graph.constant(word(0)),
                graph.constant(word(0)), graph.constant(word(0)), graph.constant(words)});
  const auto check = [plain, out](const Inspection& run) {
    size_t k = 0;
    bool same = true;
    // After a mismatch k no longer advances, which does no harm because same can't become true
    // again.
    for_each_index({1, kSize, kSize, kDepth},
                   [&](const Index& i) { same = same && run[out].code(i) == plain->out[k++]; });
    require(same, "the plain loop's codes");
  };
  return {time_ops(graph, check), {[plain] { plain_grid_sample(*plain); }}};
}

const RowGroup kRows(33, {
                             {"grid sample, 16-bit bilinear, depth 16, 64x64 grid over 64x64", "plain loop", 0.5,
                              grid_sample16},
                         });

}  // namespace
}  // namespace vrek::bench
