// Vector quantization of 1 x 1 filters. A vector is the weights of two neighbouring input channels, and every block of
// the filter has a codebook of up to 64. A tile of 32 x 32 weights then takes 384 bytes of 6-bit indices.

#include <algorithm>
#include <bit>
#include <span>

#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"

namespace kivra {
namespace {

using namespace matrix;

constexpr size_t kTileSide = 32;
constexpr size_t kEntries = 64;
constexpr size_t kCountedRow = kEntries + 1;  // The entries in ascending order, then how many vectors there were.

// Rows 0 to 5 of a tile's indices lie in the low six bits of three stored rows, two in each, and rows 6 and 7 are
// spread over the top two bits of all three.
constexpr size_t kStoredRows = 3;
constexpr size_t kCompressedTileBytes = kStoredRows * kRowBytes;
constexpr int kIndexBits = 6;

using Tile = std::array<uint16_t, kChunkBytes / sizeof(uint16_t)>;

// The index of the vector at an even or odd byte of a stored row, where the top bits count as a fourth row.
constexpr size_t vector_at(size_t stored_row, size_t byte) { return (2 * stored_row + byte % 2) * kEntries + byte / 2; }

bool is_whole_tiles(size_t size) { return size != 0 && size % kTileSide == 0; }

// How the codebooks divide a filter. They follow each other as their blocks do in storage.
class Blocks {
 public:
  Blocks(const Tensor& weights, const Tensor& sizes)
      : weights_(weights), outputs_(scalar<uint32_t>(sizes, 0)), inputs_(scalar<uint32_t>(sizes, 1)) {}

  bool are_whole() const {
    return is_whole_tiles(outputs_) && is_whole_tiles(inputs_) && weights_.dim(kOutputs) % outputs_ == 0 &&
           weights_.dim(kInputs) % inputs_ == 0;
  }

  size_t count() const { return input_blocks() * output_blocks(); }

  // Calls visit(block, tile) for the tiles in the order of storage.
  template <typename Visit>
  void for_each_tile(Visit visit) const {
    const WeightLayout layout = weight_layout(weights_);
    const std::span<const int8_t> bytes = stored_weights(weights_);
    const size_t chunks = weights_.dim(kInputs) / kTileSide, groups = layout.groups();
    const bool is_shuffled = weight_order(weights_) == WeightOrder::Shuffled;
    for (size_t tile = 0; tile < chunks * groups; ++tile) {
      const size_t input = (is_shuffled ? tile / groups : tile % chunks) * kTileSide;
      const size_t output = (is_shuffled ? tile % groups : tile / chunks) * kTileSide;
      const size_t block = is_shuffled ? input / inputs_ * output_blocks() + output / outputs_
                                       : output / outputs_ * input_blocks() + input / inputs_;
      visit(block, load_unaligned<Tile>(checked_run(bytes, layout.offset(0, input, output), sizeof(Tile))));
    }
  }

  // Calls visit(tile) for the tiles of one block.
  template <typename Visit>
  void for_each_tile_of(size_t block, Visit visit) const {
    const WeightLayout layout = weight_layout(weights_);
    const std::span<const int8_t> bytes = stored_weights(weights_);
    const bool is_shuffled = weight_order(weights_) == WeightOrder::Shuffled;
    const size_t input_block = is_shuffled ? block / output_blocks() : block % input_blocks();
    const size_t output_block = is_shuffled ? block % output_blocks() : block / input_blocks();
    for (size_t input = input_block * inputs_; input < (input_block + 1) * inputs_; input += kTileSide) {
      for (size_t output = output_block * outputs_; output < (output_block + 1) * outputs_; output += kTileSide) {
        visit(load_unaligned<Tile>(checked_run(bytes, layout.offset(0, input, output), sizeof(Tile))));
      }
    }
  }

 private:
  size_t input_blocks() const { return weights_.dim(kInputs) / inputs_; }
  size_t output_blocks() const { return weights_.dim(kOutputs) / outputs_; }

  const Tensor& weights_;
  size_t outputs_, inputs_;
};

// Room for the vectors that one block holds: a bit for each of the 65536.
struct SeenVectors {
  static constexpr size_t kWords = 65536 / 64;

  WorkArea<uint64_t> bits;
};

SeenVectors plan_seen_vectors(Tensor&, const Tensor&, const Tensor&) {
  return {WorkArea<uint64_t>(SeenVectors::kWords)};
}

GraphStatus gen_codebook_ref(const SeenVectors& plan, Tensor& out, const Tensor& weights, const Tensor& block_sizes) {
  const Blocks blocks(weights, block_sizes);
  if (!blocks.are_whole()) return GraphStatus::BadParameter;
  uint16_t* row = writable_span<uint16_t>(out, blocks.count() * kCountedRow).data();

  const std::span<uint64_t> seen = plan.bits.part(OsS{});
  for (size_t block = 0; block < blocks.count(); ++block) {
    std::ranges::fill(seen, 0);
    size_t found = 0;
    blocks.for_each_tile_of(block, [&](const Tile& tile) {
      for (const uint16_t vector : tile) {
        uint64_t& word = seen[vector / 64];
        const uint64_t bit = uint64_t{1} << (vector % 64);
        found += (word & bit) == 0 ? 1 : 0;
        word |= bit;
      }
    });
    // The smallest vectors, in ascending order.
    std::fill_n(row, kEntries, 0);
    size_t written = 0;
    for (size_t w = 0; w < seen.size() && written < kEntries; ++w) {
      for (uint64_t bits = seen[w]; bits != 0 && written < kEntries; bits &= bits - 1) {
        row[written++] = static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
      }
    }
    row[kEntries] = static_cast<uint16_t>(found);
    row += kCountedRow;
  }
  return GraphStatus::Ok;
}

// A vector that its codebook lacks gets the index 64.
GraphStatus vector_quantize_ref(Tensor& out, const Tensor& weights, const Tensor& codebooks,
                                const Tensor& block_sizes) {
  const Blocks blocks(weights, block_sizes);
  if (!blocks.are_whole()) return GraphStatus::BadParameter;
  const uint16_t* const rows = parameter_span<uint16_t>(codebooks, blocks.count() * kCountedRow).data();
  int8_t* to = writable_weights(out, size_t{weights.dim(kInputs)} * weights.dim(kOutputs)).data();

  blocks.for_each_tile([&](size_t block, Tile tile) {
    const uint16_t* const entries = rows + block * kCountedRow;
    for (uint16_t& vector : tile)
      vector = static_cast<uint16_t>(std::find(entries, entries + kEntries, vector) - entries);
    store_unaligned(to, tile);
    to += sizeof tile;
  });
  return GraphStatus::Ok;
}

// Drops the counts, and interleaves the two halves of each codebook.
void shuffle_codebook_ref(Tensor& out, const Tensor& in) {
  const size_t rows = out.dim(kWidth), entries = out.dim(kDepth);
  const auto from = parameter_span<uint16_t>(in, rows * (entries + 1));
  const auto to = writable_span<uint16_t>(out, rows * entries);
  for (size_t row = 0; row < rows; ++row) {
    for (size_t i = 0; i < round_down(entries, 2); ++i) {
      to[row * entries + i] = from[row * (entries + 1) + i % 2 * (entries / 2) + i / 2];
    }
  }
}

GraphStatus compress_vector_quant_vals_ref(Tensor& out, const Tensor& in) {
  const size_t bytes = size_t{in.dim(kInputs)} * in.dim(kOutputs);
  const size_t tiles = ceil_div(bytes, kChunkBytes);
  const std::span<const int8_t> from = stored_weights(in, bytes);
  int8_t* const to = writable_weights(out, tiles * kCompressedTileBytes).data();

  for (size_t tile = 0; tile < tiles; ++tile) {
    Tile indices = {};
    std::memcpy(&indices, &from[tile * kChunkBytes], std::min(kChunkBytes, from.size() - tile * kChunkBytes));
    if (std::ranges::max(indices) >= kEntries) return GraphStatus::BadInput;
    for (size_t i = 0; i < kCompressedTileBytes; ++i) {
      const size_t row = i / kRowBytes, byte = i % kRowBytes;
      const uint32_t spread = indices[vector_at(kStoredRows, byte)] >> 2 * row;
      to[tile * kCompressedTileBytes + i] = static_cast<int8_t>(indices[vector_at(row, byte)] | spread << kIndexBits);
    }
  }
  return GraphStatus::Ok;
}

Tile decode_tile(const int8_t* stored, const uint16_t* shuffled_entries) {
  const auto entry = [=](size_t index) {
    return shuffled_entries[index % (kEntries / 2) * 2 + index / (kEntries / 2)];
  };
  Tile tile;
  for (size_t byte = 0; byte < kRowBytes; ++byte) {
    size_t spread = 0;
    for (size_t row = 0; row < kStoredRows; ++row) {
      const auto bits = static_cast<uint8_t>(stored[row * kRowBytes + byte]);
      tile[vector_at(row, byte)] = entry(bits % kEntries);
      spread |= bits >> kIndexBits << 2 * row;
    }
    tile[vector_at(kStoredRows, byte)] = entry(spread);
  }
  return tile;
}

// The parameters are the outputs and the inputs of a block, and the number of blocks along each. Slices share the
// blocks along the inputs.
GraphStatus expand_vector_quant_to_pc_int8_weights_sorvik(Tensor& out, const Tensor& in, const Tensor& codebooks,
                                                          const Tensor& parameters, OsS slice) {
  const size_t block_outputs = scalar<uint32_t>(parameters, 0), block_inputs = scalar<uint32_t>(parameters, 1);
  const size_t output_blocks = scalar<uint32_t>(parameters, 2), input_blocks = scalar<uint32_t>(parameters, 3);
  const size_t inputs = out.dim(kInputs), outputs = out.dim(kOutputs);
  if (!is_whole_tiles(block_outputs) || !is_whole_tiles(block_inputs) || !is_whole_tiles(inputs) ||
      !is_whole_tiles(outputs) || output_blocks * block_outputs > outputs || input_blocks * block_inputs > inputs) {
    return GraphStatus::BadParameter;
  }
  const bool is_shuffled = weight_order(out) == WeightOrder::Shuffled;
  const WeightLayout layout(weight_order(out), 1, inputs / kRowChannels, outputs / kGroupColumns);
  const uint16_t* const entries = parameter_span<uint16_t>(codebooks, input_blocks * output_blocks * kEntries).data();
  const std::span<const int8_t> from = stored_weights(in);
  int8_t* const to = writable_weights(out, layout.bytes()).data();

  const IndexRange share = slice_range(input_blocks, slice);
  for (size_t input = share.first * block_inputs; input < share.last * block_inputs; input += kTileSide) {
    for (size_t output = 0; output < output_blocks * block_outputs; output += kTileSide) {
      const size_t i = input / block_inputs, o = output / block_outputs;
      const size_t block = is_shuffled ? i * output_blocks + o : o * input_blocks + i;
      const size_t offset = layout.offset(0, input, output);
      const int8_t* const stored = checked_run(from, offset / kChunkBytes * kCompressedTileBytes, kCompressedTileBytes);
      store_unaligned(to + offset, decode_tile(stored, entries + block * kEntries));
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<gen_codebook_ref, plan_seen_vectors>, {"generate_codebook@fH.x{pb,sb}.t"}},
    {op<vector_quantize_ref>, {"vector_quantize@x{pb,sb}*2.fH.t"}},
    {op<shuffle_codebook_ref>, {"shuffle_codebook@fH*2"}},
    {op<compress_vector_quant_vals_ref>, {"compress_vector_quant_vals@x{pb,sb}*2"}},
    {op<expand_vector_quant_to_pc_int8_weights_sorvik>,
     {"ConvLayer.opt.expand_vector_quant_to_pc_int8_weights@X{pb,sb}*2.FH.t"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
