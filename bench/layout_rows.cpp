// Conversions between the flat and the blocked layouts, which every graph makes at both ends, and concatenations.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/timed_ops.h"
#include "kernels/simd_pixels.h"
#include "kernels/tile_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "testing/layers/concat.h"
#include "testing/layers/format.h"

namespace vrek::bench {
namespace {

using namespace testing;

// Times layout conversions, concatenations and raw copy routines against a memcpy of as many bytes
// as they write. The graph contests feed random codes through an op, or through the graph's own
// output conversion, and require the same codes back. The contests of bare moves go through
// time_move, which runs the move once over patterned buffers and compares every byte with an index
// formula written out apart from the kernels. Two row groups register them, the graphs ahead of
// the moves.
const Dims kActivation = {1, 56, 56, 128};

Contest flat_to_blocked(const std::string& element) {
  const HostTensor in = HostTensor::random({"f" + element, kActivation}, 1);
  GraphWriter graph;
  const TensorId out = graph.op("ConvLayer.opt.activations_to_vtcm@C" + element + ".f" + element + ".",
                                in.spec().as("C" + element), {graph.preset(in)});
  // Compares codes and not storage, because the two layouts keep the same codes in different byte
  // order.
  const auto check = [&](const Inspection& run) { require(run[out].codes() == in.codes(), "the same codes"); };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

Contest blocked_to_flat(const std::string& element) {
  const HostTensor in = HostTensor::random({"C" + element, kActivation}, 1);
  GraphWriter graph;
  // No op is added: the blocked tensor is itself the graph's output, so the work timed is the
  // conversion on the way out.
  graph.output(graph.preset(in));
  const auto check = [&](const Inspection& run) { require(run.outputs[0].codes() == in.codes(), "the same codes"); };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

// `convert` adds one op that leaves the codes as they are.
Contest force_format(const std::string& type, TensorId (*convert)(GraphWriter&, TensorId, const OpOptions&)) {
  const HostTensor in = HostTensor::random({type, kActivation}, 1);
  GraphWriter graph;
  // The converter comes in as a function pointer, so one body serves both directions; `type` must
  // name the layout opposite to the one it produces, or there is nothing to convert.
  const TensorId out = convert(graph, graph.preset(in), {});
  const auto check = [&](const Inspection& run) { require(run[out].codes() == in.codes(), "the same codes"); };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

// Joins two parts, of which the first ends at `split` along the axis.
Contest concatenation(const std::string& type, int32_t axis, uint32_t split) {
  const HostTensor whole = HostTensor::random({type, kActivation}, 1);
  GraphWriter graph;
  // Cuts the piece from `first` up to but not including `end` out of the whole. For a split at 48
  // on axis 3, the second part has 80 channels and its channel 0 reads the whole's channel 48.
  const auto part = [&](uint32_t first, uint32_t end) {
    TensorSpec spec = whole.spec();
    spec.dims[axis] = end - first;
    // The index arrives by value, so shifting it from the part's coordinates to the whole's
    // changes nothing for the caller.
    return graph.preset(HostTensor::from_formula(spec, [&](Index index) {
      index[axis] += first;
      return whole.value(index);
    }));
  };
  // The order of the parts matters, as the check expects the whole back. The split has to lie
  // strictly inside the axis, or one part would have no extent.
  const TensorId out = concat(graph, {part(0, split), part(split, kActivation[axis])}, axis);
  const auto check = [&](const Inspection& run) { require(run[out].codes() == whole.codes(), "the same codes"); };
  return {time_ops(graph, check), time_memcpy(whole.storage().size())};
}

// ---- The moves beneath the layout ops, timed alone on 56x56x128 activations

using kivra::AddressMap;
using kivra::Region;

constexpr ptrdiff_t kSide = 56;
constexpr ptrdiff_t kDepth = 128;

// Source and destination of a move. A `from_bytes` of 0 means a source as large as the
// destination; only a move that skips input needs more.
struct Buffers {
  explicit Buffers(size_t bytes, size_t from_bytes = 0) : from(from_bytes == 0 ? bytes : from_bytes), to(bytes) {
    // Neighbouring bytes get different values, so a byte that lands one place off shows up in the
    // check. The destination starts as zeros.
    for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::byte>(i * 0x9E3779B1u >> 13);
  }

  std::vector<std::byte> from, to;
};

// Runs `move` over buffers of `bytes` and checks what it wrote against `expected(byte index)`.
Contest time_move(size_t bytes, size_t from_bytes, const std::function<void(Buffers&)>& move,
                  const std::function<std::byte(const Buffers&, size_t)>& expected) {
  // Shared, because the timed function is copied into the contest and outlives this call.
  const auto buffers = std::make_shared<Buffers>(bytes, from_bytes);
  move(*buffers);
  // Checks one run before timing. The source is never written, so later runs store the same bytes
  // again and need no check.
  for (size_t i = 0; i < bytes; ++i) require(buffers->to[i] == expected(*buffers, i), "every byte where it belongs");
  // Captures by value: `move` is a reference to the caller's function, which is gone by the time
  // the contest is run.
  return {{[=] {
            move(*buffers);
            benchmark::ClobberMemory();
          }},
          time_memcpy(bytes)};
}

// Every tile of a flat activation, read into consecutive tiles or written back from them.
Contest tile_moves(size_t element_bytes, bool writes) {
  // 16-bit tiles interleave the columns of a pair, 8-bit ones do not; the region and the byte
  // formula below both depend on it.
  const bool interleaved = element_bytes == 2;
  const ptrdiff_t width = kivra::tile_width(element_bytes);
  const ptrdiff_t pixel = kDepth * element_bytes;
  // These divisions must leave no remainder, or some pixels would belong to no tile and the check
  // could not account for them.
  const ptrdiff_t rows = kSide / kivra::kTileHeight, columns = kSide / width, chunks = kDepth / kivra::kTileDepth;
  const size_t bytes = kSide * kSide * pixel;
  // Byte offset of a tile among consecutive tiles: depth chunks run fastest, then columns, then
  // rows.
  const auto tile_at = [=](ptrdiff_t h, ptrdiff_t w, ptrdiff_t d) {
    return ((h * columns + w) * chunks + d) * kivra::kTileHeight * kivra::kTileRowBytes;
  };
  // Byte offset in the flat activation of the tile's first element, its top left pixel at its
  // lowest channel.
  const auto flat_at = [=](ptrdiff_t h, ptrdiff_t w, ptrdiff_t d) {
    return (h * kivra::kTileHeight * kSide + w * width) * pixel + d * kivra::kTileDepth * element_bytes;
  };
  // The origin is zero because each call gets a flat pointer already moved to its tile, so one
  // region serves all of them. The strides are bytes to the next row and to the next pixel: 7,168
  // and 128 for 8-bit codes, 14,336 and 256 for 16-bit ones.
  const kivra::TileRegion region{
      {0, 0, 0, 0}, {1, kivra::kTileHeight, width, kivra::kTileDepth}, kSide * pixel, pixel, interleaved};
  const auto move = [=](Buffers& buffers) {
    for (ptrdiff_t h = 0; h < rows; ++h) {
      for (ptrdiff_t w = 0; w < columns; ++w) {
        for (ptrdiff_t d = 0; d < chunks; ++d) {
          // Tiles are the source when writing and the destination when reading; the flat side is
          // the other buffer.
          std::byte* tile = (writes ? buffers.from : buffers.to).data() + tile_at(h, w, d);
          std::byte* flat = (writes ? buffers.to : buffers.from).data() + flat_at(h, w, d);
          // Both kernels take the destination first, which is why the two pointers swap places.
          if (element_bytes == 1)
            writes ? kivra::scatter_tile_u8(flat, tile, region) : kivra::extract_tile_vmemu_u8(tile, flat, region);
          if (element_bytes == 2)
            writes ? kivra::scatter_tile_u16(flat, tile, region) : kivra::extract_tile_vmemu_u16(tile, flat, region);
        }
      }
    }
  };
  // Where a byte of the tiles lies in the flat activation.
  const auto flat_of_tile = [=](size_t i) {
    const size_t tile = i / (kivra::kTileHeight * kivra::kTileRowBytes),
                 in_tile = i % (kivra::kTileHeight * kivra::kTileRowBytes);
    // Undoes tile_at: the remainder by chunks gives the depth chunk, and what is left splits into
    // column and row.
    const ptrdiff_t d = tile % chunks, w = tile / chunks % columns, h = tile / chunks / columns;
    const size_t row = in_tile / kivra::kTileRowBytes, in_row = in_tile % kivra::kTileRowBytes;
    // Without interleaving, a tile row holds all channels of one column before those of the next.
    size_t column = in_row / (kivra::kTileDepth * element_bytes), channel = in_row / element_bytes % kivra::kTileDepth;
    // With interleaving, the two columns of a pair alternate element by element. Element 5 of a
    // row, for example, belongs to column 1 (5 % 2) and channel 2 (5 / 2).
    if (interleaved) {
      const size_t pair = in_row / (2 * kivra::kTileDepth * element_bytes), element = in_row / element_bytes;
      column = pair * 2 + element % 2;
      channel = element / 2 % kivra::kTileDepth;
    }
    return flat_at(h, w, d) + row * kSide * pixel + column * pixel + channel * element_bytes + i % element_bytes;
  };
  if (!writes) {
    return time_move(bytes, 0, move, [=](const Buffers& b, size_t i) { return b.from[flat_of_tile(i)]; });
  }
  // Writes are checked by flat position, so the map has to be turned round. Each tile byte has its
  // own flat byte, so the loop fills every entry.
  std::vector<size_t> tile_of_flat(bytes);
  for (size_t i = 0; i < bytes; ++i) tile_of_flat[flat_of_tile(i)] = i;
  return time_move(bytes, 0, move, [=](const Buffers& b, size_t i) { return b.from[tile_of_flat[i]]; });
}

// Every second channel of 56x56x256 8-bit codes.
Contest strided_depth() {
  const kivra::IndexN sizes{1, kSide, kSide, kDepth};
  const auto move = [=](Buffers& b) {
    // The source is twice as deep and is seen through a window that starts at channel 0 and steps
    // by 2.
    copy(Region::dense(b.to.data(), 1, sizes),
         Region::dense(b.from.data(), 1, {1, kSide, kSide, 2 * kDepth}).window({0, 0, 0, 0}, sizes, {1, 1, 1, 2}));
  };
  // Depth is the last axis on both sides, so channel d of pixel p goes from byte 256p + 2d to byte
  // 128p + d, which makes the source index just twice the destination's. The memcpy covers the
  // bytes written, not the bytes spanned by the source.
  return time_move(sizes.volume(), 2 * sizes.volume(), move, [](const Buffers& b, size_t i) { return b.from[2 * i]; });
}

// Width and depth trade places.
Contest transposed_depth(size_t element_bytes) {
  const kivra::IndexN sizes{1, kSide, kSide, kDepth};
  const auto move = [=](Buffers& b) {
    // The destination is dense in the new order, and the source is the dense original with its
    // last two axes swapped, so both regions have the shape 1x56x128x56.
    copy(Region::dense(b.to.data(), element_bytes, {1, kSide, kDepth, kSide}),
         Region::dense(b.from.data(), element_bytes, sizes).transposed({0, 1, 3, 2}));
  };
  return time_move(sizes.volume() * element_bytes, 0, move, [=](const Buffers& b, size_t i) {
    // Takes the destination index apart, width fastest. Element 57 has w = 1 and d = 1, and so
    // comes from source element 1 * 128 + 1 = 129.
    const size_t element = i / element_bytes, w = element % kSide, d = element / kSide % kDepth,
                 h = element / kSide / kDepth;
    return b.from[((h * kSide + w) * kDepth + d) * element_bytes + i % element_bytes];
  });
}

// Blocks of 8x8 pixels, 32 channels, whose groups of 2x2 pixels interleave channel by channel, behind a table.
struct InterleavedBlocks {
  static constexpr kivra::BlockFormat kFormat{1, 8, 8, 2, 2, 32};

  // Lays the blocks one after another in `storage`: 7 * 7 * 4 = 196 blocks of 2,048 bytes, exactly
  // the activation's 401,408.
  explicit InterleavedBlocks(std::byte* storage) {
    for (size_t i = 0; i < table.size(); ++i) table[i] = storage + i * kFormat.bytes();
  }

  // The strides count table entries: 28 to the next row of blocks, 4 to the next column, 1 to the
  // next depth chunk. The region refers to this object's table, so the object must live as long as
  // the region is used.
  Region region() const {
    const ptrdiff_t columns = kSide / 8, chunks = kDepth / 32;
    return {AddressMap::blocked(table.data(), kFormat, {0, columns * chunks, chunks, 1}), {1, kSide, kSide, kDepth}};
  }

  std::array<void*, (kSide / 8) * (kSide / 8) * (kDepth / 32)> table;
};

// Where a flat byte lies in the blocks. Row 1, column 3, channel 33 is flat byte 7,585: it falls
// in block 1, group 1, at channel 1 of the block, so it lands at 2048 + 128 + 1 * 4 + 1 * 2 + 1 =
// 2,183.
size_t interleaved_byte(size_t i) {
  const size_t d = i % kDepth, w = i / kDepth % kSide, h = i / kDepth / kSide;
  const size_t block = ((h / 8) * (kSide / 8) + w / 8) * (kDepth / 32) + d / 32;
  const size_t group = (h % 8 / 2) * 4 + w % 8 / 2;
  return block * 2048 + group * 128 + (d % 32) * 4 + (h % 2) * 2 + w % 2;
}

Contest interleaved_blocks(bool to_blocks) {
  const size_t bytes = kSide * kSide * kDepth;
  const auto move = [=](Buffers& b) {
    const Region flat_to = Region::dense(b.to.data(), 1, {1, kSide, kSide, kDepth});
    const Region flat_from = Region::dense(b.from.data(), 1, {1, kSide, kSide, kDepth});
    if (to_blocks) {
      // The temporary that owns the block table lives until the end of this statement, which
      // covers the whole copy.
      copy(InterleavedBlocks(b.to.data()).region(), flat_from);
    } else {
      copy(flat_to, InterleavedBlocks(b.from.data()).region());
    }
  };
  if (to_blocks) {
    // For blocks as the destination the check needs the flat byte behind each block byte, so the
    // map is inverted once here, outside the timed move.
    std::vector<size_t> flat_of(bytes);
    for (size_t i = 0; i < bytes; ++i) flat_of[interleaved_byte(i)] = i;
    return time_move(bytes, 0, move, [=](const Buffers& b, size_t i) { return b.from[flat_of[i]]; });
  }
  return time_move(bytes, 0, move, [](const Buffers& b, size_t i) { return b.from[interleaved_byte(i)]; });
}

// Every pixel of a 16-bit image whose column pairs interleave, stored a pair at a time from vectors of flat channels.
Contest pixel_pair_stores() {
  using Lane = uint16_t;
  // A 16-bit block has 8 rows, 4 columns and 32 channels, again 2,048 bytes, so the image takes 7
  // * 14 * 4 = 392 of them.
  constexpr size_t kBlockColumns = 4;
  constexpr ptrdiff_t kRowBlocks = kSide / 8, kColumnBlocks = kSide / kBlockColumns, kChunks = kDepth / 32;
  const size_t bytes = kSide * kSide * kDepth * sizeof(Lane);
  const auto table = std::make_shared<std::vector<void*>>(kRowBlocks * kColumnBlocks * kChunks);
  const auto move = [=](Buffers& b) {
    // The table is filled inside the move because only there is the destination known; its 392
    // pointer writes are part of the time.
    for (size_t i = 0; i < table->size(); ++i) (*table)[i] = b.to.data() + i * 2048;
    const kivra::CroutonImage<kivra::kCrouton16> image(
        {table->data(), kChunks, kColumnBlocks * kChunks, kSide, kSide, kDepth});
    const kivra::simd::Tag<Lane> tag;
    const auto* flat = reinterpret_cast<const Lane*>(b.from.data());
    for (ptrdiff_t y = 0; y < kSide; ++y) {
      // Takes two neighbouring columns at once, as they share interleaved storage, which needs an
      // even width.
      for (ptrdiff_t x = 0; x < kSide; x += 2) {
        const Lane* even = flat + (y * kSide + x) * kDepth;
        // Advances by the vector's lane count, which must divide the 128 channels, or the last
        // load would run into the next pixel.
        for (size_t d = 0; d < kDepth; d += kivra::simd::Lanes(tag)) {
          kivra::simd::store_pair_channels(kivra::simd::LoadU(tag, even + d),
                                           kivra::simd::LoadU(tag, even + kDepth + d), image.pixel(y, x), d);
        }
      }
    }
  };
  // Where each byte of the blocks comes from.
  std::vector<size_t> flat_of(bytes);
  // Walks flat elements and records where each goes. Row 1, column 3, channel 33 is element 7,585:
  // block 1, element 128 + 64 + 2 + 1 = 195 in it, so block bytes 2,438 and 2,439 come from flat
  // bytes 15,170 and 15,171.
  for (size_t i = 0; i < bytes / sizeof(Lane); ++i) {
    const size_t d = i % kDepth, x = i / kDepth % kSide, y = i / kDepth / kSide;
    const size_t block = ((y / 8) * kColumnBlocks + x / kBlockColumns) * kChunks + d / 32;
    const size_t element = y % 8 * 128 + x % kBlockColumns / 2 * 64 + d % 32 * 2 + x % 2;
    for (size_t k = 0; k < sizeof(Lane); ++k)
      flat_of[(block * 1024 + element) * sizeof(Lane) + k] = i * sizeof(Lane) + k;
  }
  return time_move(bytes, 0, move, [=](const Buffers& b, size_t i) { return b.from[flat_of[i]]; });
}

// A target of 3 lets a conversion take up to three times as long as the memcpy. The splits differ
// in how they meet the blocks: 64 is a multiple of 32 channels and 48 is not, while 27 is odd and
// so cuts through a column pair.
const RowGroup kRows(
    40, {
            {"flat to blocked, 8-bit 56x56x128", "memcpy", 3, [] { return flat_to_blocked("B"); }},
            {"blocked to flat, 8-bit 56x56x128", "memcpy", 3, [] { return blocked_to_flat("B"); }},
            {"flat to blocked, 16-bit 56x56x128", "memcpy", 3, [] { return flat_to_blocked("H"); }},
            {"blocked to flat, 16-bit 56x56x128", "memcpy", 3, [] { return blocked_to_flat("H"); }},
            {"format op to blocked, 8-bit 56x56x128", "memcpy", 3, [] { return force_format("fB", to_blocks); }},
            {"format op to flat, 8-bit 56x56x128", "memcpy", 3, [] { return force_format("CB", to_flat); }},
            {"concat depths 64+64, 8-bit 56x56x128", "memcpy", 3, [] { return concatenation("CB", 3, 64); }},
            {"concat depths 48+80, 8-bit 56x56x128", "memcpy", 3, [] { return concatenation("CB", 3, 48); }},
            {"concat widths 27+29, 8-bit 56x56x128", "memcpy", 3, [] { return concatenation("CB", 2, 27); }},
            {"concat flat depths, 8-bit 56x56x128", "memcpy", 3, [] { return concatenation("fB", 3, 64); }},
            {"concat depths 48+80, 16-bit 56x56x128", "memcpy", 3, [] { return concatenation("CH", 3, 48); }},
        });

// The higher order number puts these rows after the graph rows in the table.
const RowGroup kMoveRows(
    41,
    {
        {"tile reads, 8-bit 56x56x128", "memcpy", 3, [] { return tile_moves(1, false); }},
        {"tile writes, 8-bit 56x56x128", "memcpy", 3, [] { return tile_moves(1, true); }},
        {"tile reads, 16-bit interleaved 56x56x128", "memcpy", 3, [] { return tile_moves(2, false); }},
        {"tile writes, 16-bit interleaved 56x56x128", "memcpy", 3, [] { return tile_moves(2, true); }},
        {"copy of every second channel, 8-bit 56x56x128", "memcpy", 3, strided_depth},
        {"copy transposing width and depth, 8-bit 56x56x128", "memcpy", 3, [] { return transposed_depth(1); }},
        {"copy transposing width and depth, 16-bit 56x56x128", "memcpy", 3, [] { return transposed_depth(2); }},
        {"copy to 2x2-interleaved blocks, 8-bit 56x56x128", "memcpy", 3, [] { return interleaved_blocks(true); }},
        {"copy from 2x2-interleaved blocks, 8-bit 56x56x128", "memcpy", 3, [] { return interleaved_blocks(false); }},
        {"pixel pair stores, 16-bit interleaved 56x56x128", "memcpy", 3, pixel_pair_stores},
    });

}  // namespace
}  // namespace vrek::bench
