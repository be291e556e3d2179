// Weight composition: one area of 32-bit words, a graph output or a persistent-state tensor, assembled from the
// storage of any number of inputs. A control record gives the word at which each input starts; the words between the
// inputs and after the last are zeroed, and newer records list byte ranges inside the copied blocks to zero as well.
// The tile form fills only one stretch of the area, so that several ops can share one destination.
//
// The record comes from the host and is checked whole, with every placement, before any word is written: a record
// that fails leaves the destination as it was.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "kernels/memory_moves.h"
#include "ops_framework/graph_handle.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "compose_weights";
constexpr uint64_t kWordLimit = uint64_t{1} << 32;

// How an input's blocks are laid out: each takes its bytes rounded up to whole words, with the slack zeroed, or
// rounded down.
enum class Stride { kRounded, kTruncated };

// The destination as words.
struct Area {
  std::byte* bytes;
  size_t words;

  void zero(size_t first, size_t end) const {
    if (end > first) vmemset_h(bytes + 4 * first, 0, static_cast<ptrdiff_t>(4 * (end - first)));
  }
};

// The graph's output or persistent-state tensor that the selector names, if it can hold its words.
std::optional<Area> destination(const GraphHandle& graph, const Tensor& selector) {
  Tensor* const tensor = runtime_graph2::output_select(graph, selector);
  if (!tensor) return std::nullopt;
  const size_t words = tensor->total_storage_elements();
  if (!tensor->layout().is_contiguous() || tensor->total_storage_bytes() < 4 * words) {
    KIVRA_ERROR(kSource, 60, "destination of %zu words has only %zu contiguous bytes\n", words,
                tensor->total_storage_bytes());
    return std::nullopt;
  }
  return Area{static_cast<std::byte*>(tensor->raw_data()), words};
}

struct ZeroRange {
  uint32_t block, offset, length;
};

// The records of the zero-range table, or none when the table does not fit the control record.
class ZeroRangeTable {
 public:
  ZeroRangeTable() = default;
  ZeroRangeTable(std::span<const uint32_t> records, size_t record_words)
      : records_(records), record_words_(record_words) {}

  size_t count() const { return record_words_ == 0 ? 0 : records_.size() / record_words_; }
  ZeroRange operator[](size_t i) const {
    const uint32_t* r = &records_[i * record_words_];
    if (record_words_ == 2) return {r[0] >> 16, r[0] & 0xFFFF, r[1]};  // block and offset share a word
    return {r[0], r[1], r[2]};
  }

 private:
  std::span<const uint32_t> records_;
  size_t record_words_ = 0;
};

// One input's entry of the record.
struct Entry {
  uint32_t offset, length, first_range, range_count;
};

// What every layout of a control record has.
struct ControlRecord {
  std::span<const uint32_t> words;
  size_t header_words;  // 4, or 8 for the tile layout
  size_t entry_words;
  size_t inputs;
  size_t header_block;  // the h_header words that follow the entries

  Entry entry(size_t i) const {
    const uint32_t* e = &words[header_words + i * entry_words];
    const bool has_ranges = entry_words == 6;
    return {e[0], entry_words > 1 ? e[1] : 0, has_ranges ? e[4] : 0, has_ranges ? e[5] : 0};
  }
  size_t entries_end() const { return header_words + entry_words * inputs; }

  // Drops the whole table where it reaches past the record, as the host's tools expect of an old record.
  ZeroRangeTable zero_ranges(size_t record_words) const {
    uint64_t needed = 0;
    for (size_t i = 0; i < inputs; ++i) {
      const Entry e = entry(i);
      if (e.range_count == 0) continue;
      const uint64_t end = uint64_t{e.first_range} + e.range_count;
      if (end >= kWordLimit) return {};
      needed = std::max(needed, end);
    }
    const uint64_t start = entries_end() + uint64_t{header_block};
    if (start > words.size() || record_words * needed > words.size() - start) return {};
    return {words.subspan(start, record_words * needed), record_words};
  }
};

struct Blocks {
  std::span<void* const> table;
  size_t bytes;
  size_t stride;  // words

  static Blocks of(const Tensor& input, Stride stride) {
    const size_t bytes = input.blocktab_blocksize_bytes();
    return {input.blocks(), bytes, stride == Stride::kRounded ? (bytes + 3) / 4 : bytes / 4};
  }
  // The words from the first block's start to the end of the last one's bytes.
  size_t reach() const { return table.empty() ? 0 : (table.size() - 1) * stride + (bytes + 3) / 4; }
  size_t words() const { return table.size() * stride; }
};

// An input's zero ranges if every one of them is sound; one that is not disables them all.
struct InputRanges {
  const ZeroRangeTable* table = nullptr;
  size_t first = 0, count = 0;

  static InputRanges of(const ZeroRangeTable& table, const Entry& e, const Blocks& blocks) {
    const size_t n = table.count();
    if (e.range_count == 0 || e.first_range > n || e.range_count > n - e.first_range) return {};
    const uint64_t slot = 4 * uint64_t{blocks.stride};
    for (size_t i = e.first_range; i < e.first_range + e.range_count; ++i) {
      const ZeroRange r = table[i];
      if (r.block >= blocks.table.size()) return {};
      if (r.length != 0 && (r.offset >= slot || r.length > slot || uint64_t{r.offset} + r.length > slot)) return {};
    }
    return {&table, e.first_range, e.range_count};
  }
};

// Copies an input's blocks to word `at` on, with the slack of rounded blocks and its zero ranges cleared, and
// answers the next free word.
size_t place(const Area& area, size_t at, const Blocks& blocks, Stride stride, const InputRanges& ranges) {
  for (size_t k = 0; k < blocks.table.size(); ++k) {
    std::byte* const copy = area.bytes + 4 * (at + k * blocks.stride);
    vmemcpy_h(copy, blocks.table[k], static_cast<ptrdiff_t>(blocks.bytes));
    if (stride == Stride::kRounded && blocks.bytes % 4 != 0) std::memset(copy + blocks.bytes, 0, 4 - blocks.bytes % 4);
    for (size_t i = ranges.first; i < ranges.first + ranges.count; ++i) {
      const ZeroRange r = (*ranges.table)[i];
      if (r.block == k && r.length != 0) std::memset(copy + r.offset, 0, r.length);
    }
  }
  return at + blocks.words();
}

// Places every entry from word 0 on: an input starts at its offset, or right after the input before it if that ends
// later. Checks the lot first, then writes it and zeroes the rest up to `fill_end`.
GraphStatus compose(const Area& area, const ControlRecord& record, Inputs data, Stride stride,
                    const ZeroRangeTable& table, size_t fill_end) {
  if (record.inputs > data.size()) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 90, "control rec places %zu inputs, but there are %zu\n",
                      record.inputs, data.size());
  }
  if (fill_end > area.words)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 91, "control rec fills %zu words of %zu\n", fill_end, area.words);
  const auto walk = [&](auto&& visit) {
    uint64_t position = 0;
    for (size_t i = 0; i < record.inputs; ++i) {
      const Blocks blocks = Blocks::of(data[i], stride);
      const uint64_t at = std::max<uint64_t>(position, record.entry(i).offset);
      if (!visit(i, position, at, blocks)) return false;
      position = at + blocks.words();
    }
    return true;
  };
  const bool fits = walk([&](size_t, uint64_t, uint64_t at, const Blocks& blocks) {
    return at + std::max(blocks.words(), blocks.reach()) <= fill_end;
  });
  if (!fits)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 92, "control rec places an input past word %zu\n", fill_end);
  size_t end = 0;
  walk([&](size_t i, uint64_t position, uint64_t at, const Blocks& blocks) {
    area.zero(position, at);
    end = place(area, at, blocks, stride, InputRanges::of(table, record.entry(i), blocks));
    return true;
  });
  area.zero(end, fill_end);
  return GraphStatus::Ok;
}

std::span<const uint32_t> words_of(const FlatTensor<int32_t>& record) {
  return {reinterpret_cast<const uint32_t*>(record.data()), record.element_count()};
}

// The basic layout: word 1 the count, word 3 the end of the fill, offsets at word 4 + 2i; blocks in truncated
// strides and no zero ranges.
GraphStatus compose_weights_output(const Tensor& selector, const FlatTensor<int32_t>& control, Inputs data,
                                   GraphHandle& graph) {
  const std::optional<Area> area = destination(graph, selector);
  if (!area) return GraphStatus::Failed;
  const std::span<const uint32_t> words = words_of(control);
  if (words.size() < 4 || uint64_t{words[1]} * 2 + 4 > words.size()) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 40, "control rec too short: words=%zu\n", words.size());
  }
  const ControlRecord record{words, 4, 2, words[1], 0};
  return compose(*area, record, data, Stride::kTruncated, {}, words[3]);
}

// The checked layout, versions 1 to 4, in rounded strides; versions 3 and 4 list zero ranges.
GraphStatus compose_weights_output_checked(const Tensor& selector, const FlatTensor<int32_t>& control, Inputs data,
                                           GraphHandle& graph) {
  const std::optional<Area> area = destination(graph, selector);
  if (!area) return GraphStatus::Failed;
  const std::span<const uint32_t> words = words_of(control);
  const uint32_t version = words.empty() ? 0 : words[0];
  if (version < 1 || version > 4)
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 80, "control rec has unsupported version %u\n", version);
  const size_t entry_words = version == 1 ? 2 : version == 2 ? 4 : 6;
  const uint64_t entries_end = words.size() < 4 ? UINT64_MAX : 4 + uint64_t{entry_words} * words[1];
  if (entries_end > words.size() || words[2] > words.size() - entries_end) {
    const uint64_t needed = words.size() < 4 ? 4 : entries_end + words[2];
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 85, "control rec too short: words=%u required_min=%u\n",
                      static_cast<uint32_t>(words.size()), static_cast<uint32_t>(needed));
  }
  if (words[3] != area->words) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 88, "control rec says output area is %u words, actual is %u\n",
                      words[3], static_cast<uint32_t>(area->words));
  }
  const ControlRecord record{words, 4, entry_words, words[1], words[2]};
  const ZeroRangeTable table = version >= 3 ? record.zero_ranges(version == 3 ? 2 : 3) : ZeroRangeTable();
  return compose(*area, record, data, Stride::kRounded, table, area->words);
}

// The tile layout, versions 3 and 4: an 8-word header with the tile and its flags, and each input within its own
// entry's words of the tile.
GraphStatus compose_weights_output_tile(const Tensor& selector, const FlatTensor<int32_t>& control, Inputs data,
                                        GraphHandle& graph) {
  const std::optional<Area> area = destination(graph, selector);
  if (!area) return GraphStatus::Failed;
  const std::span<const uint32_t> words = words_of(control);
  if (words.size() <= 7) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 249, "ComposeWeights_output_tile: ctl rec too short (%u words)\n",
                      static_cast<uint32_t>(words.size()));
  }
  const uint32_t version = words[0], inputs = words[1], header_block = words[2], total = words[3];
  const uint32_t tile_start = words[4], tile_end = words[5], flags = words[6];
  if (version != 3 && version != 4) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 252, "ComposeWeights_output_tile: expected version 3/4, got %u\n",
                      version);
  }
  if (inputs != data.size()) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 263, "ComposeWeights_output_tile: n_in=%u but %u tensors\n", inputs,
                      static_cast<uint32_t>(data.size()));
  }
  if (total != area->words) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 265,
                      "ComposeWeights_output_tile: n_total=%u but output is %u words\n", total,
                      static_cast<uint32_t>(area->words));
  }
  if (tile_end > total || tile_start > tile_end) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 267,
                      "ComposeWeights_output_tile: bad tile [%u,%u) for n_total=%u\n", tile_start, tile_end, total);
  }
  if (inputs > (version == 4 ? 715827881u : 2147483643u)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 270, "ComposeWeights_output_tile: n_in overflow %u\n", inputs);
  }
  const size_t entry_words = version == 4 ? 6 : 2;
  const uint64_t entries_end = 8 + uint64_t{entry_words} * inputs;
  if (entries_end > words.size() || header_block > words.size() - entries_end) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 273,
                      "ComposeWeights_output_tile: ctl too short for n_in=%u h_header=%u\n", inputs, header_block);
  }
  const ControlRecord record{words, 8, entry_words, inputs, header_block};
  const bool copies_header = (flags & 1) != 0 && header_block != 0;
  if (copies_header && header_block > total) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 274,
                      "ComposeWeights_output_tile: header of %u words for n_total=%u\n", header_block, total);
  }

  // Every input within its entry's words of the tile, after the one before it.
  const Stride stride = version == 4 ? Stride::kRounded : Stride::kTruncated;
  uint64_t position = copies_header ? header_block : tile_start;
  for (size_t i = 0; i < inputs; ++i) {
    const Entry e = record.entry(i);
    const Blocks blocks = Blocks::of(data[i], stride);
    if (position > e.offset || uint64_t{e.offset} + e.length > tile_end) {
      return KIVRA_FAIL(GraphStatus::Failed, kSource, 328,
                        "ComposeWeights_output_tile: input %u off=%u len=%u out of tile [%u,%u)\n",
                        static_cast<uint32_t>(i), e.offset, e.length, tile_start, tile_end);
    }
    if (std::max(blocks.words(), blocks.reach()) > e.length) {
      return KIVRA_FAIL(GraphStatus::Failed, kSource, 330,
                        "ComposeWeights_output_tile: input %u needs %u words, more than len=%u\n",
                        static_cast<uint32_t>(i), static_cast<uint32_t>(blocks.words()), e.length);
    }
    position = e.offset + blocks.words();
  }

  const ZeroRangeTable table = version == 4 ? record.zero_ranges(3) : ZeroRangeTable();
  if (copies_header) std::memcpy(area->bytes, &words[record.entries_end()], 4 * size_t{header_block});
  size_t end = copies_header ? header_block : tile_start;
  for (size_t i = 0; i < inputs; ++i) {
    const Entry e = record.entry(i);
    const Blocks blocks = Blocks::of(data[i], stride);
    area->zero(end, e.offset);
    end = place(*area, e.offset, blocks, stride, InputRanges::of(table, e, blocks));
  }
  area->zero(end, (flags & 2) != 0 ? total : tile_end);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {variadic_op<compose_weights_output>, {"ComposeWeights_output@s4.fi.t."}, 0x52},
    {variadic_op<compose_weights_output_checked>, {"ComposeWeights_output^010@s4.fi.t."}, 0x52},
    {variadic_op<compose_weights_output_tile>, {"ComposeWeights_output_tile@s4.fi.t."}, 0x52},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
