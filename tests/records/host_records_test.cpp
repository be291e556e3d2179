// Each builder against a record worked out by hand from its layout, so that a builder and an op that read the layout
// the same wrong way cannot agree unnoticed.
#include "testing/records/host_records.h"

#include <gmock/gmock.h>

#include "testing/byte_fixture.h"

namespace vrek::testing {
namespace {

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) { return ByteString().u32(values); }

TEST(HostRecords, GatherParamsCountChunksInBytes) {
  // 2-byte elements of 1 × 5 × 3 × 4, gathered along axis 1: a chunk is 3 × 4 elements, a slice 5 chunks.
  EXPECT_EQ((GatherParams{{1, 5, 3, 4}, 1, 2, 6, true}.record().bytes()), words({6, 24, 1, 120, 0, 1, 0}));
  // Along the last axis a chunk is one element, and every element before it an outer slice.
  EXPECT_EQ((GatherParams{{2, 3, 4, 1}, 3, 4, 9}.record().bytes()), words({9, 4, 24, 4, 0, 0, 1}));
  EXPECT_EQ(GatherParams({{2, 3, 4, 1}, 3, 4, 9}).record().tensor().storage(), words({9, 4, 24, 4, 0, 0, 1}));
}

TEST(HostRecords, ScatterNdParamsHoldTheGeometryAndWindow) {
  // Tuples of 2 address dimensions 1 and 2 of 2 × 6 × 5 × 3, so a slice is the last dimension: 3 × 2 bytes.
  const ScatterNdParams four{{2, 6, 5, 3}, 1, 2, 2, {1, 4, 7}, {0, 2, -1}};
  EXPECT_EQ(four.record().bytes(), words({1, 2, 6, 1, 0, 1, 4, 7, 0, 0, 0, 0, 0, 2, 0xFFFFFFFF, 0}));
  // In 5-D there is no window, and word 4 is the outermost of four row counts.
  const ScatterNdParams five{{2, 3, 4, 5, 6}, 0, 3, 1, {2, 1, 3, 4}};
  EXPECT_EQ(five.record().bytes(), words({0, 3, 30, 2, 2, 1, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(HostRecords, TransposeRecordsNestStridedCopies) {
  // 1 × 2 × 3 × 4 bytes with the middle axes swapped: the depth stays one run of 4 bytes; row 2 walks the output's
  // width (input's height: 12 bytes a step), row 3 its height (input's width: 4 bytes); row 5 is not in use.
  EXPECT_EQ(TransposeRecord::strided({1, 2, 3, 4}, {0, 2, 1, 3}, 1).record().bytes(),
            words({2,      4, 1, 0, 0, 0, /**/ 4, 0, 0, /**/ 2, 12, 4, /**/ 3, 4, 8, /**/ 1, 24, 24, /**/ 1, 0, 0,
                   /**/ 1, 3, 2, 4}));
  // All four axes reversed, in 2-byte elements: out[d][c][b][a] = in[a][b][c][d] for a 1 × 2 × 3 × 4 input.
  EXPECT_EQ(TransposeRecord::strided({1, 2, 3, 4}, {3, 2, 1, 0}, 2).record().bytes(),
            words({2,      5, 1, 0, 0, 0, /**/ 2, 0, 0, /**/ 1, 48, 2, /**/ 2, 24, 2, /**/ 3, 8, 4, /**/ 4, 2, 12,
                   /**/ 4, 3, 2, 1}));
  // Two 3 × 5 matrices of 4-byte elements: input rows 20 bytes apart, output rows (the input's columns) 12.
  EXPECT_EQ(TransposeRecord::matrix(3, 5, 4, 2, {2, 1, 5, 3}).record().bytes(),
            words({4,      4, 1, 0, 0, 0, /**/ 4, 0, 0, /**/ 3, 20, 4, /**/ 5, 4, 12, /**/ 2, 60, 60, /**/ 1, 0, 0,
                   /**/ 2, 1, 5, 3}));
  // Three planes of 64 bytes from runs of 2-byte elements, 10 times, and back: the count and the plane size sit in
  // row 3 (count, output stride) for the one and in row 2 (count, input stride) for the other.
  EXPECT_EQ(TransposeRecord::deinterleave(3, 2, 64, 10, {1, 3, 10, 32}).record().bytes(),
            words({5,      3, 10, 0, 0, 0, /**/ 2, 0, 0, /**/ 1, 0, 0, /**/ 3, 0, 64, /**/ 1, 0, 0, /**/ 1, 0, 0,
                   /**/ 1, 3, 10, 32}));
  EXPECT_EQ(TransposeRecord::interleave(3, 2, 64, 10, {1, 10, 32, 3}).record().bytes(),
            words({6,      3,  10, 0, 0, 0, /**/ 2, 0, 0, /**/ 3, 64, 0, /**/ 1, 0, 0, /**/ 1, 0, 0, /**/ 1, 0, 0,
                   /**/ 1, 10, 32, 3}));
  EXPECT_EQ(TransposeRecord::copy(96, {1, 2, 3, 16}).record().bytes(),
            words({1,      1, 1, 96, 0, 0, /**/ 96, 0, 0, /**/ 1, 0, 0, /**/ 1, 0, 0, /**/ 1, 0, 0, /**/ 1, 0, 0,
                   /**/ 1, 2, 3, 16}));
}

TEST(HostRecords, ResizeAxisRecordsPlaceOutputsIn32Point32) {
  const std::pair<ResizeAxisRecord, std::vector<uint8_t>> cases[] = {
      // Half-pixel centres, 4 to 8: scale 0.5, offset -0.25; the last output at 3.25 needs all 4 columns.
      {{4, 8, false, true}, words({0, 8, 0x80000000, 0, 0xC0000000, 0xFFFFFFFF, 4})},
      // A slice of outputs 2 to 5 of the same: offset 0.75, last position 2.25.
      {{4, 8, false, true, 2, 4}, words({0, 4, 0x80000000, 0, 0xC0000000, 0, 4})},
      // Aligned corners, 5 to 3: scale (5 - 1) / (3 - 1).
      {{5, 3, true}, words({0, 3, 0, 2, 0, 0, 5})},
      // 3 to 7, rounded down: 3 × 2^32 / 7 = 1840700269.7; the last output at 2.57 needs column 3, of which there
      // are 3.
      {{3, 7}, words({0, 7, 0x6DB6DB6D, 0, 0, 0, 3})},
      // The first two of 8 outputs from 4 need columns 0 and 1 and the next, when the positions start at 0.
      {{4, 8, false, false, 0, 2}, words({0, 2, 0x80000000, 0, 0, 0, 2})},
  };
  for (const auto& [record, expected] : cases) {
    EXPECT_EQ(record.record().bytes(), expected) << record.input_size << " to " << record.output_size;
  }
  // Outputs 2 and 3 of 8 to 4 with half-pixel centres, on a window of the image from row 3: scale 2, the slice starts
  // at 0.5 + 2 × 2 = 4.5 in the image, 1.5 in the window, whose 5 rows it needs; then the window's first row, the
  // slice's first row and the image's last.
  const ResizeAxisRecord window{8, 4, false, true, 2, 2, 3, true};
  EXPECT_EQ(window.record().bytes(), words({0, 2, 0, 2, 0x80000000, 1, 5, 3, 2, 7}));
}

TEST(HostRecords, BilinearTablesHoldSourcesAndWeights) {
  const auto entries = [](std::initializer_list<uint16_t> weights, std::initializer_list<uint16_t> sources) {
    return ByteString().u16(weights).u16(sources);
  };
  // 3 to 6 rows with half-pixel centres: positions -0.25, 0.25, 0.75, 1.25, 1.75 and 2.25; the first reads row 0
  // with weight 0, the last stays on row 2. Weights are 15-bit fractions.
  const HostTensor rows = BilinearTables::rows({3, 6, false, true});
  EXPECT_EQ(rows.spec().dims, (Dims{1, 1, 2, 3}));
  EXPECT_EQ(rows.storage(), entries({0, 8192, 24576, 8192, 24576, 8192}, {0, 0, 0, 1, 1, 2}));

  // 2 to 3 columns with aligned corners: positions 0, 0.5 and 1. Pixels of 4 bytes take one entry each, padded to
  // whole words; 2-byte pixels a weight per byte and the byte offsets of both samples of each unit, the right one
  // staying on the last column.
  const ResizeAxisRecord width{2, 3, true};
  EXPECT_EQ(BilinearTables::columns(width, 4).storage(), entries({0, 16384, 0, 0}, {0, 0, 1, 0}));
  EXPECT_EQ(BilinearTables::columns(width, 2).storage(), entries({0, 0, 16384, 16384, 0, 0}, {0, 2, 0, 2, 2, 2}));
}

TEST(HostRecords, ResizeWeightsAreFractionsOfTwoToThe32) {
  const HostTensor weights = resize_weights({{0.5, 0.25}, {1.0, 0}});
  EXPECT_EQ(weights.spec().dims, (Dims{1, 1, 2, 2}));
  EXPECT_EQ(weights.storage(), words({0x80000000, 0x40000000, 0xFFFFFFFF, 0}));
}

TEST(HostRecords, GridSampleTablesTurnCodesIntoPixels) {
  using Padding = GridSampleTable::Padding;
  // The words after the four of scale and offset: origins 0, the low bound, spans × 8, the high bounds.
  const auto bounds = [](uint32_t low, uint32_t x_span, uint32_t y_span, uint32_t x_high, uint32_t y_high) {
    return std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, low, x_span, y_span, 0, x_high, y_high};
  };
  const auto table = [](std::vector<uint32_t> head, const std::vector<uint32_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return ByteString().append(head);
  };
  const std::pair<GridSampleTable, std::vector<uint8_t>> cases[] = {
      // 16-bit codes for r = (g - 32768) / 32768 over 4 × 2 pixels: X = 2r + 1.5 and 1r + 0.5 pixels, each scale
      // taken / 32768; the edges are at -0.5 and 3.5 (1.5), the spans 4 and 2 pixels.
      {{{32768, 1.0f / 32768}, 16, 4, 2},
       table({131072, 98304, 65536, 32768}, bounds(0xFFFF8000, 32, 16, 229376, 98304))},
      // 8-bit codes for r = 0.01 (g - 100), corners aligned over 5 × 3: X = 2r + 2 and r + 1 pixels, with the full
      // product: 65536 × 2 × 0.01 = 1310.72 per code and, at g = 128, 2.28 pixels = 167772.16.
      {{{100, 0.01f}, 8, 5, 3, true, Padding::kBorder},
       table({1311, 167772, 655, 83886}, bounds(0, 32, 16, 262144, 131072))},
      // Reflection counts in spans from -0.5: (2r + 1.5 + 0.5) / 4 and (r + 0.5 + 0.5) / 2, so both axes alike.
      {{{32768, 1.0f / 32768}, 16, 4, 2, false, Padding::kReflection},
       table({32768, 32768, 32768, 32768}, bounds(0xFFFF8000, 32, 16, 229376, 98304))},
  };
  for (const auto& [record, expected] : cases) EXPECT_EQ(record.record().bytes(), expected) << record.grid_bits;
}

TEST(HostRecords, Float16GridTablesRepeatEachConstantOverARow) {
  // 5 x 3 pixels with half-pixel centres: spans 5 and 3, low bound -0.5, scales 2.5 and 1.5; 4 x 2 corner-aligned:
  // spans 3 and 1, low bound 0, scales 1.5 and 0.5. Float bits: 5 = 0x40A00000, 1/3 = 0x3EAAAAAB, and so on.
  const auto rows = [](std::initializer_list<uint32_t> row_bits) {
    ByteString bytes;
    for (const uint32_t bits : row_bits) bytes.append(std::vector<uint32_t>(32, bits));
    return std::vector<uint8_t>(bytes);
  };
  EXPECT_EQ((Float16GridTable{5, 3}.record().bytes()),
            rows({0x40A00000, 0x40400000, 0x3EAAAAAB, 0x3E4CCCCD, 0xBF000000, 0, 0, 0x40200000, 0x3FC00000}));
  EXPECT_EQ((Float16GridTable{4, 2, true}.record().bytes()),
            rows({0x40400000, 0x3F800000, 0x3F800000, 0x3EAAAAAB, 0, 0, 0, 0x3FC00000, 0x3F000000}));
}

TEST(HostRecords, GridSampleLanesNameEachLanesPointAndElement) {
  // Depth 24: two points fill lanes 0 to 47, and lanes 48 to 63 hold 0.
  std::vector<uint32_t> expected;
  for (uint32_t lane = 0; lane < 64; ++lane) expected.push_back(lane < 24 ? 0 : lane < 48 ? 1 : 0);
  for (uint32_t lane = 0; lane < 64; lane += 2) expected.push_back(lane < 24 ? 0 : lane < 48 ? 0x10001 : 0);
  for (uint32_t lane = 0; lane < 64; ++lane) expected.push_back(lane < 48 ? lane % 24 : 0);
  EXPECT_EQ(GridSampleLanes{24}.record().bytes(), ByteString().append(expected));
  // Depth 1: every lane a point of its own.
  const std::vector<uint8_t> single = GridSampleLanes{1}.record().bytes();
  EXPECT_EQ(single.size(), 5u * 128);
  EXPECT_EQ(std::vector<uint8_t>(single.begin() + 4 * 63, single.begin() + 4 * 64),
            (std::vector<uint8_t>{63, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(single.begin() + 4 * 64, single.begin() + 4 * 65), (std::vector<uint8_t>{0, 0, 1, 0}));
}

TEST(HostRecords, RunEncodedRowsTakeTheLongestCodes) {
  std::vector<std::optional<uint32_t>> sources = {std::nullopt, std::nullopt, std::nullopt, 5, 6, 7, 9, 2, 4, 6, 8};
  sources.insert(sources.end(), 300, std::nullopt);
  sources.push_back(0);
  // Keep 3; update rows 5 to 7; row 9 alone, since 9, 2, 4 has no one stride; 2 to 8 in steps of 2; keep 300; row 0.
  EXPECT_EQ(RunEncodedRows::from_sources(sources).words().bytes(),
            words({0xFFFFFFFD, 0xFFFFFDFF, 5, 9, 0xFFFFFDFD, 2, 0xFFFFFF00, 300, 0}));

  // A stride of -3 is kept as 2^23 - 3 in bits 8 to 30 of the inverted word; the long keep is there for any count.
  EXPECT_EQ(RunEncodedRows().strided(10, 3, -3).long_keep(1).run(0, 1048576).words().bytes(),
            words({0x800002FE, 10, 0xFFFFFF00, 1, 0xF00000FF, 0}));
}

TEST(HostRecords, SummedRowsCountKeptRunsNegatively) {
  const SummedRows lists = SummedRows::from_sources({{}, {}, {3}, {1, 4}, {}, {0, 0, 2}});
  EXPECT_EQ(lists.counts().bytes(), words({0xFFFFFFFE, 1, 2, 0xFFFFFFFF, 3}));
  EXPECT_EQ(lists.updates().bytes(), words({3, 1, 4, 0, 0, 2}));
  EXPECT_EQ(SummedRows().sum({}).keep(1).counts().bytes(), words({0, 0xFFFFFFFF}));
}

TEST(HostRecords, NmsCandidatesAndRoiSamplesAreFixedBytes) {
  const NmsCandidate candidates[] = {
      {7, 2, 1, NmsCandidate::Score::kU16, 0xBEEF},
      {3, 3, 0, NmsCandidate::Score::kFloat, 0.5},
      {1, 0, 2, NmsCandidate::Score::kU8, 200},
  };
  EXPECT_EQ(candidate_records(candidates),
            ByteString().u32({7, 2, 1, 0xBEEF}).u32({3, 3, 0, 0x3F000000}).u32({1, 0, 2, 200}));

  // Score 0xC8, class 5, position 300; the compact words of box 0x1234 under an 8-bit and a 16-bit score.
  EXPECT_EQ(nms_sort_key(0xC8, 5, 300), 0xC801412Cu);
  EXPECT_EQ(nms_compact_word(0x1234, 0xAB, 8), 0x001234ABu);
  EXPECT_EQ(nms_compact_word(0x1234, 0xABCD, 16), 0x1234ABCDu);

  const RoiSample samples[] = {{1, 2, 2, 3, {0.25f, 0.5f, 0.125f, 0.125f}}, {0, 0, 0, 0, {1, 0, 0, 0}}};
  EXPECT_EQ(sample_records(samples), ByteString()
                                         .u32({1, 2, 2, 3, 0x3E800000, 0x3F000000, 0x3E000000, 0x3E000000})
                                         .u32({0, 0, 0, 0, 0x3F800000, 0, 0, 0}));
}

TEST(HostRecords, ShapesPlaceWindowsAndStrides) {
  const DestinationWindow window{{1, 4, 8, 3}, {2, 16, 8, 3}, {1, 12, 0, 0}, true, 2};
  std::vector<Dims> dims;
  for (const HostTensor& shape : window.shapes()) dims.push_back(shape.spec().dims);
  EXPECT_EQ(dims, (std::vector<Dims>{{1, 4, 8, 3}, {2, 16, 8, 3}, {1, 12, 0, 0}, {1, 1, 1, 2}}));
  EXPECT_EQ(DestinationWindow({{1, 4, 8, 3}, {1, 4, 8, 3}}).shapes()[3].spec().dims, (Dims{1, 1, 0, 0}));
  EXPECT_EQ(decimation_strides(2, 3).spec().type, "s4");
  EXPECT_EQ(decimation_strides(2, 3).spec().dims, (Dims{1, 2, 3, 1}));
}

TEST(HostRecords, RefuseWhatNoLayoutHolds) {
  EXPECT_THROW((DestinationWindow{{1, 4, 8, 3}, {2, 16, 8, 3}, {1, 13, 0, 0}}.shapes()), std::invalid_argument);
  EXPECT_THROW(nms_sort_key(256, 0, 0), std::invalid_argument);
  EXPECT_THROW(nms_compact_word(0x10000, 1, 16), std::invalid_argument);
  EXPECT_THROW((GatherParams{{1, 2}, 2}.record()), std::invalid_argument);
  EXPECT_THROW((ScatterNdParams{{2, 3, 4}, 0, 1, 1, {1, 1}}.record()), std::invalid_argument);
  EXPECT_THROW((ScatterNdParams{{2, 3, 4, 5}, 2, 3, 1, {1, 1, 1}}.record()), std::invalid_argument);
  EXPECT_THROW(TransposeRecord::strided({1, 2}, {0, 0}, 1), std::invalid_argument);
  EXPECT_THROW(TransposeRecord::matrix(2, 2, 3, 1, {1, 1, 2, 2}), std::invalid_argument);
  EXPECT_THROW(TransposeRecord::interleave(5, 1, 8, 1, {1, 1, 1, 40}), std::invalid_argument);
  EXPECT_THROW(RunEncodedRows().run(0, 1), std::invalid_argument);
  EXPECT_THROW(RunEncodedRows().strided(0, 258, 2), std::invalid_argument);
  EXPECT_THROW(RunEncodedRows().strided(0, 3, 0), std::invalid_argument);
  EXPECT_THROW(RunEncodedRows().row(0x80000000), std::invalid_argument);
}

}  // namespace
}  // namespace vrek::testing
