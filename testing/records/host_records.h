// The records that the host prepares for ops, computed from sizes and flags the way the host computes them. They are
// put together field by field, apart from the runtime's own structs, so that one account of a record checks the other;
// tests/records holds a byte fixture worked by hand for each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "testing/writer/host_tensor.h"

namespace vrek::testing {

// Little-endian 32-bit words, handed over as a flat Int32 tensor ("fi", 1 × 1 × 1 × words).
class RecordWords {
 public:
  RecordWords& word(uint32_t value);
  RecordWords& words(std::span<const uint32_t> values);
  RecordWords& word64(int64_t value);  // Low word first.
  RecordWords& real(float value);

  const std::vector<uint32_t>& values() const { return words_; }
  std::vector<uint8_t> bytes() const;
  HostTensor tensor(const char* type = "fi") const;
  operator HostTensor() const { return tensor(); }

 private:
  std::vector<uint32_t> words_;
};

// The seven words of a gather along one axis of `data`: index count, chunk bytes, outer count, stride bytes, a word
// that is not read, and the two path flags.
struct GatherParams {
  Dims data;
  size_t axis = 0;
  uint32_t element_bytes = 1;
  uint32_t index_count = 0;
  bool vector_copy = false;
  // Where unset, whether a chunk is one element.
  std::optional<bool> single_element;

  RecordWords record() const;
};

// The sixteen words of a scatter of slices into an output of rank 4 or 5: the first indexed dimension, the tuple
// length, the slice bytes, the slice rank, the row counts (outermost first) and, in 4-D, the window start of each
// output dimension.
struct ScatterNdParams {
  Dims output;
  size_t first_indexed = 0;
  size_t tuple_length = 1;
  uint32_t element_bytes = 1;
  std::vector<uint32_t> row_counts;   // Three in 4-D, four in 5-D.
  std::vector<int32_t> window_start;  // 4-D only; zeros where empty.
  uint32_t word4 = 0;                 // 4-D: 0 allows the vector scatter of 16-bit VTCM outputs.

  RecordWords record() const;
};

// A transpose control record: a strategy, up to five loops of strided byte copies (row 1 innermost, its count a byte
// length), an outer loop, and the output dims.
class TransposeRecord {
 public:
  struct Loop {
    uint32_t count = 1;
    int32_t input_stride = 0;
    int32_t output_stride = 0;
  };

  // The strided-copy record (strategy 2) of a permutation of a flat tensor: output axis k is input axis perm[k]. Axes
  // that stay innermost and in order merge into row 1.
  static TransposeRecord strided(const Dims& input, const std::vector<size_t>& perm, uint32_t element_bytes);
  // One contiguous copy (strategy 1).
  static TransposeRecord copy(uint32_t bytes, const Dims& output);
  // A blocked transpose of `batches` matrices of rows × columns elements (strategy 4). The unused strides are those
  // of the same nest as a strided copy.
  static TransposeRecord matrix(uint32_t rows, uint32_t columns, uint32_t element_bytes, uint32_t batches,
                                const Dims& output);
  // Runs of `planes` interleaved elements split into planes of `plane_bytes` each (strategy 5), or planes merged into
  // such runs (strategy 6), `outer` times.
  static TransposeRecord deinterleave(uint32_t planes, uint32_t element_bytes, uint32_t plane_bytes, uint32_t outer,
                                      const Dims& output);
  static TransposeRecord interleave(uint32_t planes, uint32_t element_bytes, uint32_t plane_bytes, uint32_t outer,
                                    const Dims& output);

  uint32_t strategy = 2;
  uint32_t rows = 0;
  Loop outer = {1, 0, 0};
  uint32_t copy_bytes = 0;
  Loop row[5] = {};  // row[0] is row 1.
  Dims output = {1, 1, 1, 1};

  RecordWords record() const;  // 25 words.
};

// The record of one resized axis: output size, scale and offset in 32.32 fixed point, the input columns needed. A
// slice of `count` outputs from `first` starts the positions there; an input handed over as a window of the image from
// `window_first` moves them by as much. The height record of the general flat resize also carries the window's first
// row, the slice's first row in the tables and the image's last row.
struct ResizeAxisRecord {
  uint32_t input_size = 1;
  uint32_t output_size = 1;
  bool align_corners = false;
  bool half_pixel = false;
  uint32_t first = 0;
  std::optional<uint32_t> count;  // All outputs from `first` where unset.
  uint32_t window_first = 0;
  bool table_words = false;

  int64_t scale() const;
  // The position of output `index` of the whole axis in the whole image.
  int64_t position(uint32_t index) const;
  int64_t offset() const;  // Of the slice, in the window.
  uint32_t columns_needed() const;
  RecordWords record() const;  // 7 words, or 10 with the table words.
};

// The two tables of the general flat bilinear resize: 16-bit entries, two rows of a flat int32 tensor of 2 rows.
// Each output's position comes from the record's whole axis; a negative one reads index 0 with weight 0.
struct BilinearTables {
  // Row 0 the weights, 0 to 32768; row 1 the source row of each output row.
  static HostTensor rows(const ResizeAxisRecord& height);
  // Pixels of 4 bytes: row 0 a weight and row 1 the left source column of each output pixel. Any other depth: row 0 a
  // weight per output byte, row 1 the byte offsets of the left and the right sample of each 16-bit unit of an output
  // row (an even depth keeps a unit in one pixel).
  static HostTensor columns(const ResizeAxisRecord& width, uint32_t depth);
};

// The weights of an anti-aliased resize: for each output, its taps' weights as fractions in units of 2^-32, in a flat
// int32 tensor of outputs × taps.
HostTensor resize_weights(const std::vector<std::vector<double>>& weights);

// The coordinate table of a grid sample: how a grid code becomes a pixel position in 16.16, in each axis, and the
// reflection bounds. A grid value r = step × (code − offset) from −1 to 1 spans the centres of the first and last
// pixels with aligned corners, else their outer edges. In reflection mode the position is counted in spans of the
// reflection (N − 1 pixels from 0 with aligned corners, else N from −0.5) from an origin at 0.
struct GridSampleTable {
  enum class Padding : uint32_t { kZeros = 0, kBorder = 1, kReflection = 2 };

  Quantization grid;
  uint32_t grid_bits = 16;  // 16 or 8.
  uint32_t width = 1;       // Of the input.
  uint32_t height = 1;
  bool align_corners = false;
  Padding padding = Padding::kZeros;

  // 17 words; those that no sampler reads are 0. Throws std::invalid_argument for a grid step whose scale or offset
  // leaves its word.
  RecordWords record() const;
};

// The coordinate table of a float16 grid sample, for the usual conventions: nine rows of 32 equal floats, the
// reflection spans of x and y, their reciprocals (y first), the reflection's low bound, two rows that no sampler reads,
// and the scales of x and y. Corner alignment puts -1 and +1 on the edge pixels' centres, else on the image's edges.
struct Float16GridTable {
  uint32_t width = 1;  // Of the input.
  uint32_t height = 1;
  bool align_corners = false;

  RecordWords record() const;
};

// The lane controls of a gathering grid sample: for groups of floor(64 / depth) points, which point each of 64
// lanes belongs to and which of its elements it holds. Vectors 0 and 1 give the point of each 32-bit lane (lanes 0 to
// 31, then 32 to 63), vector 2 that of each 16-bit lane, two to a word, low half first; vectors 3 and 4 the element
// index of each 32-bit lane. Lanes past the last whole point hold 0. Five vectors of 32 words.
struct GridSampleLanes {
  uint32_t depth = 1;  // 1 to 64.

  RecordWords record() const;
};

// The shape operands that place a slice in a tensor other than the op's own output: the slice's extent in the
// destination, the destination's dims, the destination coordinates of the slice's first element, and which tensor
// (dimension 2 is 1 for a persistent-state tensor, else a graph output; dimension 3 its index).
struct DestinationWindow {
  Dims window;
  Dims full;
  Dims origin = {0, 0, 0, 0};
  bool persistent = false;
  uint32_t index = 0;

  std::vector<HostTensor> shapes() const;  // Window, full, origin, selector.
};

// The stride shape of a decimation: every `rows`-th row and `columns`-th column.
HostTensor decimation_strides(uint32_t rows, uint32_t columns);

// The stream of an inverse scatter: for each output row in turn, a copy of the data row at the same place or of one
// update row, run-encoded.
class RunEncodedRows {
 public:
  // Each output row's source: an update row, or none to keep the data row. Runs of kept rows, and of update rows with
  // one stride, become single codes, longest first.
  static RunEncodedRows from_sources(const std::vector<std::optional<uint32_t>>& sources);

  RunEncodedRows& row(uint32_t update);
  RunEncodedRows& keep(uint32_t count);                                   // Short form up to 255, long form above.
  RunEncodedRows& long_keep(uint32_t count);                              // The long form at any count.
  RunEncodedRows& run(uint32_t first, uint32_t count);                    // 2 to 1,048,576 rows.
  RunEncodedRows& strided(uint32_t first, uint32_t count, int32_t step);  // 3 to 257 rows.

  const RecordWords& words() const { return words_; }
  operator HostTensor() const { return words_; }

 private:
  RecordWords words_;
};

// The two lists of an inverse scatter that adds: one count per step of the output walk (negative for a run of kept
// rows, else the number of update rows summed into one output row) and the update rows, in order.
class SummedRows {
 public:
  // Each output row's update rows; an empty list keeps the data row.
  static SummedRows from_sources(const std::vector<std::vector<uint32_t>>& sources);

  SummedRows& keep(uint32_t count);
  SummedRows& sum(const std::vector<uint32_t>& updates);  // Also with none: the data row, requantized.

  const RecordWords& counts() const { return counts_; }
  const RecordWords& updates() const { return updates_; }

 private:
  RecordWords counts_;
  RecordWords updates_;
};

// A candidate of the regular NMS: box, position, class and the score at byte 12, in 16 bytes.
struct NmsCandidate {
  enum class Score { kU8, kU16, kFloat, kHalf };

  int32_t box = 0;
  int32_t position = 0;
  int32_t class_index = 0;
  Score kind = Score::kU8;
  double score = 0;  // A code, or a value; a half is given by its bits.

  std::vector<uint8_t> bytes() const;
};
std::vector<uint8_t> candidate_records(std::span<const NmsCandidate> candidates);

// The 8-bit NMS sort key: score code in bits 31 to 24, class in bits 23 to 14, box or list position in bits 13 to 0.
uint32_t nms_sort_key(uint32_t score, uint32_t class_index, uint32_t position);
// A compact candidate word of a filtered score row: the box above the score, which has 8 or 16 bits.
uint32_t nms_compact_word(uint32_t box, uint32_t score, uint32_t score_bits);

// One bilinear sample of a ROI: the low and high row and column and the four corner weights, in 32 bytes.
struct RoiSample {
  int32_t low_row = 0, low_column = 0, high_row = 0, high_column = 0;
  float weights[4] = {};  // (low, low), (low, high), (high, low), (high, high)

  std::vector<uint8_t> bytes() const;
};
// A table of samples, back to back.
std::vector<uint8_t> sample_records(std::span<const RoiSample> samples);

}  // namespace vrek::testing
