// The rotary position embeddings against the rotation in doubles, on parameter blocks that the host's recipe builds,
// and the packing of their coefficients.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/rope_records.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

HostTensor word(double value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {value}); }
HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

// Cosines and sines of angles that grow with the position and fall with the entry.
struct Tables {
  HostTensor cosines, sines;
};

// Angles of the position (axis 2) and, a little, of the row and the batch.
Tables tables_of(const char* type, const Dims& dims, Quantization quant, size_t position_axis = 2) {
  const auto angle = [&](const Index& i) {
    return (i[position_axis] + 1 + 0.3 * (position_axis == 2 ? i[1] : 0) + 0.2 * i[0]) * std::pow(0.7, i[3]);
  };
  return {HostTensor::from_formula({type, dims, quant}, [&](const Index& i) { return std::cos(angle(i)); }),
          HostTensor::from_formula({type, dims, quant}, [&](const Index& i) { return std::sin(angle(i)); })};
}

// The rotated codes in doubles: pairs (d, d + R/2) or (2i, 2i + 1) of each row, table entry i at `entry(index, i)`.
std::vector<double> rotated(const HostTensor& in, const TensorSpec& out_spec, size_t rotary, bool interleaved,
                            const std::function<std::pair<double, double>(const Index&, size_t)>& table_at) {
  HostTensor out(out_spec);
  const double highest = out_spec.type.back() == 'B' ? 255 : 65535;
  const auto code = [&](double real) {
    return std::clamp(std::nearbyint(real / out_spec.quant.step + out_spec.quant.offset), 0.0, highest);
  };
  Dims rows = in.dims();
  const size_t depth = rows[3], half = rotary / 2;
  rows[3] = 1;
  for_each_index(rows, [&](Index i) {
    for (size_t p = 0; p < half; ++p) {
      Index a = i, b = i;
      a[3] = static_cast<int>(interleaved ? 2 * p : p);
      b[3] = static_cast<int>(interleaved ? 2 * p + 1 : p + half);
      const auto [c, s] = table_at(i, p);
      out.set_code(a, code(in.value(a) * c - in.value(b) * s));
      out.set_code(b, code(in.value(a) * s + in.value(b) * c));
    }
    for (size_t d = 2 * half; d < depth; ++d) {
      i[3] = static_cast<int>(d);
      out.set_code(i, code(in.value(i)));
    }
  });
  return out.codes();
}

double worst_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

const Quantization kIn16{30000, 1.0f / 512}, kTable16{32768, 1.0f / 16384}, kOut16{31000, 1.0f / 512};
const Quantization kIn8{128, 1.0f / 32}, kTable8{128, 1.0f / 64}, kOut8{120, 1.0f / 16};

TEST(FlatRotary, TracksTheRotationOnTheHostsBlocks) {
  struct Case {
    const char* signature;
    const char* type;        // of x and the output
    const char* table_type;  // of the tables
    Dims dims;
    uint32_t rotary;
    uint32_t flags;
    double tolerance;
    bool ids_unread = false;  // the "^010" fixed point takes tables by sequence index
  };
  const Case kCases[] = {
      {"rope@fH*4.fi*4", "fH", "fH", {2, 3, 4, 256}, 256, 0, 1},
      {"rope@FH*2.fH*2.fi*4", "FH", "fH", {1, 2, 3, 200}, 200, 2, 1},    // interleaved: 64 pairs in vectors, 36 after
      {"rope^010@fH*2.FH*2.fi*4", "fH", "FH", {1, 1, 4, 21}, 15, 0, 1},  // odd R: element 14 passes through
      {"rope@fH*4.fi*4", "fH", "fH", {1, 1, 3, 21}, 12, 1, 1},           // 63 elements: in floats, by position ids
      {"rope@fB*4.fi*4", "fB", "fB", {2, 2, 3, 130}, 128, 0, 1},
      {"rope^010@FB*4.fi*4", "FB", "FB", {1, 2, 5, 40}, 40, 2, 1},  // 400 elements: all in the scalar tail
      {"rope@fB*4.fi*4", "fB", "fB", {1, 2, 3, 20}, 20, 1, 1},      // 120 elements: in floats
      {"rope@fH*4.fi*4", "fH", "fH", {2, 1, 4, 16}, 16, 1, 1},      // by position ids, every batch from table 0
      {"rope^010@fH*4.fi*4", "fH", "fH", {1, 1, 4, 32}, 32, 1, 1, true},
  };
  for (const Case& rows : kCases) {
    SCOPED_TRACE(std::string(rows.signature) + ", depth " + std::to_string(rows.dims[3]));
    const bool narrow = std::string(rows.signature).find('B') != std::string::npos;
    const char* type = rows.type;
    const Quantization qin = narrow ? kIn8 : kIn16, qt = narrow ? kTable8 : kTable16, qout = narrow ? kOut8 : kOut16;
    const auto in = HostTensor::random({type, rows.dims, qin}, 3, -2, 2);
    const Dims table_dims = {rows.dims[0], 1, 8, rows.rotary / 2};
    const Tables tables = tables_of(rows.table_type, table_dims, qt);
    // Position ids reverse the sequence.
    HostTensor positions({"fi", {rows.dims[0], 1, rows.dims[2], 1}});
    for_each_index(positions.dims(), [&](const Index& i) { positions.set_code(i, rows.dims[2] - 1 - i[2]); });
    const bool by_ids = (rows.flags & 1) != 0 && !rows.ids_unread;
    const HostTensor block =
        narrow ? RopeParams8{qin, qt, qt, qout}.record().tensor() : RopeParams16{qin, qt, qt, qout}.record().tensor();
    const TensorSpec out_spec{type, rows.dims, qout};
    const OpRun run = run_op(rows.signature, {out_spec},
                             {in, tables.cosines, tables.sines, positions, word(rows.flags), word(rows.rotary), block});
    ASSERT_EQ(run.status, 0);
    const auto table_at = [&](const Index& i, size_t p) {
      const int row = by_ids ? rows.dims[2] - 1 - i[2] : i[2];
      const Index at = {by_ids ? 0 : i[0], 0, row, static_cast<int>(p)};
      return std::pair{tables.cosines.value(at), tables.sines.value(at)};
    };
    EXPECT_LE(worst_difference(run.output().codes(), rotated(in, out_spec, rows.rotary, rows.flags & 2, table_at)),
              rows.tolerance);
  }
}

TEST(FlatRotary, SmallTensorsRotateInFloats) {
  LogCapture log(VELKOR_LOG_DEBUG);
  const Tables tables = tables_of("fH", {1, 1, 8, 4}, kTable16);
  const HostTensor block = RopeParams16{kIn16, kTable16, kTable16, kOut16}.record().tensor();
  for (const uint32_t length : {63u, 64u}) {
    log.clear();
    const auto in = HostTensor::random({"fH", {1, 1, 1, length}, kIn16}, 1);
    const OpRun run = run_op("rope@fH*4.fi*4", {{"fH", in.dims(), kOut16}},
                             {in, tables.cosines, tables.sines, word(0), word(0), word(8), block});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(log.contains("rope:28:RoPE complete impl execute... dims=1x1x1x63"), length == 63) << log.text();
    EXPECT_EQ(log.contains("rope:410:RoPE UINT16: Using pre-computed quantization parameters"), length == 64);
  }
}

// Codes that are the zero offsets but for a few, by channel.
HostTensor codes_of(const TensorSpec& spec, double zero, std::initializer_list<std::pair<int, double>> others) {
  HostTensor tensor = HostTensor::from_codes(spec, std::vector<double>(spec.dims[3], zero));
  for (const auto& [channel, code] : others) tensor.set_code({0, 0, 0, channel}, code);
  return tensor;
}

// A block's words with one of them changed.
HostTensor with_word(const RecordWords& record, size_t index, uint32_t value) {
  std::vector<uint32_t> words = record.values();
  words.at(index) = value;
  return RecordWords().words(words).tensor();
}

TEST(FlatRotary, TheVectorPartCutsItsProductsAndTheTailRoundsThem) {
  // 16 bits: each term's factor is 2^20, so a deviation of 1 times a cosine deviation of 7168 is 3.5 eighths of an
  // output step: cut to 3 in the vector part (pair 0), rounded to 4 in the tail (pair 64, R = 130), and 4 eighths
  // round up to a whole step. The y post-add is raised by one step, which only the second result of each pair takes.
  {
    const RecordWords block = RopeParams16{kIn16, kTable16, kTable16, kOut16}.record();
    const HostTensor in = codes_of({"fH", {1, 1, 1, 132}, kIn16}, 30000, {{0, 30001}, {64, 30001}});
    const HostTensor cosines = codes_of({"fH", {1, 1, 1, 65}, kTable16}, 32768, {{0, 39936}, {64, 39936}});
    const HostTensor sines = codes_of({"fH", {1, 1, 1, 65}, kTable16}, 32768, {});
    const OpRun run = run_op("rope@fH*4.fi*4", {{"fH", in.dims(), kOut16}},
                             {in, cosines, sines, word(0), word(0), word(130), with_word(block, 15, 8 * 31000 + 8)});
    ASSERT_EQ(run.status, 0);
    std::vector<double> expected(132, 31000);
    expected[64] = 31001;
    for (int d = 65; d < 130; ++d) expected[d] = 31001;
    EXPECT_EQ(run.output().codes(), expected);
  }
  // 8 bits: each term's factor is 8192, so a product of 62 is 15.5 32nds of a step: rounded to 16 in both parts
  // (pairs 0 and 1 by vector, pair 128 in the tail, R = 258), and 16 32nds round up to a whole step. The vector part
  // scales both sine terms by the second factor: the third, which only the tail reads, is 0 here.
  {
    const RecordWords block = RopeParams8{kIn8, kTable8, kTable8, kOut8}.record();
    const HostTensor in = codes_of({"fB", {1, 1, 1, 258}, kIn8}, 128, {{0, 129}, {1, 129}, {128, 129}});
    const HostTensor cosines = codes_of({"fB", {1, 1, 1, 129}, kTable8}, 128, {{0, 190}, {128, 190}});
    const HostTensor sines = codes_of({"fB", {1, 1, 1, 129}, kTable8}, 128, {{1, 190}});
    const OpRun run =
        run_op("rope@fB*4.fi*4", {{"fB", in.dims(), kOut8}},
               {in, cosines, sines, word(0), word(0), word(258), with_word(block, 1, block.values()[1] & 0xFFFF0000)});
    ASSERT_EQ(run.status, 0);
    std::vector<double> expected(258, 120);
    expected[0] = expected[128] = expected[129 + 1] = 121;
    EXPECT_EQ(run.output().codes(), expected);
  }
}

TEST(FlatRotary, RefusesWhatItsTablesCannotServe) {
  const auto in = HostTensor::random({"fH", {1, 1, 4, 32}, kIn16}, 1);
  const HostTensor block = RopeParams16{kIn16, kTable16, kTable16, kOut16}.record().tensor();
  HostTensor far({"fi", {1, 1, 4, 1}});
  far.set_code({0, 0, 2, 0}, 4);
  struct Case {
    const char* name;
    Dims table_dims;
    HostTensor positions;
    uint32_t flags, rotary;
  };
  const Case kCases[] = {
      {"a position beyond the table", {1, 1, 4, 16}, far, 1, 32},
      {"a rotary dimension beyond the head", {1, 1, 4, 17}, word(0), 0, 34},
      {"tables of too few entries", {1, 1, 4, 15}, word(0), 0, 32},
      {"tables without a row of height", {1, 0, 4, 16}, word(0), 0, 32},
      {"position ids without a row of height", {1, 1, 4, 16}, HostTensor({"fi", {1, 0, 4, 1}}), 1, 32},
  };
  for (const Case& wrong : kCases) {
    SCOPED_TRACE(wrong.name);
    const Tables tables = tables_of("fH", wrong.table_dims, kTable16);
    const OpRun run =
        run_op("rope@fH*4.fi*4", {{"fH", in.dims(), kOut16}},
               {in, tables.cosines, tables.sines, wrong.positions, word(wrong.flags), word(wrong.rotary), block});
    EXPECT_EQ(run.status, kShapeMismatch);
    EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
  }
}

TEST(BlockedRotary, TracksTheRotation) {
  struct Case {
    const char* signature;
    const char* type;
    Dims dims;
    uint32_t rotary;
    bool q31_pass = false;
    bool tables_by_row = false;
  };
  const Case kCases[] = {
      {"rope.crouton@cH*4.fi*3", "cH", {1, 10, 6, 128}, 64},  // rows past 8, channels 64-127 pass
      {"rope.crouton^010@CH*4.fi*3", "CH", {1, 10, 5, 72}, 40, true, true},
      {"rope.crouton.u8@cB*4.fi*3", "cB", {1, 9, 10, 80}, 64},
  };
  for (const Case& blocks : kCases) {
    SCOPED_TRACE(blocks.signature);
    const bool narrow = std::string(blocks.type).back() == 'B';
    const Quantization qin = narrow ? kIn8 : kIn16, qt = narrow ? kTable8 : kTable16, qout = narrow ? kOut8 : kOut16;
    const auto in = HostTensor::random({blocks.type, blocks.dims, qin}, 4, -2, 2);
    const Dims table_dims = {1, blocks.tables_by_row ? blocks.dims[1] : 1, blocks.dims[2], blocks.rotary / 2};
    const Tables tables = tables_of(blocks.type, table_dims, qt);
    const HostTensor block = narrow ? RopeParams8{qin, qt, qt, qout}.record().tensor()
                                    : RopeParams16{qin, qt, qt, qout, blocks.q31_pass}.record().tensor();
    const TensorSpec out_spec{blocks.type, blocks.dims, qout};
    const OpRun run =
        run_op(blocks.signature, {out_spec}, {in, tables.cosines, tables.sines, word(0), word(blocks.rotary), block});
    ASSERT_EQ(run.status, 0);
    const auto table_at = [&](const Index& i, size_t p) {
      const Index at = {0, blocks.tables_by_row ? i[1] : 0, i[2], static_cast<int>(p)};
      return std::pair{tables.cosines.value(at), tables.sines.value(at)};
    };
    EXPECT_LE(worst_difference(run.output().codes(), rotated(in, out_spec, blocks.rotary, false, table_at)), 1);
  }
}

// A table that has the rows of x is read row by row, and one that has a single row is read at that row, whatever the
// other table has.
TEST(BlockedRotary, EachTableIsReadAtItsOwnRows) {
  const Dims dims = {1, 10, 5, 72};
  const uint32_t rotary = 40;
  const auto in = HostTensor::random({"CH", dims, kIn16}, 5, -2, 2);
  const Tables by_row = tables_of("CH", {1, dims[1], dims[2], rotary / 2}, kTable16);
  const Tables single = tables_of("CH", {1, 1, dims[2], rotary / 2}, kTable16);
  const HostTensor block = RopeParams16{kIn16, kTable16, kTable16, kOut16, true}.record().tensor();
  const TensorSpec out_spec{"CH", dims, kOut16};
  const OpRun run = run_op("rope.crouton^010@CH*4.fi*3", {out_spec},
                           {in, by_row.cosines, single.sines, word(0), word(rotary), block});
  ASSERT_EQ(run.status, 0);
  const auto table_at = [&](const Index& i, size_t p) {
    const int entry = static_cast<int>(p);
    return std::pair{by_row.cosines.value({0, i[1], i[2], entry}), single.sines.value({0, 0, i[2], entry})};
  };
  EXPECT_LE(worst_difference(run.output().codes(), rotated(in, out_spec, rotary, false, table_at)), 1);
}

TEST(BlockedRotary, InterleavedFormsReadPackedCoefficients) {
  const Dims dims = {1, 9, 5, 48};
  const uint32_t rotary = 40;
  for (const bool narrow : {false, true}) {
    SCOPED_TRACE(narrow ? "8 bits" : "16 bits");
    const Quantization qin = narrow ? kIn8 : kIn16, qt = narrow ? kTable8 : kTable16, qout = narrow ? kOut8 : kOut16;
    const Tables tables = tables_of(narrow ? "FB" : "FH", {1, 1, dims[2], rotary / 2}, qt);
    const Dims pack_dims = {1, 1, dims[2], rotary};
    std::vector<HostTensor> packs;
    for (const char* name : {"xrot", "yrot"}) {
      const std::string signature = std::string("rope.coeff_pack.") + name + (narrow ? ".u8@FB*3" : "@FH*3.ff*2");
      std::vector<HostTensor> inputs = {tables.cosines, tables.sines};
      // Coefficients of deviations, exactly: the rotation then shifts by 14.
      if (!narrow) inputs.insert(inputs.end(), {real(1), real(1)});
      const OpRun pack = run_op(signature, {{narrow ? "FB" : "FH", pack_dims}}, inputs);
      ASSERT_EQ(pack.status, 0);
      packs.push_back(HostTensor::from_codes({narrow ? "cB" : "cH", pack_dims}, pack.output().codes()));
    }
    const auto in = HostTensor::random({narrow ? "cB" : "cH", dims, qin}, 6, -2, 2);
    const TensorSpec out_spec{narrow ? "cB" : "cH", dims, qout};
    std::vector<HostTensor> inputs = {in, packs[0], packs[1], word(rotary)};
    if (narrow) {
      inputs.push_back(RopeParams8{qin, qt, qt, qout}.record().tensor());
    } else {
      inputs.insert(inputs.end(), {RopeParams16{qin, qt, qt, qout, true}.record().tensor(), word(qout.offset * 16384.0),
                                   word(qout.offset * 16384.0), word(14)});
    }
    const OpRun run =
        run_op(narrow ? "rope.crouton.intrl.u8@cB*4.fi*2" : "rope.crouton.intrl^010@cH*4.fi*5", {out_spec}, inputs);
    ASSERT_EQ(run.status, 0);
    const auto table_at = [&](const Index& i, size_t p) {
      const Index at = {0, 0, i[2], static_cast<int>(p)};
      return std::pair{tables.cosines.value(at), tables.sines.value(at)};
    };
    EXPECT_LE(worst_difference(run.output().codes(), rotated(in, out_spec, rotary, true, table_at)), 1);
  }
}

TEST(BlockedRotary, PassThroughAndInterleavedResultsRoundHalfUp) {
  // The Q15 pass-through at 1.5 output steps per input step: a deviation of 1 is 1.5 steps, which rounds to 2.
  const Quantization wide_in{30000, 3.0f / 1024};
  const TensorSpec spec{"cH", {1, 1, 1, 64}, wide_in};
  const Tables flat = tables_of("cH", {1, 1, 1, 16}, kTable16);
  const OpRun pass = run_op("rope.crouton@cH*4.fi*3", {{"cH", spec.dims, kOut16}},
                            {codes_of(spec, 30000, {{40, 30001}}), flat.cosines, flat.sines, word(0), word(32),
                             RopeParams16{wide_in, kTable16, kTable16, kOut16}.record().tensor()});
  ASSERT_EQ(pass.status, 0);
  EXPECT_EQ(pass.output().code({0, 0, 0, 40}), 31002);
  EXPECT_EQ(pass.output().code({0, 0, 0, 41}), 31000);
  // The interleaved 16-bit form: coefficients (0.5, 0) and (0, 1) in Q14 on a deviation of 1 give half a step above
  // the post-add, which rounds up in the final shift.
  std::vector<double> x_coefficients(32), y_coefficients(32);
  for (size_t i = 0; i < 32; i += 2) x_coefficients[i] = 8192, y_coefficients[i + 1] = 16384;
  const TensorSpec in_spec{"cH", {1, 1, 1, 32}, kIn16};
  const OpRun turned =
      run_op("rope.crouton.intrl^010@cH*4.fi*5", {{"cH", in_spec.dims, kOut16}},
             {codes_of(in_spec, 30000, {{0, 30001}}), HostTensor::from_codes({"cH", {1, 1, 1, 32}}, x_coefficients),
              HostTensor::from_codes({"cH", {1, 1, 1, 32}}, y_coefficients), word(32),
              RopeParams16{kIn16, kTable16, kTable16, kOut16, true}.record().tensor(), word(31000 * 16384.0),
              word(31000 * 16384.0), word(14)});
  ASSERT_EQ(turned.status, 0);
  std::vector<double> expected(32, 31000);
  expected[0] = 31001;
  EXPECT_EQ(turned.output().codes(), expected);
}

TEST(BlockedRotary, RefusesMoreThanOneBatchOrARotaryDimensionBeyondTheHead) {
  const HostTensor block = RopeParams16{kIn16, kTable16, kTable16, kOut16}.record().tensor();
  for (const auto& [dims, rotary] :
       {std::pair{Dims{2, 1, 4, 64}, 64u}, std::pair{Dims{1, 1, 4, 64}, 66u}, std::pair{Dims{1, 1, 4, 64}, 65u}}) {
    const auto in = HostTensor::random({"cH", dims, kIn16}, 1);
    const Tables tables = tables_of("cH", {1, 1, 4, 33}, kTable16);
    const OpRun run = run_op("rope.crouton@cH*4.fi*3", {{"cH", dims, kOut16}},
                             {in, tables.cosines, tables.sines, word(0), word(rotary), block});
    EXPECT_EQ(run.status, kShapeMismatch);
  }
}

TEST(ApplyRotary, WorkedPairAndTheRotation) {
  LogCapture log(VELKOR_LOG_DEBUG);
  // A factor of 2^-14: 1/128 * 1/16384 / (1/128).
  const Quantization qx{1000, 1.0f / 128}, qt{0, 1.0f / 16384}, qout{2000, 1.0f / 128};
  const TensorSpec spec{"cH", {1, 1, 1, 64}, qx};
  HostTensor in = HostTensor::from_codes(spec, std::vector<double>(64, 1000));
  in.set_code({0, 0, 0, 0}, 1100);
  const auto cosines = HostTensor::from_codes({"cH", {1, 1, 1, 32}, qt}, std::vector<double>(32, 49152));
  const auto sines = HostTensor::from_codes({"cH", {1, 1, 1, 32}, qt}, std::vector<double>(32, 32768));
  const OpRun worked = run_op("Apply_RoPE.SORVIK@cH*4", {{"cH", spec.dims, qout}}, {in, cosines, sines});
  ASSERT_EQ(worked.status, 0);
  EXPECT_EQ(worked.output().code({0, 0, 0, 0}), 2100);
  EXPECT_EQ(worked.output().code({0, 0, 0, 32}), 2000);
  EXPECT_TRUE(log.contains("scale_w = 0x40000000, shift = 9, (d_half = 32)")) << log.text();
  // Half a step rounds up: a deviation of 1 at a cosine of 0.5.
  in.set_code({0, 0, 0, 1}, 1001);
  HostTensor halves = cosines;
  halves.set_code({0, 0, 0, 1}, 40960);
  EXPECT_EQ(
      run_op("Apply_RoPE.SORVIK@cH*4", {{"cH", spec.dims, qout}}, {in, halves, sines}).output().code({0, 0, 0, 1}),
      2001);
  // A factor of 2^29 is too large for 32 bits: every rotated sum saturates, to the lowest code when negative.
  HostTensor apart = HostTensor::from_codes(spec, std::vector<double>(64, 1000));
  apart.set_code({0, 0, 0, 0}, 900);
  apart.set_code({0, 0, 0, 1}, 1100);
  const OpRun saturated =
      run_op("Apply_RoPE.SORVIK@cH*4", {{"cH", spec.dims, {2000, 0x1p-50f}}}, {apart, cosines, sines});
  ASSERT_EQ(saturated.status, 0);
  EXPECT_EQ(saturated.output().code({0, 0, 0, 0}), 0);
  EXPECT_EQ(saturated.output().code({0, 0, 0, 1}), 65535);
  EXPECT_EQ(saturated.output().code({0, 0, 0, 2}), 2000);

  // Heights past a block and a depth that is no multiple of 64.
  for (const Dims& dims : {Dims{1, 10, 5, 40}, Dims{2, 3, 4, 128}}) {
    SCOPED_TRACE("depth " + std::to_string(dims[3]));
    const Quantization table_steps{32768, 1.0f / 16384};
    const auto x = HostTensor::random({"CH", dims, kIn16}, 8, -2, 2);
    Dims half = dims;
    half[3] /= 2;
    const Tables tables = tables_of("CH", half, table_steps);
    const TensorSpec out_spec{"CH", dims, kOut16};
    const OpRun run = run_op("Apply_RoPE.SORVIK@CH*4", {out_spec}, {x, tables.cosines, tables.sines});
    ASSERT_EQ(run.status, 0);
    // Table codes stand for (code - 32768) steps whatever their zero offset.
    const auto table_at = [&](const Index& i, size_t p) {
      const Index at = {i[0], i[1], i[2], static_cast<int>(p)};
      return std::pair{(tables.cosines.code(at) - 32768) / 16384.0, (tables.sines.code(at) - 32768) / 16384.0};
    };
    EXPECT_LE(worst_difference(run.output().codes(), rotated(x, out_spec, dims[3], false, table_at)), 1);
  }
  const auto odd = HostTensor::random({"cH", {1, 1, 1, 65}, kIn16}, 1);
  const auto tables = tables_of("cH", {1, 1, 1, 32}, kTable16);
  EXPECT_EQ(run_op("Apply_RoPE.SORVIK@cH*4", {odd.spec()}, {odd, tables.cosines, tables.sines}).status, kShapeMismatch);
}

TEST(RotaryCoefficients, PackRoundedDeviations) {
  // Deviations of the cosines 3, 20000 and 0, of the sines 0 or, at entry 1, 20000; then a row of zeros.
  const Quantization q{100, 1};
  const auto table = [&](const char* type, double at_one) {
    return HostTensor::from_codes({type, {1, 1, 2, 3}, q}, {100.0, 100 + at_one, 100, 100, 100, 100});
  };
  struct Case {
    const char* signature;
    const char* table_type;
    float sin_factor;
    double sine_at_one;
    std::vector<double> first_row;
  };
  const Case kCases[] = {
      {"rope.coeff_pack.xrot@FH.fH*2.ff*2", "fH", 2.5f, 0, {6, 0, 32767, 0, 0, 0}},
      {"rope.coeff_pack.yrot@FH.fH*2.ff*2", "fH", 2.5f, 0, {0, 6, 0, 32767, 0, 0}},
      {"rope.coeff_pack.xrot@FH*3.ff*2", "FH", -2, 20000, {6, 0, 32767, 32767, 0, 0}},
      {"rope.coeff_pack.yrot@FH*3.ff*2", "FH", -2, 20000, {0, 6, 32768, 32767, 0, 0}},
  };
  for (const Case& pack : kCases) {
    SCOPED_TRACE(pack.signature);
    HostTensor cosines = table(pack.table_type, 20000);
    cosines.set_code({0, 0, 0, 0}, 103);
    HostTensor sines = table(pack.table_type, pack.sine_at_one);
    sines.set_code({0, 0, 0, 0}, 100);
    const OpRun run = run_op(pack.signature, {{"FH", {1, 1, 2, 6}}}, {cosines, sines, real(2), real(pack.sin_factor)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> codes = run.output().codes();
    EXPECT_THAT(std::vector<double>(codes.begin(), codes.begin() + 6), ElementsAreArray(pack.first_row));
    EXPECT_THAT(std::vector<double>(codes.begin() + 6, codes.end()), ::testing::Each(0));
  }
  // A product of 2.5 rounds away from zero: -3 in the first pack, 3 in the second.
  const auto half_step = HostTensor::from_codes({"FH", {1, 1, 1, 1}, {0, 1}}, {1});
  const auto sign_of = [&](const char* signature) {
    const OpRun run = run_op(signature, {{"FH", {1, 1, 1, 2}}}, {half_step, half_step, real(2), real(2.5)});
    return static_cast<int16_t>(static_cast<uint16_t>(run.output().code({0, 0, 0, signature[16] == 'x' ? 1 : 0})));
  };
  EXPECT_EQ(sign_of("rope.coeff_pack.xrot@FH*3.ff*2"), -3);
  EXPECT_EQ(sign_of("rope.coeff_pack.yrot@FH*3.ff*2"), 3);
  // A pack must hold two elements for each entry.
  EXPECT_EQ(run_op("rope.coeff_pack.xrot@FH.fH*2.ff*2", {{"FH", {1, 1, 2, 5}}},
                   {table("fH", 0), table("fH", 0), real(2), real(2)})
                .status,
            kShapeMismatch);
  // The 8-bit packs spread their table's bytes.
  const auto bytes = HostTensor::from_codes({"fB", {1, 1, 2, 2}}, {7, 8, 9, 10});
  const auto other = HostTensor::from_codes({"fB", {1, 1, 2, 2}}, {1, 2, 3, 4});
  EXPECT_THAT(run_op("rope.coeff_pack.xrot.u8@FB.fB*2", {{"FB", {1, 1, 2, 4}}}, {bytes, other}).output().codes(),
              ElementsAreArray({7, 0, 8, 0, 9, 0, 10, 0}));
  EXPECT_THAT(run_op("rope.coeff_pack.yrot.u8@FB.fB*2", {{"FB", {1, 1, 2, 4}}}, {bytes, other}).output().codes(),
              ElementsAreArray({1, 0, 2, 0, 3, 0, 4, 0}));
}

}  // namespace
}  // namespace vrek::testing
