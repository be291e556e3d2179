/*
 * Turns sizes, flags and quantizations into the exact words and bytes that ops read as their
 * control records. Parameter structs first derive strides, scales or codes, then append them in a
 * fixed order to a RecordWords, whose byte form becomes a flat tensor; the 16-bit resize tables
 * and the NMS and ROI records build their bytes directly. Position is the only meaning a word has,
 * so an append that is moved, added or dropped shifts what follows it. Preconditions go through
 * one helper that throws std::invalid_argument. The run-encoded and summed streams are built in
 * two layers: a from_sources pass picks the codes, and small chained appenders check and encode
 * them.
 */
#include "testing/records/host_records.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vrek::testing {
namespace {

// Copies the value's object representation, so the byte order is the host's: little-endian records
// come from a little-endian host. T has to be trivially copyable for the bit_cast.
template <typename T>
void append(std::vector<uint8_t>& bytes, T value) {
  const auto raw = std::bit_cast<std::array<uint8_t, sizeof(T)>>(value);
  bytes.insert(bytes.end(), raw.begin(), raw.end());
}

// Multiplies the dims in [begin, end). An empty range gives 1, which is what lets a gather on the
// last axis have a chunk of one element, and at() throws for an index past the rank.
uint32_t product(const Dims& dims, size_t begin, size_t end) {
  uint32_t result = 1;
  for (size_t i = begin; i < end; ++i) result *= dims.at(i);
  return result;
}

// Adds no padding between records, so each record's bytes() must already have the full size of a
// table entry.
template <typename Record>
std::vector<uint8_t> back_to_back(std::span<const Record> records) {
  std::vector<uint8_t> bytes;
  for (const Record& record : records) {
    const std::vector<uint8_t> one = record.bytes();
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

void require(bool condition, const char* what) {
  if (!condition) throw std::invalid_argument(what);
}

}  // namespace

RecordWords& RecordWords::word(uint32_t value) {
  words_.push_back(value);
  return *this;
}

// The values must not view this object's own words: inserting a vector's own range into itself is
// undefined.
RecordWords& RecordWords::words(std::span<const uint32_t> values) {
  words_.insert(words_.end(), values.begin(), values.end());
  return *this;
}

RecordWords& RecordWords::word64(int64_t value) {
  // Going through unsigned keeps the two's complement bits, so -1 becomes two words of 0xFFFFFFFF,
  // and 1.5 in 32.32 becomes 0x80000000 followed by 1.
  const auto bits = static_cast<uint64_t>(value);
  return word(static_cast<uint32_t>(bits)).word(static_cast<uint32_t>(bits >> 32));
}

RecordWords& RecordWords::real(float value) { return word(std::bit_cast<uint32_t>(value)); }

std::vector<uint8_t> RecordWords::bytes() const {
  std::vector<uint8_t> bytes;
  for (const uint32_t value : words_) append(bytes, value);
  return bytes;
}

HostTensor RecordWords::tensor(const char* type) const {
  const std::vector<uint8_t> stored = bytes();
  return HostTensor::from_storage({type, {1, 1, 1, static_cast<uint32_t>(words_.size())}}, stored);
}

// For data of 2 × 3 × 4 × 5 with axis 1 and 4-byte elements, the chunk is 4 × 5 × 4 = 80 bytes,
// the stride from one outer block to the next is 3 × 80 = 240, and the outer count is 2.
RecordWords GatherParams::record() const {
  require(axis < data.size(), "the axis is not one of the data's");
  const uint32_t chunk = product(data, axis + 1, data.size()) * element_bytes;
  const uint32_t stride = data[axis] * chunk;
  // An explicit flag wins. Otherwise the path follows from the sizes: the chunk is one element
  // exactly when the dims after the axis multiply to 1.
  const bool one_element = single_element.value_or(chunk == element_bytes);
  return RecordWords()
      .word(index_count)
      .word(chunk)
      .word(product(data, 0, axis))
      .word(stride)
      .word(0)
      .word(vector_copy)
      .word(one_element);
}

// Both ranks come to sixteen words: rank 4 has 4 + 1 + 3 + 4 + 4, and rank 5, with one more row
// count, leaves out word4. An output of 1 × 8 × 16 × 32 in 2-byte elements, indexed by one-element
// tuples at dimension 1, has slices of 16 × 32 × 2 = 1024 bytes and slice rank 2.
RecordWords ScatterNdParams::record() const {
  const size_t rank = output.size();
  require(rank == 4 || rank == 5, "a scatter's output has rank 4 or 5");
  require(first_indexed + tuple_length <= rank, "the tuples address dimensions past the last");
  require(row_counts.size() == rank - 1, "a scatter has rank - 1 row counts");
  const size_t slice_rank = rank - first_indexed - tuple_length;
  RecordWords words;
  words.word(first_indexed)
      .word(tuple_length)
      .word(product(output, first_indexed + tuple_length, rank) * element_bytes)
      .word(slice_rank);
  if (rank == 4) words.word(word4);
  words.words(row_counts);
  words.words(std::vector<uint32_t>(4, 0));
  for (size_t d = 0; d < 4; ++d) {
    // Missing starts become 0, and a negative one is stored as its two's complement bits. Rank 5
    // ignores window_start but still writes the four words, to keep the length.
    words.word(rank == 4 && d < window_start.size() ? static_cast<uint32_t>(window_start[d]) : 0);
  }
  return words;
}

// Worked example: input 2 × 3 × 4, perm {1, 0, 2}, 4-byte elements. The input strides are 48, 16,
// 4 and the output 3 × 2 × 4 has strides 32, 16, 4. Axis 2 stays innermost, so row 1 copies 16
// bytes, row 2 is {2, 48, 16}, row 3 is {3, 16, 32}, and the output dims are padded to 1 × 3 × 2 ×
// 4.
TransposeRecord TransposeRecord::strided(const Dims& input, const std::vector<size_t>& perm, uint32_t element_bytes) {
  const size_t rank = input.size();
  require(rank == perm.size() && rank >= 1 && rank <= 4, "a permutation of one to four axes");
  std::vector<int32_t> input_strides(rank);
  std::vector<int32_t> output_strides(rank);
  Dims output(rank);
  std::vector<bool> named(rank, false);
  for (size_t k = 0; k < rank; ++k) {
    // The range test comes first, since it guards the index into `named`. With the sizes equal, no
    // repeats also means no axis is left out.
    require(perm[k] < rank && !named[perm[k]], "a permutation names each axis once");
    named[perm[k]] = true;
    output[k] = input[perm[k]];
  }
  // Walks from the innermost axis outwards, and each stride is taken before its own dim is
  // multiplied in, so the last axis has a stride of one element.
  for (size_t k = rank, in = element_bytes, out = element_bytes; k-- > 0;) {
    input_strides[k] = static_cast<int32_t>(in);
    output_strides[k] = static_cast<int32_t>(out);
    in *= input[k];
    out *= output[k];
  }
  // The innermost output axes that are also the innermost input axes, in order, are one run of bytes.
  size_t merged = rank;
  while (merged > 0 && perm[merged - 1] == merged - 1) --merged;

  TransposeRecord record;
  record.strategy = 2;
  // The merged axes are the same in input and output, so the input's dims give the run's length.
  // With nothing merged the product is 1 and the run is a single element.
  record.row[0] = {element_bytes * product(input, merged, rank), 0, 0};
  record.rows = 1;
  // The remaining output axes go in from the innermost outwards. The input stride is looked up
  // through perm, because output axis k steps along input axis perm[k]. Rank 4 with nothing merged
  // fills exactly the five rows.
  for (size_t k = merged; k-- > 0;) {
    record.row[record.rows++] = {output[k], input_strides[perm[k]], output_strides[k]};
  }
  // At least three rows are declared. The ones not filled keep their default count of 1 and
  // strides of 0, so they repeat nothing: an identity permutation is one run inside two
  // single-pass loops.
  record.rows = std::max<uint32_t>(record.rows, 3);
  // Leading ones bring the dims to the four that record() demands.
  record.output = Dims(4 - rank, 1);
  record.output.insert(record.output.end(), output.begin(), output.end());
  return record;
}

// The length is held twice, in copy_bytes and as the count of row 1. A change to one has to reach
// the other.
TransposeRecord TransposeRecord::copy(uint32_t bytes, const Dims& output) {
  TransposeRecord record;
  record.strategy = 1;
  record.rows = 1;
  record.copy_bytes = bytes;
  record.row[0] = {bytes, 0, 0};
  record.output = output;
  return record;
}

// Row 2 walks down an input column while writing consecutive output elements, and row 3 moves on
// to the next column. For 2 × 3 elements of 4 bytes, row 2 is {2, 12, 4}, row 3 is {3, 4, 8}, and
// each batch lies 24 bytes on in both tensors.
TransposeRecord TransposeRecord::matrix(uint32_t rows, uint32_t columns, uint32_t element_bytes, uint32_t batches,
                                        const Dims& output) {
  require(std::has_single_bit(element_bytes) && element_bytes <= 16, "elements of 1, 2, 4, 8 or 16 bytes");
  const auto row_bytes = static_cast<int32_t>(columns * element_bytes);
  const auto column_bytes = static_cast<int32_t>(rows * element_bytes);
  TransposeRecord record;
  record.strategy = 4;
  record.rows = 4;
  record.row[0] = {element_bytes, 0, 0};
  record.row[1] = {rows, row_bytes, static_cast<int32_t>(element_bytes)};
  record.row[2] = {columns, static_cast<int32_t>(element_bytes), column_bytes};
  record.row[3] = {batches, row_bytes * static_cast<int32_t>(rows), row_bytes * static_cast<int32_t>(rows)};
  record.output = output;
  return record;
}

// The plane count sits in row 3 with the plane size as its output stride; row 2 keeps its
// defaults. interleave() mirrors this with the planes in row 2 and the plane size as an input
// stride, so the two layouts cannot be swapped by changing the strategy alone.
TransposeRecord TransposeRecord::deinterleave(uint32_t planes, uint32_t element_bytes, uint32_t plane_bytes,
                                              uint32_t outer, const Dims& output) {
  require(planes >= 2 && planes <= 4, "two to four planes");
  TransposeRecord record;
  record.strategy = 5;
  record.rows = 3;
  record.outer.count = outer;
  record.row[0].count = element_bytes;
  record.row[2] = {planes, 0, static_cast<int32_t>(plane_bytes)};
  record.output = output;
  return record;
}

TransposeRecord TransposeRecord::interleave(uint32_t planes, uint32_t element_bytes, uint32_t plane_bytes,
                                            uint32_t outer, const Dims& output) {
  require(planes >= 2 && planes <= 4, "two to four planes");
  TransposeRecord record;
  record.strategy = 6;
  record.rows = 3;
  record.outer.count = outer;
  record.row[0].count = element_bytes;
  record.row[1] = {planes, static_cast<int32_t>(plane_bytes), 0};
  record.output = output;
  return record;
}

// The order differs from the struct's: the outer count comes before copy_bytes and the outer
// strides after it. All five rows are written whatever `rows` says, which gives 6 + 15 + 4 = 25
// words.
RecordWords TransposeRecord::record() const {
  require(output.size() == 4, "the record holds four output dims");
  RecordWords words;
  words.word(strategy).word(rows).word(outer.count).word(copy_bytes);
  words.word(static_cast<uint32_t>(outer.input_stride)).word(static_cast<uint32_t>(outer.output_stride));
  for (const Loop& loop : row) {
    words.word(loop.count)
        .word(static_cast<uint32_t>(loop.input_stride))
        .word(static_cast<uint32_t>(loop.output_stride));
  }
  return words.words(output);
}

// Input steps per output step in 32.32, rounded down. From 4 to 8 it is 0x80000000, or 0.5; with
// aligned corners it is 3 / 7. A single output falls back to the plain size ratio, as output_size
// - 1 would divide by zero.
int64_t ResizeAxisRecord::scale() const {
  const bool corners = align_corners && output_size > 1;
  const uint64_t from = corners ? input_size - 1 : input_size;
  const uint64_t to = corners ? output_size - 1 : output_size;
  return static_cast<int64_t>((from << 32) / to);
}

// With half pixels this is (index + 0.5) × scale - 0.5. From 4 to 8, output 0 lies at 0.25 - 0.5 =
// -0.25, so callers have to cope with negative positions.
int64_t ResizeAxisRecord::position(uint32_t index) const {
  const int64_t centre = half_pixel ? scale() / 2 - (int64_t{1} << 31) : 0;
  return centre + int64_t{index} * scale();
}

int64_t ResizeAxisRecord::offset() const { return position(first) - (int64_t{window_first} << 32); }

uint32_t ResizeAxisRecord::columns_needed() const {
  const uint32_t outputs = count.value_or(output_size - first);
  const int64_t last = offset() + int64_t{outputs > 0 ? outputs - 1 : 0} * scale();
  const int64_t needed = std::max<int64_t>(last >> 32, 0) + 2;
  return static_cast<uint32_t>(std::min<int64_t>(needed, input_size - window_first));
}

RecordWords ResizeAxisRecord::record() const {
  RecordWords words;
  words.word(0).word(count.value_or(output_size - first)).word64(scale()).word64(offset()).word(columns_needed());
  if (table_words) words.word(window_first).word(first).word(input_size - 1);
  return words;
}

namespace {

// The source index and the 15-bit weight of the next one, at a position.
// A column at or past the last one has nothing to its right, and its right sample gets the weight 0.
std::pair<uint16_t, uint16_t> sample(int64_t position, uint32_t size, bool column = false) {
  if (position < 0) return {0, 0};
  if (column && (position >> 32) >= int64_t{size} - 1) return {static_cast<uint16_t>(size - 1), 0};
  const int64_t index = std::min<int64_t>(position >> 32, size - 1);
  // Keeps the top 15 bits of the fraction, so a half gives 16384 and the largest weight is 32767.
  // For rows the index is clamped to the last one but the fraction is kept.
  return {static_cast<uint16_t>(index), static_cast<uint16_t>((position & 0xFFFFFFFF) >> 17)};
}

// Both rows take the longer list's length, rounded up to whole 32-bit words, and the zero fill
// covers the rest. Three entries each make 2 words a row, so the sources start at byte 8 of 16.
HostTensor table(const std::vector<uint16_t>& weights, const std::vector<uint16_t>& sources) {
  const size_t words = (std::max(weights.size(), sources.size()) + 1) / 2;
  std::vector<uint8_t> bytes(8 * words, 0);
  std::memcpy(bytes.data(), weights.data(), 2 * weights.size());
  std::memcpy(bytes.data() + 4 * words, sources.data(), 2 * sources.size());
  return HostTensor::from_storage({"fi", {1, 1, 2, static_cast<uint32_t>(words)}}, bytes);
}

}  // namespace

HostTensor BilinearTables::rows(const ResizeAxisRecord& height) {
  std::vector<uint16_t> weights, sources;
  for (uint32_t r = 0; r < height.output_size; ++r) {
    const auto [row, weight] = sample(height.position(r), height.input_size);
    sources.push_back(row);
    weights.push_back(weight);
  }
  return table(weights, sources);
}

// Uses the whole axis, from output 0 to output_size, and ignores the slice and window fields.
HostTensor BilinearTables::columns(const ResizeAxisRecord& width, uint32_t depth) {
  require(depth == 4 || depth % 2 == 0, "pixels of 4 bytes, or an even depth");
  std::vector<uint16_t> weights, sources;
  for (uint32_t x = 0; x < width.output_size; ++x) {
    const auto [column, weight] = sample(width.position(x), width.input_size, true);
    if (depth == 4) {
      weights.push_back(weight);
      sources.push_back(column);
      continue;
    }
    // At the last column the right sample repeats the left one, so its offset stays inside the
    // row; its weight is 0 there anyway.
    const uint32_t right = std::min(column + 1u, width.input_size - 1);
    weights.insert(weights.end(), depth, weight);
    // Left and right offsets alternate, one pair for each 16-bit unit. Column 3 at depth 6 gives
    // 18, 24, 20, 26, 22, 28. That is as many entries as the pixel has weights.
    for (uint32_t c = 0; c < depth; c += 2) {
      sources.push_back(static_cast<uint16_t>(column * depth + c));
      sources.push_back(static_cast<uint16_t>(right * depth + c));
    }
  }
  return table(weights, sources);
}

HostTensor resize_weights(const std::vector<std::vector<double>>& weights) {
  const size_t taps = weights.empty() ? 0 : weights.front().size();
  RecordWords words;
  for (const std::vector<double>& output : weights) {
    require(output.size() == taps, "every output has as many taps");
    for (const double weight : output) {
      // A weight of 1 would be 2^32, one more than a word holds, so it is stored as 4294967295;
      // 0.5 is 0x80000000 and a negative weight becomes 0. The clamp has to come before the cast,
      // which is undefined outside the range.
      words.word(static_cast<uint32_t>(std::clamp(std::nearbyint(std::ldexp(weight, 32)), 0.0, 4294967295.0)));
    }
  }
  return HostTensor::from_storage({"fi", {1, 1, static_cast<uint32_t>(weights.size()), static_cast<uint32_t>(taps)}},
                                  words.bytes());
}

// Each value fills a vector of 32 lanes, so the order of `rows` is the order of the vectors. The
// reciprocals go height first, unlike the spans and the scales.
RecordWords Float16GridTable::record() const {
  const auto span = [&](uint32_t size) { return align_corners ? float(size) - 1 : float(size); };
  const float rows[] = {span(width), span(height),    1 / span(height), 1 / span(width), align_corners ? 0 : -0.5f, 0,
                        0,           span(width) / 2, span(height) / 2};
  RecordWords words;
  for (const float value : rows) {
    for (int i = 0; i < 32; ++i) words.real(value);
  }
  return words;
}

// Example for one axis: 16-bit codes, 4 pixels, corners not aligned, step 1 / 32768, offset 32768.
// The slope is 65536 × 2 / 32768 = 4, so the scale is 131072 and the offset 1.5 × 65536 = 98304.
// Code 49152 is r = 0.5 and gives 131072 × 16384 / 32768 + 98304 = 163840, which is pixel 2.5.
RecordWords GridSampleTable::record() const {
  require(grid_bits == 16 || grid_bits == 8, "a grid of 16-bit or 8-bit codes");
  const bool reflect = padding == Padding::kReflection;
  const double low = align_corners ? 0 : -0.5;
  const auto span = [&](uint32_t size) { return align_corners ? size - 1.0 : double(size); };
  // Scale and offset of one axis: X = scale × (code − centre) [/ 32768, rounded] + offset.
  const auto axis = [&](uint32_t size) {
    const double half_range = (align_corners ? size - 1.0 : double(size)) / 2;  // Pixels per unit of r.
    const double unit = reflect ? span(size) : 1;
    // Reflection over a single pixel with aligned corners has a span of 0. Every code then maps to
    // position 0, and the division below is avoided.
    if (unit == 0) return std::pair<int32_t, int32_t>(0, 0);
    const double slope = 65536 * half_range * grid.step / unit;  // Per code.
    // The position of r = 0. In reflection the low bound is subtracted first and the result
    // divided by the span, so positions count spans from 0.
    const double centre_position = 65536 * ((size - 1.0) / 2 - (reflect ? low : 0)) / unit;
    const double centre = grid_bits == 16 ? 32768 : 128;
    const bool shifted = grid_bits == 16 || reflect;
    // A grid step so large that its positions leave the words has no table: the host refuses it.
    const auto word_of = [](double value) {
      const double rounded = std::nearbyint(value);
      // Checked before the cast, which is undefined for a value outside int32. A NaN fails both
      // comparisons and is refused too.
      require(rounded >= -2147483648.0 && rounded <= 2147483647.0, "a grid step whose positions the words hold");
      return static_cast<int32_t>(rounded);
    };
    // A shifted scale carries 15 more fraction bits, which keeps small slopes from rounding away;
    // 8-bit codes without reflection use the slope per code as it is.
    return std::pair(word_of(shifted ? slope * 32768 : slope),
                     word_of(slope * (centre - grid.offset) + centre_position));
  };
  const auto [x_scale, x_offset] = axis(width);
  const auto [y_scale, y_offset] = axis(height);
  const auto fixed = [](double pixels) { return static_cast<uint32_t>(static_cast<int32_t>(pixels * 65536)); };

  RecordWords words;
  words.word(x_scale).word(x_offset).word(y_scale).word(y_offset).words(std::vector<uint32_t>(4, 0));
  words.word(0).word(0).word(0).word(fixed(low));  // The origins, a word that is not read, the low bound.
  words.word(static_cast<uint32_t>(span(width) * 8)).word(static_cast<uint32_t>(span(height) * 8)).word(0);
  return words.word(fixed(low + span(width))).word(fixed(low + span(height)));
}

RecordWords GridSampleLanes::record() const {
  require(depth >= 1 && depth <= 64, "a depth of 1 to 64");
  constexpr uint32_t kLanes = 64;
  // Only whole points get lanes. Depth 3 uses 21 × 3 = 63 lanes: lane 4 is element 1 of point 1,
  // and lane 63 holds 0 in both tables.
  const uint32_t used = kLanes / depth * depth;
  const auto point = [&](uint32_t lane) { return lane < used ? lane / depth : 0; };
  const auto element = [&](uint32_t lane) { return lane < used ? lane % depth : 0; };
  RecordWords words;
  for (uint32_t lane = 0; lane < kLanes; ++lane) words.word(point(lane));
  for (uint32_t lane = 0; lane < kLanes; lane += 2) words.word(point(lane) | point(lane + 1) << 16);
  for (uint32_t lane = 0; lane < kLanes; ++lane) words.word(element(lane));
  return words;
}

std::vector<HostTensor> DestinationWindow::shapes() const {
  require(window.size() == 4 && full.size() == 4 && origin.size() == 4, "four dims each");
  for (size_t d = 0; d < 4; ++d) require(origin[d] + window[d] <= full[d], "the window lies in the destination");
  return {HostTensor::shape(window), HostTensor::shape(full), HostTensor::shape(origin),
          HostTensor::shape({1, 1, persistent ? 1u : 0u, index})};
}

HostTensor decimation_strides(uint32_t rows, uint32_t columns) {
  require(rows >= 1 && columns >= 1, "strides of one at least");
  return HostTensor::shape({1, rows, columns, 1});
}

// Greedy: takes the longest code that starts at row i, then goes on after it. The stride comes
// from the first two sources; it is 0 when the next row is kept or missing, or repeats the same
// update, and such a row goes out alone.
RunEncodedRows RunEncodedRows::from_sources(const std::vector<std::optional<uint32_t>>& sources) {
  RunEncodedRows stream;
  for (size_t i = 0; i < sources.size();) {
    size_t end = i + 1;
    if (!sources[i]) {
      while (end < sources.size() && !sources[end]) ++end;
      stream.keep(static_cast<uint32_t>(end - i));
      i = end;
      continue;
    }
    const int64_t first = *sources[i];
    const int64_t step = i + 1 < sources.size() && sources[i + 1] ? int64_t{*sources[i + 1]} - first : 0;
    const bool steady = step == 1 || (step != 0 && step > -4194304 && step <= 4194304);
    // The longest run that run() and strided() accept. A longer one is split, and the rest starts
    // a new code.
    const size_t most = step == 1 ? 1048576 : 257;
    while (steady && end < sources.size() && end - i < most && sources[end] &&
           int64_t{*sources[end]} - first == step * static_cast<int64_t>(end - i)) {
      ++end;
    }
    const auto length = static_cast<uint32_t>(end - i);
    if (step == 1 && length >= 2) {
      stream.run(static_cast<uint32_t>(first), length);
    } else if (length >= 3) {
      stream.strided(static_cast<uint32_t>(first), length, static_cast<int32_t>(step));
    } else {
      // A pair with a stride other than 1 is too short for strided(), so only its first row goes
      // out and the second may open a better run. Sources 5, 9, 10, 11 become row 5 and then a run
      // of 3 from 9.
      end = i + 1;
      stream.row(static_cast<uint32_t>(first));
    }
    i = end;
  }
  return stream;
}

// The top bit must stay clear, because it marks the words of the other codes.
RunEncodedRows& RunEncodedRows::row(uint32_t update) {
  require(update <= 0x7FFFFFFF, "an update row below 2^31");
  words_.word(update);
  return *this;
}

RunEncodedRows& RunEncodedRows::keep(uint32_t count) {
  require(count >= 1, "a run of kept rows has one at least");
  if (count > 255) return long_keep(count);
  // Counts 1 to 255 become 0xFFFFFFFF down to 0xFFFFFF01. The next value, 0xFFFFFF00, is the
  // marker of the long form, which is why the short one ends at 255.
  words_.word(static_cast<uint32_t>(-static_cast<int32_t>(count)));
  return *this;
}

RunEncodedRows& RunEncodedRows::long_keep(uint32_t count) {
  words_.word(0xFFFFFF00).word(count);
  return *this;
}

RunEncodedRows& RunEncodedRows::run(uint32_t first, uint32_t count) {
  require(count >= 2 && count <= 1048576, "a run of 2 to 1,048,576 rows");
  // A low byte of 0xFF with count - 1 inverted above it: two rows give 0xFFFFFEFF. A count of 1
  // would give 0xFFFFFFFF, the code for one kept row, so runs start at 2.
  words_.word(~((count - 1) << 8)).word(first);
  return *this;
}

RunEncodedRows& RunEncodedRows::strided(uint32_t first, uint32_t count, int32_t step) {
  require(count >= 3 && count <= 257, "a strided run of 3 to 257 rows");
  require(step != 0 && step > -4194304 && step <= 4194304, "a stride of -4,194,303 to 4,194,304 rows, not 0");
  // The stride goes into 23 bits, negative ones with 2^23 added, so -1 is 0x7FFFFF. Inverting then
  // leaves the top bit set. Three rows with stride 2 give ~0x201 = 0xFFFFFDFE; the low byte is
  // never 0xFF, since count - 2 is at least 1, which tells the code from a plain run.
  const uint32_t field = step > 0 ? static_cast<uint32_t>(step) : static_cast<uint32_t>(step + 8388608);
  words_.word(~(field << 8 | (count - 2))).word(first);
  return *this;
}

SummedRows SummedRows::from_sources(const std::vector<std::vector<uint32_t>>& sources) {
  SummedRows lists;
  for (size_t i = 0; i < sources.size();) {
    size_t end = i;
    while (end < sources.size() && sources[end].empty()) ++end;
    if (end > i) {
      lists.keep(static_cast<uint32_t>(end - i));
      i = end;
    } else {
      lists.sum(sources[i++]);
    }
  }
  return lists;
}

SummedRows& SummedRows::keep(uint32_t count) {
  require(count >= 1 && count <= 0x80000000u, "a run of kept rows has one at least");
  // Negated in 64 bits, so that the largest count, 2^31, still works: it becomes 0x80000000.
  counts_.word(static_cast<uint32_t>(-static_cast<int64_t>(count)));
  return *this;
}

// An empty list writes a count of 0, which differs from keep(1). from_sources() turns empty lists
// into keep() and so never produces it.
SummedRows& SummedRows::sum(const std::vector<uint32_t>& updates) {
  counts_.word(static_cast<uint32_t>(updates.size()));
  updates_.words(updates);
  return *this;
}

std::vector<uint8_t> NmsCandidate::bytes() const {
  std::vector<uint8_t> bytes;
  append(bytes, box);
  append(bytes, position);
  append(bytes, class_index);
  switch (kind) {
    case Score::kU8:
      append(bytes, static_cast<uint8_t>(score));
      break;
    case Score::kU16:
    case Score::kHalf:
      // A half arrives as the integer value of its bits, so it takes the same cast as a 16-bit
      // code; no conversion to half precision happens here.
      append(bytes, static_cast<uint16_t>(score));
      break;
    case Score::kFloat:
      append(bytes, static_cast<float>(score));
      break;
  }
  // The score starts at byte 12, after three 4-byte fields. Narrow scores are followed by zeros,
  // which makes each record 16 bytes.
  bytes.resize(16, 0);
  return bytes;
}

std::vector<uint8_t> candidate_records(std::span<const NmsCandidate> candidates) { return back_to_back(candidates); }

// Compared as unsigned numbers, keys order by score, then class, then position. Score 200, class
// 3, position 5 gives 0xC800C005. The range check keeps a field from spilling into the one above.
uint32_t nms_sort_key(uint32_t score, uint32_t class_index, uint32_t position) {
  require(score <= 255 && class_index <= 1023 && position <= 16383, "an 8-bit score, 1023 classes, 16383 boxes");
  return score << 24 | class_index << 14 | position;
}

uint32_t nms_compact_word(uint32_t box, uint32_t score, uint32_t score_bits) {
  require(score_bits == 8 || score_bits == 16, "scores of 8 or 16 bits");
  // The width is checked first, which keeps both shifts below 32. With 8-bit scores the box has 24
  // bits: box 5 and score 200 give 0x5C8.
  require(score >> score_bits == 0 && box >> (32 - score_bits) == 0, "the box and the score fit their fields");
  return box << score_bits | score;
}

std::vector<uint8_t> RoiSample::bytes() const {
  std::vector<uint8_t> bytes;
  for (const int32_t field : {low_row, low_column, high_row, high_column}) append(bytes, field);
  for (const float weight : weights) append(bytes, weight);
  return bytes;
}

std::vector<uint8_t> sample_records(std::span<const RoiSample> samples) { return back_to_back(samples); }

}  // namespace vrek::testing
