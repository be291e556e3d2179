#include "ops_framework/foundation/row_mover.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kernels/arithmetic.h"
#include "kernels/simd.h"
#include "ops_framework/foundation/slice_range.h"
#include "platform/unaligned.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

constexpr size_t kChunk = 256;  // indices read at a time
constexpr size_t kLookAhead = 4;
constexpr size_t kMarkedRows = 16384;  // rows whose updates scatter_rows_onto marks, in 2 KB of the stack

// What a stored element reads as under Reading::kCodes: an integer as itself, a float's bits as a signed integer.
template <typename Stored>
using CodeOf =
    std::conditional_t<std::is_integral_v<Stored>, Stored, std::conditional_t<sizeof(Stored) == 2, int16_t, int32_t>>;

template <typename Stored>
void read_codes(const std::byte* elements, size_t first, std::span<int64_t> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = load_unaligned<CodeOf<Stored>>(elements + (first + i) * sizeof(Stored));
  }
}

bool is_plain_integer(DType dtype) { return dtype == DType::Int32 || dtype == DType::Int64; }

// Copies `rows` rows of the fill pattern to `target`.
void fill_rows(std::byte* target, size_t bytes, std::span<const std::byte> pattern) {
  if (pattern.empty()) {
    std::memset(target, 0, bytes);
    return;
  }
  for (size_t done = 0; done < bytes; done += pattern.size()) {
    std::memcpy(target + done, pattern.data(), std::min(pattern.size(), bytes - done));
  }
}

// Rows of at most this many whole 32-byte words are copied inline: for them a call to memcpy, with the registers it
// makes the loop save, costs more instructions than the copy, and those crowd out the loads of the rows ahead.
constexpr size_t kWord = 32;
constexpr size_t kInlineRowBytes = 16 * kWord;

bool copies_inline(size_t row_bytes) { return row_bytes % kWord == 0 && row_bytes <= kInlineRowBytes; }

void copy_words(std::byte* to, const std::byte* from, size_t bytes) {
  const simd::CappedTag<uint8_t, kWord> word;
  const auto* source = reinterpret_cast<const uint8_t*>(from);
  auto* target = reinterpret_cast<uint8_t*>(to);
#pragma GCC unroll 4
  for (size_t done = 0; done < bytes; done += simd::Lanes(word)) {
    simd::StoreU(simd::LoadU(word, source + done), word, target + done);
  }
}

// The bytes that a table's slabs span.
std::pair<const std::byte*, const std::byte*> extent_of(const RowTable& table) {
  if (table.outer == 0 || table.rows == 0) return {table.base, table.base};
  return {table.base, table.row(table.outer - 1, table.rows)};
}

bool lie_apart(const RowTable& a, const RowTable& b) {
  const auto [a_first, a_end] = extent_of(a);
  const auto [b_first, b_end] = extent_of(b);
  return a_end <= b_first || b_end <= a_first;
}

// Rows that follow each other on both sides, waiting to be copied at once.
class PendingRun {
 public:
  PendingRun(const RowTable& to, const RowTable& from, size_t slab) : to_(to), from_(from), slab_(slab) {}

  void add(size_t to_row, size_t from_row) {
    if (count_ != 0 && to_row == to_first_ + count_ && from_row == from_first_ + count_) {
      ++count_;
      return;
    }
    flush();
    to_first_ = to_row;
    from_first_ = from_row;
    count_ = 1;
  }

  // A run may overlap its source where the output lies over the table.
  void flush() {
    if (count_ != 0) std::memmove(to_.row(slab_, to_first_), from_.row(slab_, from_first_), count_ * to_.row_bytes);
    count_ = 0;
  }

 private:
  const RowTable& to_;
  const RowTable& from_;
  size_t slab_;
  size_t to_first_ = 0, from_first_ = 0, count_ = 0;
};

}  // namespace

IndexReader::IndexReader(const Tensor& indices, Reading reading)
    : tensor_(&indices),
      flat_(indices.layout().is_flat() ? static_cast<const std::byte*>(indices.raw_data()) : nullptr),
      count_(indices.element_count()),
      dtype_(indices.dtype()),
      reading_(reading == Reading::kValues && is_plain_integer(indices.dtype()) ? Reading::kCodes : reading) {
  if (indices.type().is_shape()) throw std::invalid_argument("a shape holds no indices");
}

IndexReader IndexReader::first(size_t count) const {
  if (count > count_) throw std::out_of_range("fewer indices than asked for");
  IndexReader prefix = *this;
  prefix.count_ = count;
  return prefix;
}

void IndexReader::read(size_t first, std::span<int64_t> values) const {
  if (first > count_ || values.size() > count_ - first) throw std::out_of_range("reading beyond the indices");
  if (reading_ == Reading::kValues) {
    for (size_t i = 0; i < values.size(); ++i) values[i] = truncate_to<int64_t>(tensor_->get_float(first + i));
    return;
  }
  with_element_type(dtype_, [&]<typename Stored>(Stored) {
    if (flat_ != nullptr) return read_codes<Stored>(flat_, first, values);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = load_unaligned<CodeOf<Stored>>(tensor_->element_addr(first + i));
    }
  });
}

std::optional<RowTable> RowTable::in(std::span<const std::byte> memory, size_t outer, size_t rows, size_t row_bytes,
                                     size_t outer_pitch) {
  const RowTable table{const_cast<std::byte*>(memory.data()), outer, rows, row_bytes, outer_pitch};
  if (outer == 0 || rows == 0 || row_bytes == 0) return table;
  // The last slab's end, in 128 bits so that no product wraps.
  const auto slab_bytes = static_cast<unsigned __int128>(rows) * row_bytes;
  if (slab_bytes > outer_pitch && outer > 1) return std::nullopt;
  const auto end = static_cast<unsigned __int128>(outer - 1) * outer_pitch + slab_bytes;
  if (end > memory.size()) return std::nullopt;
  return table;
}

std::optional<RowTable> RowTable::of(const Tensor& tensor, size_t axis) {
  if (tensor.layout().is_chunked() || tensor.type().is_shape() || axis >= tensor.rank()) return std::nullopt;
  if (tensor.blocktab_len() > 1) return std::nullopt;
  const size_t rows = tensor.dim(axis);
  const size_t row_bytes = size_of_axes(tensor, axis + 1, tensor.rank()) * tensor.element_bytes();
  const size_t bytes = tensor.element_count() * tensor.element_bytes();
  return in({static_cast<const std::byte*>(tensor.raw_data()), bytes}, size_of_axes(tensor, 0, axis), rows, row_bytes,
            rows * row_bytes);
}

bool IndexRule::fits(size_t rows) const {
  if (tuple.empty()) return true;
  if (tuple.size() > kMaxTuple || (!firsts.empty() && firsts.size() != tuple.size())) return false;
  size_t product = 1;
  for (const size_t size : tuple) {
    if (size != 0 && product > SIZE_MAX / size) return false;
    product *= size;
  }
  return product == rows;
}

namespace {

// Whether the indices name rows of `indexed`, one for each row of `listed`, which is like it.
bool can_move(const RowTable& indexed, const RowTable& listed, const IndexReader& indices, const IndexRule& rule) {
  const size_t width = rule.width();
  return indexed.outer == listed.outer && indexed.row_bytes == listed.row_bytes && rule.fits(indexed.rows) &&
         indices.size() % width == 0 && listed.rows == indices.size() / width;
}

// Calls visit(position, row) for the first `count` index groups in order, with the row that each names among `rows` or
// -1, until visit answers false; answers whether it went through all of them.
template <typename Visit>
bool visit_rows(const IndexReader& indices, const IndexRule& rule, size_t count, size_t rows, const Visit& visit) {
  const size_t width = rule.width();
  std::array<int64_t, kChunk> values;
  for (size_t first = 0; first < count; first += kChunk / width) {
    const size_t length = std::min(kChunk / width, count - first);
    indices.read(first * width, {values.data(), length * width});
    for (size_t i = 0; i < length; ++i) {
      if (!visit(first + i, rule.row_of(&values[i * width], rows))) return false;
    }
  }
  return true;
}

}  // namespace

RowMove gather_rows(const RowTable& out, const RowTable& table, const IndexReader& indices, const IndexRule& rule,
                    OsS slice) {
  RowMove result;
  if (!can_move(table, out, indices, rule)) {
    result.status = GraphStatus::ShapeMismatch;
    return result;
  }
  const size_t width = rule.width();
  const size_t count = out.rows;
  const IndexRange share = slice_range(out.outer * count, slice);
  // Short rows of whole words, where the output does not overlap the table, are copied one by one and inline: that
  // gives the same bytes as copying runs of neighbouring rows at once.
  const bool inline_rows = copies_inline(out.row_bytes) && lie_apart(out, table);
  std::array<int64_t, kChunk> values;
  std::array<ptrdiff_t, kChunk> rows_named;
  for (size_t position = share.first; position < share.last;) {
    const size_t slab = position / count, first = position % count;
    const size_t length = std::min({kChunk / width, count - first, share.last - position});
    indices.read(first * width, {values.data(), length * width});
    ptrdiff_t lowest = 0;
    for (size_t i = 0; i < length; ++i) {
      rows_named[i] = rule.row_of(&values[i * width], table.rows);
      lowest = std::min(lowest, rows_named[i]);
    }
    if (inline_rows && lowest >= 0) {
      const std::byte* rows = table.row(slab, 0);
      std::byte* to = out.row(slab, first);
      const size_t bytes = out.row_bytes;
      for (size_t i = 0; i < length; ++i, to += bytes) {
        if (i + kLookAhead < length) __builtin_prefetch(rows + rows_named[i + kLookAhead] * bytes);
        copy_words(to, rows + rows_named[i] * bytes, bytes);
      }
      position += length;
      continue;
    }
    PendingRun run(out, table, slab);
    for (size_t i = 0; i < length; ++i) {
      // Rows lie anywhere in the table: ask for one a few indices ahead while this one is copied.
      if (i + kLookAhead < length && rows_named[i + kLookAhead] >= 0) {
        __builtin_prefetch(table.row(slab, rows_named[i + kLookAhead]));
      }
      const ptrdiff_t row = rows_named[i];
      if (row >= 0) {
        run.add(first + i, row);
        continue;
      }
      run.flush();
      result.note_bad(first + i);
      if (rule.on_bad == BadIndex::kFail) {
        result.status = GraphStatus::BadInput;
        return result;
      }
      if (rule.on_bad == BadIndex::kFill) fill_rows(out.row(slab, first + i), out.row_bytes, rule.fill);
    }
    run.flush();
    position += length;
  }
  return result;
}

RowMove scatter_rows(const RowTable& out, const RowTable& updates, const IndexReader& indices, const IndexRule& rule,
                     OsS slice, RowCombine combine) {
  RowMove result;
  if (!can_move(out, updates, indices, rule)) {
    result.status = GraphStatus::ShapeMismatch;
    return result;
  }
  const IndexRange share = slice_range(out.outer * out.rows, slice);
  for (size_t slab = share.first / std::max<size_t>(out.rows, 1); slab * out.rows < share.last; ++slab) {
    // The rows of this slab that belong to this slice; the one that holds its first row counts the bad indices.
    const size_t lowest = std::max(share.first, slab * out.rows) - slab * out.rows;
    const size_t highest = std::min(share.last, (slab + 1) * out.rows) - slab * out.rows;
    const bool counts_bad = lowest == 0;
    PendingRun run(out, updates, slab);
    const bool whole = visit_rows(indices, rule, updates.rows, out.rows, [&](size_t position, ptrdiff_t row) {
      if (row < 0) {
        if (rule.on_bad == BadIndex::kFail) {
          run.flush();
          result.note_bad(position);
          result.status = GraphStatus::BadInput;
          return false;
        }
        if (counts_bad) result.note_bad(position);
        return true;
      }
      if (static_cast<size_t>(row) < lowest || static_cast<size_t>(row) >= highest) return true;
      if (combine.call != nullptr) {
        combine.call(combine.context, out.row(slab, row), updates.row(slab, position), out.row_bytes);
      } else {
        run.add(row, position);
      }
      return true;
    });
    if (!whole) return result;
    run.flush();
  }
  return result;
}

RowMove scatter_rows_onto(const RowTable& out, const RowTable& data, const RowTable& updates,
                          const IndexReader& indices, const IndexRule& rule) {
  if (data.outer != out.outer || data.rows != out.rows || data.row_bytes != out.row_bytes ||
      (data.outer > 1 && data.outer_pitch != out.outer_pitch)) {
    return {.status = GraphStatus::ShapeMismatch};
  }
  if (data.base == out.base) return scatter_rows(out, updates, indices, rule);
  const bool marks = rule.on_bad != BadIndex::kFail && out.outer == 1 && out.rows <= kMarkedRows &&
                     lie_apart(out, data) && lie_apart(out, updates) && can_move(out, updates, indices, rule);
  if (!marks) {
    const size_t slab = out.rows * out.row_bytes;
    for (size_t s = 0; s < out.outer && slab != 0; ++s) std::memmove(out.row(s, 0), data.row(s, 0), slab);
    return scatter_rows(out, updates, indices, rule);
  }
  // The updates land first, each target row marked; then the rows that none of them named take the data's. The data's
  // rows that an update replaces are neither read nor written.
  RowMove result;
  std::array<uint64_t, kMarkedRows / 64> marked;
  const size_t words = (out.rows + 63) / 64;
  std::fill_n(marked.begin(), words, 0);
  PendingRun run(out, updates, 0);
  visit_rows(indices, rule, updates.rows, out.rows, [&](size_t position, ptrdiff_t row) {
    if (row < 0) {
      result.note_bad(position);
    } else {
      marked[static_cast<size_t>(row) / 64] |= uint64_t{1} << (row % 64);
      run.add(row, position);
    }
    return true;
  });
  run.flush();
  // Runs of unmarked rows: find the next clear bit, then the next set one.
  for (size_t row = 0; row < out.rows;) {
    size_t word = row / 64;
    uint64_t clear = ~marked[word] & (~uint64_t{0} << (row % 64));
    while (clear == 0 && ++word < words) clear = ~marked[word];
    if (clear == 0) break;
    const size_t start = word * 64 + static_cast<size_t>(std::countr_zero(clear));
    if (start >= out.rows) break;
    uint64_t set = marked[word] & (~uint64_t{0} << (start % 64));
    while (set == 0 && ++word < words) set = marked[word];
    const size_t end = set == 0 ? out.rows : std::min(out.rows, word * 64 + static_cast<size_t>(std::countr_zero(set)));
    std::memcpy(out.row(0, start), data.row(0, start), (end - start) * out.row_bytes);
    row = end;
  }
  return result;
}

}  // namespace kivra
