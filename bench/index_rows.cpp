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

constexpr uint32_t kTableRows = 32768;
constexpr uint32_t kIndices = 4096;
constexpr uint32_t kRowBytes = 256;

std::vector<int32_t> random_rows(uint32_t count, uint32_t rows, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int32_t> values(count);
  for (int32_t& value : values) value = static_cast<int32_t>(random() % rows);
  return values;
}

Contest gather_by_axis() {
  const HostTensor table = HostTensor::random({"fB", {1, 1, kTableRows, kRowBytes}}, 3);
  const std::vector<int32_t> rows = random_rows(kIndices, kTableRows, 4);
  const HostTensor indices =
      HostTensor::from_codes({"fi", {1, 1, 1, kIndices}}, std::vector<double>(rows.begin(), rows.end()));
  const GatherParams params{
      .data = {1, 1, kTableRows, kRowBytes}, .axis = 2, .element_bytes = 1, .index_count = kIndices};
  GraphWriter graph;
  const TensorId out = graph.op("Gather@fB*2.fi*3", {"fB", {1, 1, kIndices, kRowBytes}},
                                {graph.preset(table), graph.constant(HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {2})),
                                 graph.constant(indices), graph.constant(params.record())});

  struct Plain {
    std::vector<uint8_t> table, out;
    std::vector<int32_t> rows;
  };
  const auto plain = std::make_shared<Plain>(Plain{
      {table.storage().begin(), table.storage().end()}, std::vector<uint8_t>(size_t{kIndices} * kRowBytes), rows});
  const auto loop = [plain] {
    for (uint32_t i = 0; i < kIndices; ++i) {
      std::memcpy(&plain->out[size_t{i} * kRowBytes], &plain->table[size_t(plain->rows[i]) * kRowBytes], kRowBytes);
    }
    benchmark::ClobberMemory();
  };
  loop();
  const auto check = [&, plain](const Inspection& run) {
    const HostTensor result = run[out];
    const auto& bytes = result.storage();
    require(std::equal(bytes.begin(), bytes.end(), plain->out.begin(), plain->out.end()), "the rows of the plain loop");
  };
  return {time_ops(graph, check), {loop}};
}

const RowGroup kRows(75,
                     {
                         {"Gather@fB*2.fi*3, 4096 rows of 256 bytes from 32768", "a memcpy a row", 1.1, gather_by_axis},
                     });

}  // namespace
}  // namespace vrek::bench
