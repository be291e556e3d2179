// Gathers and scatters by index, as ops in a graph, against plain loops that copy one row a memcpy.

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/timed_ops.h"
#include "testing/records/host_records.h"

namespace vrek::bench {
namespace {

using namespace testing;

// Sets graph ops that gather or scatter by index against plain host loops over the same data. The
// functions that prepare a contest draw tensors and indices from fixed seeds, build the graph, and
// keep the loop's buffers in a shared struct that both the timed loop and the check hold. The loop
// runs once before any timing, so that its output is the reference the graph's result must equal
// byte for byte. The row group at the end registers the functions without calling them.
constexpr uint32_t kTableRows = 32768;
constexpr uint32_t kIndices = 4096;
constexpr uint32_t kRowBytes = 256;

// Draws row numbers from 0 to `rows` - 1, with repeats possible. A fixed seed gives the same rows
// on every run, so times stay comparable. `rows` must not be zero, as it is the divisor of the
// remainder.
std::vector<int32_t> random_rows(uint32_t count, uint32_t rows, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int32_t> values(count);
  for (int32_t& value : values) value = static_cast<int32_t>(random() % rows);
  return values;
}

// Each execution of a timed graph copies its whole pool in and out, here the table's 8 MB, and those copies take about
// half a millisecond longer in the graph of many gathers than in the graph of one that is subtracted. With the usual
// 32 repeats that difference was a quarter of the time charged to each gather; with these it is a few percent.
constexpr int kTableRepeats = 256;

// The graph's gather of `rows` against a loop that copies each row of the table with a memcpy.
Contest against_plain_gather(const GraphWriter& graph, TensorId out, const HostTensor& table,
                             const std::vector<int32_t>& rows, size_t row_bytes) {
  // The loop and the check use these copies after the caller's table and rows are gone, so the
  // struct owns its data and both hold it through a shared pointer.
  struct Plain {
    std::vector<uint8_t> table, out;
    std::vector<int32_t> rows;
  };
  const auto plain = std::make_shared<Plain>(
      Plain{{table.storage().begin(), table.storage().end()}, std::vector<uint8_t>(rows.size() * row_bytes), rows});
  const auto loop = [plain, row_bytes] {
    // No index is tested here, so every one must lie inside the table, as those of random_rows do.
    // With rows of 256 bytes the last row, 32767, starts at byte 8,388,352 and ends exactly at the
    // table's 8,388,608.
    for (size_t i = 0; i < plain->rows.size(); ++i) {
      std::memcpy(&plain->out[i * row_bytes], &plain->table[size_t(plain->rows[i]) * row_bytes], row_bytes);
    }
    // Makes the compiler assume that the output is read, so that it cannot drop copies whose
    // result nobody uses between repeats.
    benchmark::ClobberMemory();
  };
  // Fills plain->out, which starts as zeros, before the check compares anything with it.
  loop();
  const auto check = [out, plain](const Inspection& run) {
    const HostTensor result = run[out];
    const auto& bytes = result.storage();
    // The form of std::equal with four iterators also fails when the two lengths differ, so a
    // result of the wrong size cannot pass on a matching prefix.
    require(std::equal(bytes.begin(), bytes.end(), plain->out.begin(), plain->out.end()), "the rows of the plain loop");
  };
  return {time_ops(graph, check, 1, {}, kTableRepeats), {loop}};
}

// Takes 4,096 rows of 256 bytes, 1 MB in all, out of a table of 8 MB along axis 2.
Contest gather_by_axis() {
  const HostTensor table = HostTensor::random({"fB", {1, 1, kTableRows, kRowBytes}}, 3);
  const std::vector<int32_t> rows = random_rows(kIndices, kTableRows, 4);
  // Codes are handed over as doubles, which hold every int32 exactly, so the op and the loop get
  // the same rows.
  const HostTensor indices =
      HostTensor::from_codes({"fi", {1, 1, 1, kIndices}}, std::vector<double>(rows.begin(), rows.end()));
  // The axis stands in this record and again in the constant operand below; the two must agree.
  const GatherParams params{
      .data = {1, 1, kTableRows, kRowBytes}, .axis = 2, .element_bytes = 1, .index_count = kIndices};
  GraphWriter graph;
  const TensorId out = graph.op("Gather@fB*2.fi*3", {"fB", {1, 1, kIndices, kRowBytes}},
                                {graph.preset(table), graph.constant(HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {2})),
                                 graph.constant(indices), graph.constant(params.record())});
  return against_plain_gather(graph, out, table, rows, kRowBytes);
}

// Float16 rows of 256 values, by the host's copy plan: 4,096 indices, one outer step, rows of 512 bytes.
Contest gather_float16_rows() {
  // 16,384 rows of 512 bytes make 8 MB, the size of the other gather's table, so the reasoning
  // behind kTableRepeats holds here too.
  constexpr uint32_t kTable = 16384, kValues = 256, kRowBytes16 = kValues * 2;
  const HostTensor table = HostTensor::random({"fe", {1, 1, kTable, kValues}}, 3);
  const std::vector<int32_t> rows = random_rows(kIndices, kTable, 4);
  const auto words = [](const std::vector<double>& values) {
    return HostTensor::from_codes({"fi", {1, 1, 1, uint32_t(values.size())}}, values);
  };
  GraphWriter graph;
  // The last operand is the plan in six words: 4,096 indices, 512 bytes a row, one outer step,
  // then the table's size of 16,384 * 512 = 8,388,608 bytes, and two zeros.
  const TensorId out =
      graph.op("Gather.fp16@fe*2.fi*3", {"fe", {1, 1, kIndices, kValues}},
               {graph.preset(table), graph.constant(words({2})), graph.constant(words({rows.begin(), rows.end()})),
                graph.constant(words({kIndices, kRowBytes16, 1, double(kTable) * kRowBytes16, 0, 0}))});
  return against_plain_gather(graph, out, table, rows, kRowBytes16);
}

// Along the channels of a 16-bit 56x56x128 tensor, each channel named by an index, some of them outside.
Contest gather_elements_along_depth() {
  constexpr uint32_t kSide = 56, kDepth = 128;
  const Dims dims = {1, kSide, kSide, kDepth};
  const HostTensor data = HostTensor::random({"FH", dims, {5, 0.5f}}, 3);
  std::mt19937 random(8);
  std::vector<int32_t> channels(size_t{kSide} * kSide * kDepth);
  // The remainder runs from 0 to 131 and the shift makes it -2 to 129, so about 3% of the indices
  // fall outside the 128 channels, on both sides. The cast comes before the subtraction, which
  // keeps it signed.
  for (int32_t& channel : channels) channel = static_cast<int32_t>(random() % (kDepth + 4)) - 2;
  const HostTensor indices =
      HostTensor::from_codes({"fi", dims}, std::vector<double>(channels.begin(), channels.end()));
  GraphWriter graph;
  const TensorId out = graph.op(
      "GatherElements@FH*2.fi*2", {"FH", dims, {5, 0.5f}},
      {graph.preset(data), graph.constant(indices), graph.constant(HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {3}))});

  // Works on 16-bit codes and not on bytes, since each element is picked by itself.
  struct Plain {
    std::vector<uint16_t> data, out;
    std::vector<int32_t> channels;
  };
  const auto plain =
      std::make_shared<Plain>(Plain{data.storage_as<uint16_t>(), std::vector<uint16_t>(channels.size()), channels});
  const auto loop = [plain] {
    // 56 * 56 * 128 indices make 3,136 rows of 128, one for each pixel.
    const size_t rows = plain->channels.size() / kDepth;
    for (size_t row = 0; row < rows; ++row) {
      const uint16_t* from = &plain->data[row * kDepth];
      uint16_t* to = &plain->out[row * kDepth];
      const int32_t* named = &plain->channels[row * kDepth];
      for (uint32_t d = 0; d < kDepth; ++d) {
        const int32_t channel = named[d];
        // An index outside the channels yields code 5, the offset in the specs of both the data
        // and the output, and so the value zero. Changing that offset means changing it here as
        // well.
        to[d] = channel >= 0 && channel < int32_t{kDepth} ? from[channel] : 5;
      }
    }
    benchmark::ClobberMemory();
  };
  loop();
  const auto check = [&, plain](const Inspection& run) {
    require(run[out].storage_as<uint16_t>() == plain->out, "the elements of the plain loop");
  };
  return {time_ops(graph, check), {loop}};
}

// 1,024 rows of 256 bytes into data of 4,096 rows, by one index each.
Contest scatter_rows_by_tuple() {
  constexpr uint32_t kDataRows = 4096, kRows = 1024;
  const HostTensor data = HostTensor::random({"fB", {1, 1, kDataRows, kRowBytes}}, 5);
  const HostTensor updates = HostTensor::random({"fB", {1, 1, kRows, kRowBytes}}, 6);
  // Among 1,024 draws from 4,096 rows some repeat. The loop writes in index order, so the last
  // update of a row stands, and the check holds the op to the same outcome.
  const std::vector<int32_t> rows = random_rows(kRows, kDataRows, 7);
  const HostTensor indices =
      HostTensor::from_codes({"fi", {1, 1, kRows, 1}}, std::vector<double>(rows.begin(), rows.end()));
  // Each index tuple has one entry, which names a row on axis 2; the update for it is a whole row
  // of 256 bytes.
  const ScatterNdParams params{.output = {1, 1, kDataRows, kRowBytes},
                               .first_indexed = 2,
                               .tuple_length = 1,
                               .element_bytes = 1,
                               .row_counts = {1, 1, kRows}};
  GraphWriter graph;
  const TensorId out =
      graph.op("ScatterNd@fB*2.fi.fB.fi", {"fB", {1, 1, kDataRows, kRowBytes}},
               {graph.preset(data), graph.constant(indices), graph.preset(updates), graph.constant(params.record())});

  struct Plain {
    std::vector<uint8_t> data, updates, out;
    std::vector<int32_t> rows;
  };
  const auto plain = std::make_shared<Plain>(Plain{{data.storage().begin(), data.storage().end()},
                                                   {updates.storage().begin(), updates.storage().end()},
                                                   std::vector<uint8_t>(size_t{kDataRows} * kRowBytes),
                                                   rows});
  const auto loop = [plain] {
    // The output is a fresh tensor that starts as the data, so the loop pays for copying all 1 MB
    // before the 256 KB of updates.
    std::memcpy(plain->out.data(), plain->data.data(), plain->out.size());
    for (uint32_t i = 0; i < kRows; ++i) {
      const int32_t row = plain->rows[i];
      // Rows outside the data are skipped. random_rows draws none, so here the test only adds its
      // own cost.
      if (row >= 0 && static_cast<uint32_t>(row) < kDataRows) {
        std::memcpy(&plain->out[size_t(row) * kRowBytes], &plain->updates[size_t{i} * kRowBytes], kRowBytes);
      }
    }
    benchmark::ClobberMemory();
  };
  loop();
  const auto check = [&, plain](const Inspection& run) {
    const HostTensor result = run[out];
    require(std::equal(result.storage().begin(), result.storage().end(), plain->out.begin(), plain->out.end()),
            "the rows of the plain loop");
  };
  return {time_ops(graph, check), {loop}};
}

// Each entry gives a name, the yardstick's name, the highest ratio of our time to the yardstick's
// that still passes, and the function that prepares the contest. That function runs only when its
// row is timed.
const RowGroup kRows(75,
                     {
                         {"Gather@fB*2.fi*3, 4096 rows of 256 bytes from 32768", "a memcpy a row", 1.1, gather_by_axis},
                         {"Gather.fp16 of 4096 rows of 256 values from 16384", "a memcpy a row", 1.5,
                          gather_float16_rows},
                         {"GatherElements@FH*2.fi*2 along the depth of 16-bit 56x56x128", "a plain loop", 1.0,
                          gather_elements_along_depth},
                         {"ScatterNd@fB*2.fi.fB.fi, 1024 rows of 256 bytes into 4096", "a copy, then a memcpy a row",
                          1.1, scatter_rows_by_tuple},
                     });

}  // namespace
}  // namespace vrek::bench
