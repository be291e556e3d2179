// The walkers that gathers and line-wise ops are written on, against the plain loops that they stand for.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/row.h"
#include "ops_framework/foundation/lines.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/view.h"
#include "testing/owned_tensor.h"

namespace vrek::bench {
namespace {

using testing::OwnedTensor;

// The table takes 32768 * 256 bytes, 8 MiB, and the gathered rows take 1 MiB.
constexpr uint32_t kTableRows = 32768;
constexpr uint32_t kIndices = 4096;
constexpr size_t kRowBytes = 256;

// Both contenders read the same table and the same indices but write to buffers of their own, so
// that their results can be compared.
struct GatherWork {
  std::vector<std::byte> table = std::vector<std::byte>(size_t{kTableRows} * kRowBytes);
  std::vector<std::byte> out = std::vector<std::byte>(size_t{kIndices} * kRowBytes);
  std::vector<std::byte> plain = std::vector<std::byte>(size_t{kIndices} * kRowBytes);
  OwnedTensor indices{"fi", {1, 1, 1, kIndices}};
  std::vector<int32_t> values;

  GatherWork() {
    std::mt19937 random(7);
    // The conversion to a byte keeps the low eight bits of each random number.
    for (size_t i = 0; i < table.size(); ++i) table[i] = std::byte(random());
    for (uint32_t i = 0; i < kIndices; ++i) values.push_back(static_cast<int32_t>(random() % kTableRows));
    // The walker reads its indices from a tensor and the plain loop from a vector; the copy gives
    // both the same ones.
    std::memcpy(indices->element_addr(0), values.data(), values.size() * sizeof(int32_t));
  }
};

Contest gather_rows_by_index() {
  const auto work = std::make_shared<GatherWork>();
  const auto table = *kivra::RowTable::in(work->table, 1, kTableRows, kRowBytes, 0);
  const auto rows = *kivra::RowTable::in(work->out, 1, kIndices, kRowBytes, 0);
  const kivra::IndexReader reader(*work->indices);
  // Captures the row views and the reader, not `work` itself. The buffers under them stay alive
  // through the pointer that `plain` holds, so the two closures belong together in one Contest.
  const auto ours = [=] {
    const kivra::RowMove moved = kivra::gather_rows(rows, table, reader, {});
    benchmark::DoNotOptimize(moved);
    benchmark::ClobberMemory();
  };
  const auto plain = [work] {
    for (uint32_t i = 0; i < kIndices; ++i) {
      const int32_t index = work->values[i];
      // The constructor draws indices below kTableRows only, so the zero fill is not reached here,
      // but the loop still pays for the range test on each row. The sign is tested first, as the
      // cast would turn a negative index into a large one.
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
  // Both have run once by now, so a wrong result throws before anything is timed.
  require(work->out == work->plain, "the rows of the plain loop");
  return {{ours}, {plain}};
}

// A line's sum in eight running parts, as a vector kernel forms it; one copy serves both contenders.
[[gnu::noipa]] float sum_run(const float* values, size_t count) {
  constexpr size_t kParts = 8;
  // Eight separate sums fit a vector register. Float addition depends on grouping, so this total
  // can differ in its last bits from one formed element by element.
  std::array<float, kParts> parts{};
  // The part that fills whole groups of eight: all of a line of 128, but only 8 of 13 values,
  // whose last 5 are added singly at the end.
  const size_t whole = count - count % kParts;
  for (size_t i = 0; i < whole; i += kParts) {
    for (size_t k = 0; k < kParts; ++k) parts[k] += values[i + k];
  }
  float total = 0;
  for (const float part : parts) total += part;
  for (size_t i = whole; i < count; ++i) total += values[i];
  return total;
}

// Sums of the lines along one axis of a flat 56x56x128 float tensor against a plain loop over the same elements: along
// the channels by the same kernel, down the rows element by element.
Contest sum_lines(size_t axis) {
  struct Work {
    OwnedTensor in{"ff", {1, 56, 56, 128}};
    OwnedTensor sums;
    std::vector<float> plain;
    // The summed axis shrinks to 1, leaving 56 * 56 sums along the channels or 56 * 128 down the
    // rows. Any axis but kDepth is treated as the rows, here and in the plain loop.
    explicit Work(size_t axis)
        : sums("ff",
               axis == kivra::kDepth ? std::vector<uint32_t>{1, 56, 56, 1} : std::vector<uint32_t>{1, 1, 56, 128}) {
      // The values repeat every 101 elements, which does not divide 128, so neighbouring lines
      // differ.
      for (size_t i = 0; i < in->element_count(); ++i) in->set_float(i, static_cast<float>(i % 101) / 7);
      plain.resize(sums->element_count());
    }
  };
  const auto work = std::make_shared<Work>(axis);
  const auto ours = [=] {
    const auto sum = [](kivra::Line<float> result, kivra::Line<const float> line) {
      // Lines along the channels are contiguous and go to the shared kernel. Down the rows the
      // elements lie 56 * 128 = 7168 floats apart, the run is empty, and the loop below adds them
      // one at a time.
      if (const std::span<const float> run = line.contiguous(); !run.empty()) {
        result[0] = sum_run(run.data(), run.size());
        return;
      }
      float total = 0;
      for (size_t i = 0; i < line.size(); ++i) total += line[i];
      result[0] = total;
    };
    const kivra::GraphStatus status =
        kivra::map_lines(kivra::View<float>(*work->sums), kivra::View<const float>(*work->in), axis, sum);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  };
  const auto plain = [=] {
    const auto* in = static_cast<const float*>(work->in->raw_data());
    if (axis == kivra::kDepth) {
      for (size_t pixel = 0; pixel < 56 * 56; ++pixel) work->plain[pixel] = sum_run(in + pixel * 128, 128);
    } else {
      // Column and channel are folded into one counter: 130 means column 1, channel 2.
      for (size_t column = 0; column < 56 * 128; ++column) {
        float total = 0;
        for (size_t row = 0; row < 56; ++row) total += in[row * 56 * 128 + column];
        work->plain[column] = total;
      }
    }
    benchmark::ClobberMemory();
  };
  ours();
  plain();
  const auto* sums = static_cast<const float*>(work->sums->raw_data());
  // Compares for exact equality, which works because on either axis both sides add the same floats
  // in the same order. A change to the order on one side would break it.
  require(std::equal(work->plain.begin(), work->plain.end(), sums), "the sums of the plain loop");
  return {{ours}, {plain}};
}

const RowGroup kRows(70, {
                             {"gather_rows, 4096 rows of 256 bytes from 32768", "a memcpy a row", 1.1,
                              gather_rows_by_index},
                             {"map_lines, sums along the channels of 56x56x128 floats", "a plain loop", 1.3,
                              [] { return sum_lines(kivra::kDepth); }},
                             {"map_lines, sums down the rows of 56x56x128 floats", "a plain loop", 1.3,
                              [] { return sum_lines(kivra::kHeight); }},
                         });

}  // namespace
}  // namespace vrek::bench
