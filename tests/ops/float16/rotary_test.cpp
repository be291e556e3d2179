#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

float half_round(double v) { return kivra::Float16(static_cast<float>(v)); }

// The two roundings of a turned pair: one fused multiply-add on a product rounded to float, or products rounded to
// float16 first.
std::pair<float, float> turned(float x1, float x2, float co, float si, bool by_vectors) {
  if (by_vectors) {
    return {half_round(half_round(x1 * co) - half_round(x2 * si)),
            half_round(half_round(x1 * si) + half_round(x2 * co))};
  }
  return {half_round(std::fma(x1, co, -(x2 * si))), half_round(std::fma(x1, si, x2 * co))};
}

struct RotaryCase {
  Dims x;
  uint32_t rotary;
  bool interleaved, with_positions;
  uint32_t table_rows;
  uint32_t table_batches = 1, table_heads = 1;
};

// Every batch and head of a table holds angles of its own.
HostTensor table_of(uint32_t rows, uint32_t count, bool sine, uint32_t batches = 1, uint32_t heads = 1) {
  return HostTensor::from_formula({"fe", {batches, heads, rows, count}}, [=](const Index& i) {
    const double angle = (i[2] + 0.37 * i[0] + 0.11 * i[1]) / std::pow(100.0, i[3] / double(count));
    return sine ? std::sin(angle) : std::cos(angle);
  });
}

HostTensor int_scalar(int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(value)}); }

// The type codes of a signature, one for each operand.
std::vector<std::string> operand_types(const std::string& signature) {
  std::vector<std::string> types;
  std::string rest = signature.substr(signature.find('@') + 1);
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string code = rest.substr(0, dot);
    const size_t star = code.find('*');
    const int count = star == std::string::npos ? 1 : std::stoi(code.substr(star + 1));
    for (int i = 0; i < count; ++i) types.push_back(code.substr(0, star));
    rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
  }
  return types;
}

// The flat form against the pairs turned one by one, with positions taken from (b, 0, s, 0).
void expect_flat_rotation(const std::string& signature, const RotaryCase& c) {
  const std::vector<std::string> types = operand_types(signature);
  const HostTensor x = HostTensor::random({types[1], c.x}, 1, -4, 4);
  const uint32_t half = c.rotary / 2;
  const HostTensor cos = table_of(c.table_rows, half + 3, false, c.table_batches, c.table_heads);
  const HostTensor sin = table_of(c.table_rows, half + 3, true, c.table_batches, c.table_heads);
  const HostTensor ids = HostTensor::from_formula(
      {"fi", {c.x[0], 1, c.x[2], 1}}, [&](const Index& i) { return double((i[0] * 7 + i[2] * 3) % c.table_rows); });
  const HostTensor flags = int_scalar((c.with_positions ? 1 : 0) | (c.interleaved ? 2 : 0));
  const OpRun run = run_op(signature, {x.spec().as(types[0])},
                           {x, cos.as(cos.spec().as(types[2])), sin.as(sin.spec().as(types[3])), ids, flags,
                            int_scalar(static_cast<int32_t>(c.rotary))});
  ASSERT_EQ(run.status, 0) << signature;
  const bool small = x.values().size() <= 63;
  const uint32_t whole = small ? 0 : half / 64 * 64;
  EXPECT_EQ(run.output().largest_error([&](const Index& i) {
    const int d = i[3], h = static_cast<int>(half);
    if (d >= 2 * h) return x.value(i);
    const bool second = c.interleaved ? d % 2 == 1 : d >= h;
    const int pair = c.interleaved ? d / 2 : d % h;
    const int first_channel = c.interleaved ? 2 * pair : pair, second_channel = first_channel + (c.interleaved ? 1 : h);
    const int position = c.with_positions ? static_cast<int>(ids.value({i[0], 0, i[2], 0})) : i[2];
    const int table = c.with_positions || c.table_batches == 1 ? 0 : i[0];
    Index at = i;
    at[3] = first_channel;
    const float x1 = x.value(at);
    at[3] = second_channel;
    const float x2 = x.value(at);
    const auto [out1, out2] = turned(x1, x2, cos.value({table, 0, position, pair}),
                                     sin.value({table, 0, position, pair}), pair < static_cast<int>(whole));
    return double{second ? out2 : out1};
  }),
            0)
      << signature << " R=" << c.rotary;
}

TEST(Float16Rotary, FlatForms) {
  // 64 pairs by vectors and one by scalars, channels 130 to 159 copied, two batches with positions.
  expect_flat_rotation("rope.fp16@fe*4.fi*3", {{2, 2, 5, 160}, 130, false, true, 9});
  expect_flat_rotation("rope.fp16^010@Fe*2.fe*2.fi*3", {{2, 2, 5, 160}, 130, false, true, 9});
  // All 48 interleaved pairs by scalars, channels 96 to 127 copied.
  {
    const LogCapture log(VELKOR_LOG_DEBUG);
    expect_flat_rotation("rope.fp16@fe*2.Fe*2.fi*3", {{1, 2, 3, 128}, 96, true, false, 3});
    EXPECT_TRUE(log.contains("fp16_rope:137:RoPE FP16 Interleaved: Computing using scalar fallback"));
  }
  // An odd R, a tensor small enough for the reference, and tables of one batch for two.
  {
    const LogCapture log(VELKOR_LOG_DEBUG);
    expect_flat_rotation("rope.fp16@Fe*4.fi*3", {{2, 1, 3, 8}, 5, false, true, 4});
    EXPECT_TRUE(log.contains("fp16_rope:238:RoPE FP16: Small tensor, using reference fallback"));
  }
  expect_flat_rotation("rope.fp16@fe*4.fi*3", {{2, 3, 4, 128}, 128, true, false, 4});
  // Without positions each batch reads the tables of its own batch, at head 0 of tables with two.
  expect_flat_rotation("rope.fp16@fe*4.fi*3", {{2, 2, 5, 160}, 130, false, false, 5, 2, 2});
  expect_flat_rotation("rope.fp16@fe*4.fi*3", {{2, 1, 3, 8}, 6, true, false, 3, 2, 2});
}

TEST(Float16Rotary, FlatChecks) {
  const HostTensor x = HostTensor::random({"fe", {1, 2, 4, 64}}, 2);
  const HostTensor cos = table_of(4, 32, false), sin = table_of(4, 32, true);
  const auto run = [&](int32_t flags, int32_t rotary, double id) {
    const HostTensor ids =
        HostTensor::from_formula({"fi", {1, 1, 4, 1}}, [=](const Index& i) { return i[2] == 3 ? id : 0.0; });
    return run_op("rope.fp16@fe*4.fi*3", {x.spec()}, {x, cos, sin, ids, int_scalar(flags), int_scalar(rotary)}).status;
  };
  EXPECT_EQ(run(1, 64, 3), 0);
  EXPECT_EQ(run(1, 64, 4), kBadInput);       // a position beyond the tables' rows
  EXPECT_EQ(run(1, 64, -2), 0);              // a negative position counts as 0
  EXPECT_EQ(run(0, 66, 0), kShapeMismatch);  // more rotated channels than there are
  EXPECT_EQ(run(0, 80, 0), kShapeMismatch);  // more frequencies than the tables hold
  // Position ids without a channel hold no id to read.
  EXPECT_EQ(run_op("rope.fp16@fe*4.fi*3", {x.spec()},
                   {x, cos, sin, HostTensor({"fi", {1, 1, 4, 0}}), int_scalar(1), int_scalar(64)})
                .status,
            kShapeMismatch);
  // An x without elements, whose batches and length claim two billion positions, rotates nothing and plans no room.
  const TensorSpec hollow{"fe", {65535, 0, 32768, 1}};
  const OpRun empty =
      run_op("rope.fp16@fe*4.fi*3", {hollow},
             {HostTensor(hollow), cos, sin, HostTensor({"fi", {1, 1, 32768, 1}}), int_scalar(1), int_scalar(0)});
  EXPECT_EQ(empty.status, 0);
}

// Blocks: the half-split form, and the adjacent pairs with tables from the packing ops, which agree with the flat
// interleaved form within one unit.
TEST(Float16Rotary, Blocks) {
  const Dims dims{2, 3, 6, 160};
  const HostTensor x = HostTensor::random({"ce", dims, {}, {0, 3, 1, 5}}, 3, -4, 4);
  const HostTensor cos = table_of(6, 64, false), sin = table_of(6, 64, true);
  const auto in_blocks = [](const HostTensor& flat) {
    return HostTensor::from_values({"ce", flat.dims()}, flat.values());
  };
  const OpRun split = run_op("rope.fp16.crouton@ce*4.fi*2", {{"ce", dims}},
                             {x, in_blocks(cos), in_blocks(sin), int_scalar(0), int_scalar(128)});
  ASSERT_EQ(split.status, 0);
  EXPECT_EQ(split.output().largest_error([&](const Index& i) {
    const int d = i[3];
    if (d >= 128) return x.value(i);
    const int pair = d % 64;
    const auto [out1, out2] = turned(x.value({i[0], i[1], i[2], pair}), x.value({i[0], i[1], i[2], pair + 64}),
                                     cos.value({0, 0, i[2], pair}), sin.value({0, 0, i[2], pair}), true);
    return double{d < 64 ? out1 : out2};
  }),
            0);

  const OpRun xrot = run_op("rope.fp16.coeff_pack.xrot@Fe*3", {{"Fe", {1, 1, 6, 128}}},
                            {cos.as(cos.spec().as("Fe")), sin.as(sin.spec().as("Fe"))});
  const OpRun yrot =
      run_op("rope.fp16.coeff_pack.yrot@fe*2.Fe", {{"fe", {1, 1, 6, 128}}}, {cos, sin.as(sin.spec().as("Fe"))});
  ASSERT_EQ(xrot.status, 0);
  ASSERT_EQ(yrot.status, 0);
  EXPECT_EQ(xrot.output().value({0, 0, 2, 7}), -sin.value({0, 0, 2, 3}));
  EXPECT_EQ(yrot.output().value({0, 0, 2, 7}), cos.value({0, 0, 2, 3}));
  const OpRun pairs = run_op("rope.fp16.crouton.intrl@Ce*4.fi", {{"Ce", dims}},
                             {x.as(x.spec().as("Ce")), in_blocks(xrot.output()).as({"Ce", {1, 1, 6, 128}}),
                              in_blocks(yrot.output()).as({"Ce", {1, 1, 6, 128}}), int_scalar(128)});
  ASSERT_EQ(pairs.status, 0);
  const HostTensor flat_x = HostTensor::from_values({"fe", dims}, x.values());
  const OpRun flat = run_op("rope.fp16@fe*4.fi*3", {{"fe", dims}},
                            {flat_x, cos, sin, HostTensor::from_codes({"fi", {1, 1, 6, 1}}, std::vector<double>(6, 0)),
                             int_scalar(2), int_scalar(128)});
  ASSERT_EQ(flat.status, 0);
  const std::vector<uint16_t> a = words_of(pairs.output()), b = words_of(flat.output());
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_LE(std::abs(int{a[i]} - int{b[i]}), 1) << i;

  EXPECT_EQ(run_op("rope.fp16.crouton.intrl@ce*4.fi", {{"ce", dims}},
                   {x, in_blocks(xrot.output()), in_blocks(yrot.output()), int_scalar(162)})
                .status,
            kShapeMismatch);
  // Tables with fewer positions than x has columns.
  EXPECT_EQ(
      run_op("rope.fp16.crouton@ce*4.fi*2", {{"ce", dims}},
             {x, in_blocks(table_of(5, 64, false)), in_blocks(table_of(5, 64, true)), int_scalar(0), int_scalar(128)})
          .status,
      kShapeMismatch);
  // Tables of no batch have no row to read, whatever their widths.
  const HostTensor no_table({"ce", {0, 1, 6, 128}});
  EXPECT_EQ(
      run_op("rope.fp16.crouton@ce*4.fi*2", {{"ce", dims}}, {x, no_table, no_table, int_scalar(0), int_scalar(128)})
          .status,
      kShapeMismatch);
  EXPECT_EQ(run_op("rope.fp16.crouton.intrl@ce*4.fi", {{"ce", dims}}, {x, no_table, no_table, int_scalar(128)}).status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
