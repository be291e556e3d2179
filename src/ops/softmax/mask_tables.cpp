// What the fast masked softmax reads of a mask, made from the mask: MaskTranslate_zero_valid and _zero_invalid, which
// turn its codes into all ones where a channel takes part and zero elsewhere; MaskProcess, which lists the runs of
// chunks that such a mask keeps whole or in part, for each unit of pixels (mask_lists.h); and MaskProcess.cache,
// which also copies the chunks that its units keep in part into a smaller mask, and says whether that copy is whole.
//
// A code counts as zero when it equals the mask's zero offset.

#include <array>
#include <limits>
#include <optional>
#include <span>

#include "kernels/simd_pixels.h"
#include "ops/softmax/mask_lists.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "tensors/typed_tensor.h"

namespace kivra::masked {
namespace {

template <bool kZeroIsValid, typename Out, typename In>
GraphStatus translate_mask(TensorOf<Out>& out, const TensorOf<In>& mask) {
  if (!same_dims(out, mask)) return GraphStatus::ShapeMismatch;
  const int64_t zero = mask.interface().offset();
  // A zero offset that no code can take leaves every code nonzero.
  const bool is_code = zero >= 0 && zero <= std::numeric_limits<In>::max();
  const auto zero_code = static_cast<Out>(is_code ? zero : 0);
  const Out if_zero = kZeroIsValid ? static_cast<Out>(~Out{0}) : Out{0};
  const Out if_not = static_cast<Out>(~if_zero);
  return map_lanes(out, mask, [=](auto codes) {
    const simd::DFromV<decltype(codes)> lanes;
    const auto is_zero = simd::And(simd::VecFromMask(lanes, codes == simd::Set(lanes, zero_code)),
                                   simd::Set(lanes, static_cast<Out>(is_code ? ~Out{0} : 0)));
    return simd::IfVecThenElse(is_zero, simd::Set(lanes, if_zero), simd::Set(lanes, if_not));
  });
}

enum class Chunk { kOut, kWhole, kInPart };
enum List : size_t { kInPartList = 0, kWholeList = 1 };

constexpr uint16_t kEmptyFirst = 0xFFFF;

// The halfwords of a row of both lists in one depth block, and its words when all its pairs are empty.
constexpr size_t kListRowHalves = 2 * 2 * kChunkChannels;
constexpr uint32_t kEmptyPair = kEmptyFirst;

// One unit's rows of lists and the mask elements that it covers, in one batch.
template <Data kData, typename Code>
class Unit {
 public:
  Unit(const CroutonImage<kDataFormat<kData>>& mask, const CroutonImage<kTableFormat<kData>>& table, size_t y, size_t x,
       size_t depth)
      : mask_(mask), depth_(depth), first_row_(y), first_column_(x) {
    rows_ = std::min(kUnitRows<kData>, mask.height() - y);
    columns_ = std::min(kUnitColumns<kData>, mask.width() - x);
    // A unit one row high and eight columns wide has its lists in two rows of four columns.
    for (size_t row = 0; row < rows_; ++row) {
      lists_[list_rows_++] = lists_at<kData>(table, y + row, list_column<kData>(x));
      if (kData == Data::kWide16 && x + 4 < table.width())
        lists_[list_rows_++] = lists_at<kData>(table, y + row, x + 4);
    }
    table_chunks_ = table.chunks();
    // Pairs begin in the same columns of every row, and units have an even number of columns.
    pairs_ = columns_ > 1 && starts_pair(mask, y, x);
    if constexpr (sizeof(Code) == 2) {
      // Where each row's pairs follow each other in one block, a chunk of the row is one run of words.
      spans_ = pairs_ && columns_ % 2 == 0;
      for (size_t row = 0; spans_ && row < rows_; ++row) {
        const auto first = mask.pixel(y + row, x), last = mask.pixel(y + row, x + columns_ - 1);
        spans_ =
            last.blocks == first.blocks && last.offset == first.offset + (columns_ / 2 - 1) * kPairBytes + sizeof(Code);
        rows_at_[row] = first;
      }
    }
  }

  void clear() const {
    constexpr simd::Tag<uint32_t> kWords;
    const auto empty = simd::splat<uint32_t>(kEmptyPair);
    for (size_t i = 0; i < list_rows_; ++i) {
      for (size_t chunk = 0; chunk < table_chunks_; ++chunk) {
        // Pairs start on words, as every row of a block does.
        auto* const words = reinterpret_cast<uint32_t*>(lists_[i].chunk(chunk));
        for (size_t w = 0; w < kListRowHalves / 2; w += simd::kLanes<uint32_t>) simd::StoreU(empty, kWords, words + w);
      }
    }
  }

  // A vector at a time: the lanes past the depth are left out.
  Chunk classify(size_t chunk) const {
    using Words = simd::Vector<uint32_t>;
    constexpr simd::Tag<uint32_t> kWords;
    constexpr size_t kLanes = simd::kLanes<uint32_t>;
    const size_t first = chunk * kChunkChannels;
    const size_t channels = std::min(kChunkChannels, depth_ - first);
    const Words all_ones = simd::splat<uint32_t>(std::numeric_limits<Code>::max());
    Words kept = simd::Zero(kWords), out = simd::Zero(kWords);
    const auto classify_pixel = [&](auto pixel) {
      for (size_t d = 0; d < channels; d += kLanes) {
        const Words inside = simd::VecFromMask(kWords, simd::FirstN(kWords, channels - d));
        const Words codes = simd::load_channels<uint32_t>(pixel, first + d);
        kept |= codes & inside;
        out |= (codes ^ all_ones) & inside;
      }
    };
    // Both pixels of a column pair at once, where they share their words.
    const auto classify_pair = [&](auto pixel) {
      for (size_t d = 0; d < channels; d += kLanes) {
        const Words inside = simd::VecFromMask(kWords, simd::FirstN(kWords, channels - d));
        const Words codes = simd::load(simd::detail::shared_words(pixel, first + d));
        kept |= codes & inside;
        out |= simd::Not(codes) & inside;
      }
    };
    if constexpr (sizeof(Code) == 2) {
      if (spans_) return classify_spans(first, channels);
    }
    for (size_t row = 0; row < rows_; ++row) {
      const size_t y = first_row_ + row;
      size_t column = 0;
      if constexpr (sizeof(Code) == 2) {
        for (; pairs_ && column + 1 < columns_; column += 2) classify_pair(mask_.pixel(y, first_column_ + column));
      }
      for (; column < columns_; ++column) classify_pixel(mask_.pixel(y, first_column_ + column));
    }
    return kind_of(kept, out);
  }

  // Rows whose chunk is one run of shared words, a vector at a time: the word at i of a pair's chunk holds channel i
  // of both pixels.
  Chunk classify_spans(size_t first, size_t channels) const {
    using Words = simd::Vector<uint32_t>;
    constexpr simd::Tag<uint32_t> kWords;
    constexpr size_t kLanes = simd::kLanes<uint32_t>;
    const size_t vectors = columns_ / 2 * (kPairBytes / sizeof(Words));
    if (channels == kChunkChannels) {
      // Every lane counts: the chunk is kept somewhere if any bit is set, and in part if any bit is clear. Once both
      // hold, the rows that remain cannot change that.
      Words any = simd::Zero(kWords), all = simd::Not(any);
      for (size_t row = 0; row < rows_; ++row) {
        const uint32_t* words = simd::detail::shared_words(rows_at_[row], first);
        for (size_t v = 0; v < vectors; ++v) {
          const Words codes = simd::load(words + v * kLanes);
          any |= codes;
          all &= codes;
        }
        if (row + 1 < rows_ && kind_of(any, simd::Not(all)) == Chunk::kInPart) return Chunk::kInPart;
      }
      return kind_of(any, simd::Not(all));
    }
    Words inside[kPairBytes / sizeof(Words)];
    for (size_t v = 0; v < std::size(inside); ++v) {
      inside[v] = simd::VecFromMask(kWords, simd::FirstN(kWords, channels - std::min(channels, v * kLanes)));
    }
    Words kept = simd::Zero(kWords), out = simd::Zero(kWords);
    for (size_t row = 0; row < rows_; ++row) {
      const uint32_t* words = simd::detail::shared_words(rows_at_[row], first);
      for (size_t v = 0; v < vectors; ++v) {
        const Words codes = simd::load(words + v * kLanes);
        kept |= codes & inside[v % std::size(inside)];
        out |= simd::AndNot(codes, inside[v % std::size(inside)]);
      }
    }
    return kind_of(kept, out);
  }

  void record(List list, size_t slot, size_t first, size_t last) const {
    for (size_t i = 0; i < list_rows_; ++i) {
      uint16_t* pair = lists_[i].chunk(slot / kChunkChannels) + 2 * (list * kChunkChannels + slot % kChunkChannels);
      pair[0] = static_cast<uint16_t>(first);
      pair[1] = static_cast<uint16_t>(last);
    }
  }

  // Copies the unit's channels of one chunk into chunk `into` of `compact`, pixel by pixel.
  void copy_chunk(const CroutonImage<kDataFormat<kData>>& compact, size_t chunk, size_t into) const {
    for (size_t row = 0; row < rows_; ++row) {
      for (size_t column = 0; column < columns_; ++column) {
        const auto from = mask_.pixel(first_row_ + row, first_column_ + column);
        const auto to = compact.pixel(first_row_ + row, first_column_ + column);
        for (size_t d = 0; d < kChunkChannels; ++d) element(to, into, d) = element(from, chunk, d);
      }
    }
  }

 private:
  // The words of a chunk of two pixels that share them.
  static constexpr size_t kPairBytes = kChunkChannels * 2 * sizeof(Code);

  template <typename Words>
  static Chunk kind_of(Words kept, Words out) {
    const simd::DFromV<Words> lanes;
    const auto any = [&](Words v) { return !simd::AllFalse(lanes, v != simd::Zero(lanes)); };
    if (!any(kept)) return Chunk::kOut;
    return any(out) ? Chunk::kInPart : Chunk::kWhole;
  }

  static Code& element(const auto& pixel, size_t chunk, size_t channel) {
    return pixel.chunk(chunk)[sizeof(Code) == 1 ? channel : 2 * channel];
  }

  const CroutonImage<kDataFormat<kData>>& mask_;
  size_t depth_;
  size_t first_row_, first_column_;
  size_t rows_ = 0, columns_ = 0;
  std::array<CroutonPixel<uint16_t>, 4> lists_{};
  size_t list_rows_ = 0;
  size_t table_chunks_ = 0;
  bool pairs_ = false;
  bool spans_ = false;
  std::array<typename CroutonImage<kDataFormat<kData>>::Pixel, kUnitRows<kData>> rows_at_{};
};

// The units that share a block.
template <Data kData>
inline constexpr size_t kGroupRows = kDataFormat<kData>.rows / kUnitRows<kData>;
template <Data kData>
inline constexpr size_t kGroupColumns = kDataFormat<kData>.columns / kUnitColumns<kData>;

// The compact copy of MaskProcess.cache, and whether it is whole so far.
template <Data kData>
struct CompactCopy {
  const CroutonImage<kDataFormat<kData>>* image = nullptr;
  size_t chunks = 0;
  int32_t* flag = nullptr;
};

// Lists the runs of one unit: a run goes on while its chunks are of one kind, and a chunk masked out ends it.
// `kinds` has the kind of each chunk of the unit.
template <Data kData, typename Code>
void list_runs(const Unit<kData, Code>& unit, const Chunk* kinds, size_t chunks, const CompactCopy<kData>& compact) {
  unit.clear();
  size_t slots[2] = {0, 0};
  Chunk open = Chunk::kOut;
  size_t first = 0, copied = 0, in_part_runs = 0;
  const auto close = [&](size_t last) {
    if (open == Chunk::kOut) return;
    const List list = open == Chunk::kWhole ? kWholeList : kInPartList;
    unit.record(list, slots[list]++, first, last);
  };
  for (size_t chunk = 0; chunk < chunks; ++chunk) {
    const Chunk kind = kinds[chunk];
    if (kind != open) {
      close(chunk - 1);
      open = kind;
      first = chunk;
      if (kind == Chunk::kInPart && ++in_part_runs == 2 && compact.flag != nullptr) *compact.flag = 0;
    }
    if (kind == Chunk::kInPart && in_part_runs == 1 && compact.flag != nullptr && *compact.flag == 1) {
      if (copied == compact.chunks) {
        *compact.flag = 0;
      } else {
        unit.copy_chunk(*compact.image, chunk, copied++);
      }
    }
  }
  close(chunks - 1);
}

// The kind of every chunk of the units of one group, made when the graph is compiled from the mask's depth.
struct ChunkKinds {
  WorkArea<Chunk> kinds;
};

template <Data kData>
ChunkKinds plan_kinds(const Tensor& mask) {
  const size_t chunks = ceil_div<size_t>(mask.dim(kDepth), kChunkChannels);
  return {WorkArea<Chunk>(kGroupRows<kData> * kGroupColumns<kData> * chunks)};
}

template <Data kData, typename Code>
GraphStatus process(const ChunkKinds& plan, Tensor& table, const TensorOf<Code>& mask,
                    const CompactCopy<kData>& compact, const Tensor* compact_mask) {
  if (!holds_lists<kData>(table, mask) || !has_images(mask)) return GraphStatus::ShapeMismatch;
  const size_t depth = mask.dim(kDepth);
  const size_t chunks = ceil_div(depth, kChunkChannels);
  constexpr size_t kMostUnits = kGroupRows<kData> * kGroupColumns<kData>;
  // The room follows the mask's depth at load, which no execution's sizes exceed.
  const std::span<Chunk> kinds = plan.kinds.part(OsS{});
  if (kinds.size() < kMostUnits * chunks) return GraphStatus::ShapeMismatch;
  std::array<std::optional<Unit<kData, Code>>, kMostUnits> units;
  size_t unit_count = 0;
  for (size_t b = 0; b < mask.dim(kBatch); ++b) {
    const auto image = image_of<kDataFormat<kData>>(mask, b);
    const auto lists = image_of<kTableFormat<kData>>(table, b);
    std::optional<CroutonImage<kDataFormat<kData>>> compact_image;
    CompactCopy<kData> copy = compact;
    if (compact_mask != nullptr) {
      compact_image.emplace(image_of<kDataFormat<kData>>(*compact_mask, b));
      copy.image = &*compact_image;
    }
    if (chunks == 0) continue;
    // The units of a block go together, chunk by chunk, so that the mask is read in the order it lies in. The compact
    // copy keeps the order of units, since whether a unit is copied depends on those before it.
    const size_t group_rows = copy.flag == nullptr ? kGroupRows<kData> * kUnitRows<kData> : kUnitRows<kData>;
    const size_t group_columns =
        copy.flag == nullptr ? kGroupColumns<kData> * kUnitColumns<kData> : kUnitColumns<kData>;
    const size_t height = mask.dim(kHeight), width = mask.dim(kWidth);
    for (size_t top = 0; top < height; top += group_rows) {
      for (size_t left = 0; left < width; left += group_columns) {
        unit_count = 0;
        for (size_t y = top; y < std::min(top + group_rows, height); y += kUnitRows<kData>) {
          for (size_t x = left; x < std::min(left + group_columns, width); x += kUnitColumns<kData>) {
            units[unit_count++].emplace(image, lists, y, x, depth);
          }
        }
        for (size_t chunk = 0; chunk < chunks; ++chunk) {
          for (size_t u = 0; u < unit_count; ++u) kinds[u * chunks + chunk] = units[u]->classify(chunk);
        }
        for (size_t u = 0; u < unit_count; ++u) list_runs(*units[u], &kinds[u * chunks], chunks, copy);
      }
    }
  }
  return GraphStatus::Ok;
}

template <Data kData, typename Code>
GraphStatus process_mask(const ChunkKinds& plan, TensorOf<uint16_t>& table, const TensorOf<Code>& mask) {
  return process<kData, Code>(plan, table, mask, {}, nullptr);
}

template <Data kData>
ChunkKinds plan_process_mask(Tensor&, const Tensor& mask) {
  return plan_kinds<kData>(mask);
}

// The compact mask has the mask's pixels and fewer chunks; its flag starts at 1 on every execution.
template <Data kData>
GraphStatus process_mask_with_copy(const ChunkKinds& plan, TensorOf<uint16_t>& table, TensorOf<int32_t>& flag,
                                   TensorOf<uint16_t>& compact, const TensorOf<uint16_t>& mask) {
  const bool fits = compact.dim(kBatch) == mask.dim(kBatch) && compact.dim(kHeight) == mask.dim(kHeight) &&
                    compact.dim(kWidth) == mask.dim(kWidth) && has_images(compact) && flag.element_count() > 0;
  if (!fits || !holds_lists<kData>(table, mask)) return GraphStatus::ShapeMismatch;
  int32_t* const word = flag.data();
  *word = 1;
  const CompactCopy<kData> copy{nullptr, ceil_div<size_t>(compact.dim(kDepth), kChunkChannels), word};
  return process<kData, uint16_t>(plan, table, mask, copy, &compact);
}

template <Data kData>
ChunkKinds plan_process_mask_with_copy(Tensor&, Tensor&, Tensor&, const Tensor& mask) {
  return plan_kinds<kData>(mask);
}

using op_flags::kVector;
constexpr Data k16 = Data::kBlocks16;
constexpr Data k8 = Data::kBlocks8;
constexpr Data kWide = Data::kWide16;

constexpr OpVariant kVariants[] = {
    {op<translate_mask<true, uint16_t, uint16_t>>,
     {"MaskTranslate_zero_valid@{C,c}H*2", "MaskTranslate_zero_valid@{W,w}1H*2"},
     kVector},
    {op<translate_mask<false, uint16_t, uint16_t>>, {"MaskTranslate_zero_invalid@{C,c}H*2"}, kVector},
    {op<translate_mask<true, uint16_t, uint8_t>>, {"MaskTranslate_zero_valid@{C,c}H.$1B"}, kVector},
    {op<translate_mask<false, uint16_t, uint8_t>>, {"MaskTranslate_zero_invalid@{C,c}H.$1B"}, kVector},
    {op<translate_mask<true, uint8_t, uint8_t>>, {"MaskTranslate_zero_valid@{C,c}B*2"}, kVector},
    {op<translate_mask<false, uint8_t, uint8_t>>, {"MaskTranslate_zero_invalid@{C,c}B*2"}, kVector},
    {compiled_op<process_mask<k16, uint16_t>, plan_process_mask<k16>>, {"MaskProcess@{C,c}H*2"}, kVector},
    {compiled_op<process_mask<k8, uint8_t>, plan_process_mask<k8>>, {"MaskProcess@{C,c}H.$1B"}, kVector},
    {compiled_op<process_mask<kWide, uint16_t>, plan_process_mask<kWide>>, {"MaskProcess@{W,w}1H*2"}, kVector},
    {compiled_op<process_mask_with_copy<k16>, plan_process_mask_with_copy<k16>>,
     {"MaskProcess.cache@CH.fi.CH*2"},
     kVector},
    {compiled_op<process_mask_with_copy<kWide>, plan_process_mask_with_copy<kWide>>,
     {"MaskProcess.cache@W1H.fi.W1H*2"},
     kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::masked
