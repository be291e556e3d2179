// The walkers that gathers and line-wise ops are written on, against the plain loops that they stand for.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/row.h"
#include "ops_framework/foundation/row_mover.h"
#include "testing/owned_tensor.h"

namespace vrek::bench {
namespace {

using testing::OwnedTensor;

constexpr uint32_t kTableRows = 32768;
constexpr uint32_t kIndices = 4096;
constexpr size_t kRowBytes = 256;

struct GatherWork {
  std::vector<std::byte> table = std::vector<std::byte>(size_t{kTableRows} * kRowBytes);
  std::vector<std::byte> out = std::vector<std::byte>(size_t{kIndices} * kRowBytes);
  std::vector<std::byte> plain = std::vector<std::byte>(size_t{kIndices} * kRowBytes);
  OwnedTensor indices{"fi", {1, 1, 1, kIndices}};
  std::vector<int32_t> values;

  GatherWork() {
    std::mt19937 random(7);
    for (size_t i = 0; i < table.size(); ++i) table[i] = std::byte(random());
    for (uint32_t i = 0; i < kIndices; ++i) values.push_back(static_cast<int32_t>(random() % kTableRows));
    std::memcpy(indices->element_addr(0), values.data(), values.size() * sizeof(int32_t));
  }
};

Contest gather_rows_by_index() {
  const auto work = std::make_shared<GatherWork>();
  const auto table = *kivra::RowTable::in(work->table, 1, kTableRows, kRowBytes, 0);
  const auto rows = *kivra::RowTable::in(work->out, 1, kIndices, kRowBytes, 0);
  const kivra::IndexReader reader(*work->indices);
  const auto ours = [=] {
    const kivra::RowMove moved = kivra::gather_rows(rows, table, reader, {});
    benchmark::DoNotOptimize(moved);
    benchmark::ClobberMemory();
  };
  const auto plain = [work] {
    for (uint32_t i = 0; i < kIndices; ++i) {
      const int32_t index = work->values[i];
      if (index >= 0 && static_cast<uint32_t>(index) < kTableRows) {
        std::memcpy(&work->plain[i * kRowBytes], &work->table[index * kRowBytes], kRowBytes);
      } else {
        std::memset(&work->plain[i * kRowBytes], 0, kRowBytes);
      }
    }
    benchmark::ClobberMemory();
  };
  ours();
  plain();
  require(work->out == work->plain, "the rows of the plain loop");
  return {{ours}, {plain}};
}

const RowGroup kRows(70, {
                             {"gather_rows, 4096 rows of 256 bytes from 32768", "a memcpy a row", 1.1,
                              gather_rows_by_index},
                         });

}  // namespace
}  // namespace vrek::bench
