/*
 * Builds a table of sample calls for ops that move elements. A row pairs a signature and its
 * operands with an origin, a function from an output index to the input element expected there, or
 * to nothing where no input element lands. move_rows joins seven families; inside a family, small
 * builders repeat one set of operands and one origin under several signatures. Many origins are
 * index arithmetic written out by hand from the operands beside them, so the two must be changed
 * together. Sources count the operands from 0 in the order listed, control operands included.
 */
#include "testing/moves/move_rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <map>
#include <numeric>
#include <utility>

#include "kernels/float16.h"
#include "testing/records/host_records.h"

namespace vrek::testing::moves {

// The row-major number of an element. For sizes {1, 2, 3, 2} the index (0, 1, 2, 1) gives ((0 * 2
// + 1) * 3 + 2) * 2 + 1 = 11. Coordinates past the last size are ignored, so the same code serves
// four and five axes.
size_t number_of(const Dims& dims, const Index& at) {
  size_t number = 0;
  for (size_t d = 0; d < dims.size(); ++d) number = number * dims[d] + static_cast<size_t>(at[d]);
  return number;
}

// The inverse of number_of, peeling axes off from the last: 11 in {1, 2, 3, 2} leaves remainders
// 1, 2, 1 and 0, hence (0, 1, 2, 1). The sizes must not be zero, and coordinates past the last
// size stay 0.
Index index_of(const Dims& dims, size_t number) {
  Index at{};
  for (size_t d = dims.size(); d-- > 0; number /= dims[d]) at[d] = static_cast<int>(number % dims[d]);
  return at;
}

// Output axis k runs along input axis perm[k], so the coordinate is written to that place. With
// perm {0, 2, 3, 1} the output index (0, 2, 1, 1) comes from (0, 1, 2, 1).
Index permuted(const Index& at, const std::vector<int>& perm) {
  Index from{};
  for (size_t k = 0; k < perm.size(); ++k) from[perm[k]] = at[k];
  return from;
}

// For reshapes: the element keeps its row-major number while the sizes change. Element (0, 0, 5,
// 1) of {1, 1, 6, 2} is number 11, which is (0, 1, 2, 1) in {1, 2, 3, 2}. Both shapes must hold
// the same number of elements.
Origin same_element(Dims out, Dims in) {
  return [=](const Index& at, const auto&) { return std::optional<Source>{{0, index_of(in, number_of(out, at))}}; };
}

namespace {

// The values pass through double, which holds any int32 exactly.
HostTensor words(std::string type, Dims dims, const std::vector<int32_t>& values) {
  return HostTensor::from_codes({std::move(type), std::move(dims)}, std::vector<double>(values.begin(), values.end()));
}

// A flat list along the last axis, the form in which most control operands below are given.
HostTensor list(const std::vector<int32_t>& values) {
  return words("fi", {1, 1, 1, static_cast<uint32_t>(values.size())}, values);
}

HostTensor scalar(int32_t value) { return list({value}); }

// The element of data input 0 whose coordinate along `axis` is `index` in place of the output's, or nothing where
// that lies outside `size`.
std::optional<Source> along(const Index& at, size_t axis, int32_t index, uint32_t size) {
  // A negative index counts as outside here. An op that reads -1 as the last entry needs it
  // translated before the call, as ranked_row does.
  if (index < 0 || static_cast<uint32_t>(index) >= size) return std::nullopt;
  Index from = at;
  from[axis] = index;
  return Source{0, from};
}

// An element named by a list of indices with the output's shape, as element gathers read them.
Origin element_gather(Dims out, size_t axis, uint32_t size, std::vector<int32_t> indices) {
  // The list is read at the output element's row-major number, so it must have an entry for every
  // output element. The lambda holds its own copy of it.
  return [=](const Index& at, const auto&) { return along(at, axis, indices[number_of(out, at)], size); };
}

// The data (input 0), with updates landing on it in order, the later of two on one element staying.
Origin scattered(Dims out, const std::vector<std::pair<Index, Source>>& updates) {
  std::map<size_t, Source> landed;
  // insert_or_assign lets a later update replace an earlier one; a plain insert would keep the
  // first. Targets are keyed by their row-major number in the output.
  for (const auto& [target, source] : updates) landed.insert_or_assign(number_of(out, target), source);
  // Captures the map by value, as the origin is called long after this function has returned. An
  // element with no update falls back to the data at the same index, so a scatter has a source
  // everywhere.
  return [=](const Index& at, const auto&) {
    const auto found = landed.find(number_of(out, at));
    return found == landed.end() ? Source{0, at} : found->second;
  };
}

// Any axis after the fourth stays 0.
Index at4(int b, int h, int w, int d) { return {b, h, w, d}; }

// The element of data input 0 at the output's own index.
std::optional<Source> in_place(const Index& at, const std::vector<HostTensor>&) { return Source{0, at}; }

// The element width matters only to the parameter record of the plain gathers; the operands and
// origins are the same for all widths.
std::vector<Move> gathers(size_t element_bytes) {
  const std::vector<int32_t> elements = {2, 0, -1, 1, 3, 2, 1, 0};  // 3 lies outside the axis
  const Dims element_out = {1, 2, 2, 2};
  // The builders may capture by reference because they run before this function returns. The
  // origins they put into a row outlive it and therefore capture copies. Here output (0, 0, 0, 0)
  // reads index 2 along axis 2, while (0, 0, 1, 0) is number 2 in the list and finds -1, so
  // nothing.
  const auto element_row = [&](const char* signature) {
    return Move{signature,
                {element_out},
                {Dims{1, 2, 3, 2}, words("fi", element_out, elements), scalar(2)},
                element_gather(element_out, 2, 3, elements)};
  };
  // Along the first of five axes, of size 3: outputs 0 to 2 take entries 1, 0 and 2, and the -1
  // finds nothing.
  const std::vector<int32_t> outer = {1, 0, 2, -1};
  const std::vector<int32_t> rows = {4, 0, 5, 2};  // 5 lies outside the rows
  const GatherParams gather{
      .data = {1, 2, 5, 3}, .axis = 2, .element_bytes = static_cast<uint32_t>(element_bytes), .index_count = 4};
  // Rows of a 5 x 3 matrix, as the tuple forms read them: in the last two axes, or from the first.
  const auto row_of = [=](const Index& at, const auto&) { return along(at, 2, rows[at[2]], 5); };
  // The same row list applied to the first axis, for forms that gather whole batches: output batch
  // 0 is input batch 4, and output batch 2 names 5, which is outside.
  const auto block_of = [=](const Index& at, const auto&) { return along(at, 0, rows[at[0]], 5); };
  const HostTensor tuples = words("fi", {1, 1, 4, 1}, rows);
  // These forms are given no ranks; the same list as for the plain gathers is used, so output row
  // 2 has no source.
  const auto inferred_row = [&](const char* signature) {
    return Move{signature, {{1, 1, 4, 3}}, {Dims{1, 1, 5, 3}, tuples, scalar(0)}, row_of};
  };
  // Told the ranks, the tuples fail outside the data, and -1 is the last row; the transposed forms list them in a row.
  const std::vector<int32_t> ranked = {4, 0, -1, 2};
  const auto ranked_row = [&](const char* signature, HostTensor listed) {
    return Move{signature,
                {{1, 1, 4, 3}},
                {Dims{1, 1, 5, 3}, std::move(listed), scalar(0), scalar(2), scalar(2)},
                [=](const Index& at, const auto&) { return along(at, 2, ranked[at[2]] < 0 ? 4 : ranked[at[2]], 5); }};
  };
  // Keys 7 and 3 are not among 2, 5 and 9; a value row is the last three axes.
  const auto lookup_row = [](const char* signature) {
    return Move{signature,
                {{4, 1, 1, 2}, {1, 1, 1, 4}},
                {list({7, 2, 5, 3}), list({2, 5, 9}), Dims{3, 1, 1, 2}},
                [](const Index& at, const auto&) -> std::optional<Source> {
                  // The row of each key 7, 2, 5, 3 in the table 2, 5, 9, with -1 for a miss. It
                  // repeats by hand what the two lists above say. The origin covers the gathered
                  // values, which come from input 2; the op has a second output with one entry per
                  // key.
                  constexpr int kRow[] = {-1, 0, 1, -1};
                  if (kRow[at[0]] < 0) return std::nullopt;
                  return Source{2, at4(kRow[at[0]], 0, 0, at[3])};
                }};
  };
  // Runs of five elements from element offsets of a 4 x 5 matrix; 16 and -1 leave it.
  const std::vector<int32_t> offsets = {16, 2, 7, -1};
  // The scalar 5 is the length of a run, equal to the output's depth.
  const auto offsets_row = [=](const char* signature) {
    return Move{signature,
                {{1, 1, 4, 5}},
                {Dims{1, 1, 4, 5}, list(offsets), scalar(5)},
                [=](const Index& at, const auto&) -> std::optional<Source> {
                  const int32_t first = offsets[at[2]];
                  // A run is taken whole or not at all: 16 + 5 = 21 passes the 20 elements, so
                  // even the part that would fit is dropped. Offset 15 would be the last one
                  // allowed.
                  if (first < 0 || first + 5 > 20) return std::nullopt;
                  // A run may cross rows. Offset 7 starts at row 1, column 2 and ends with element
                  // 11 at row 2, column 1.
                  return Source{0, at4(0, 0, (first + at[3]) / 5, (first + at[3]) % 5)};
                }};
  };
  // Whole pixels of a blocked tensor by (b, h, w, unused), at storage coordinates: height 8 lies beyond its block.
  const std::vector<int32_t> pixels = {0, 3, 1, 0, 0, 0, 2, 0, 0, 8, 0, 0, 0, 1, 3, 0};
  const auto block_rows_row = [=](const char* signature) {
    return Move{signature,
                {{1, 1, 4, 8}},
                {Dims{1, 4, 4, 8}, words("fi", {1, 1, 4, 4}, pixels), scalar(8)},
                [=](const Index& at, const auto&) -> std::optional<Source> {
                  // Four numbers describe a pixel, so output row 2 reads entries 8 to 11, which
                  // are (0, 8, 0, 0).
                  const int32_t* pixel = &pixels[4 * at[2]];
                  // Only the height is tested, because the other coordinates in the list are all
                  // within the data.
                  if (pixel[1] >= 4) return std::nullopt;
                  return Source{0, at4(pixel[0], pixel[1], pixel[2], at[3])};
                }};
  };
  // A signature names the outputs' type codes before the inputs', with a count for repeats. In the
  // first Hashtable_lookup, fi and fB are the two outputs and fi*3 the keys, table and values. The
  // operands of a row must therefore agree in number with the codes that remain after its outputs.
  return {
      element_row("GatherElements@fi*4"),
      element_row("GatherElements@t*2.fi*2"),
      element_row("GatherElements.non.tcm@fi*4"),
      element_row("GatherElements.non.tcm@fs*2.fi*2"),
      {"GatherElements_5D_ref@f5i*3.fi",
       {{4, 1, 1, 1, 1}},
       {Dims{3, 1, 1, 1, 1}, words("f5i", {4, 1, 1, 1, 1}, outer), scalar(0)},
       element_gather({4, 1, 1, 1, 1}, 0, 3, outer)},
      {"Gather@fi*5", {{1, 2, 4, 3}}, {Dims{1, 2, 5, 3}, scalar(2), list(rows), gather.record().tensor()}, row_of},
      {"Gather.non.tcm@fi*5",
       {{1, 2, 4, 3}},
       {Dims{1, 2, 5, 3}, scalar(2), list(rows), gather.record().tensor()},
       row_of},
      lookup_row("Hashtable_lookup@fi.fB.fi*3"),
      lookup_row("Hashtable_lookup@ff.fB.fi*2.ff"),
      inferred_row("GatherNd@fi*4"),
      inferred_row("GatherNd@ff*2.fi*2"),
      inferred_row("GatherNd.tcm@Fi*2.fi*2"),
      inferred_row("GatherNd.tcm@Ff*2.fi*2"),
      ranked_row("GatherNd@fi*6", words("fi", {1, 1, 4, 1}, ranked)),
      ranked_row("GatherNd@ff*2.fi*4", words("fi", {1, 1, 4, 1}, ranked)),
      ranked_row("GatherNd.tcm@Fi*2.fi*4", words("fi", {1, 1, 4, 1}, ranked)),
      ranked_row("GatherNd.tcm@Ff*2.fi*4", words("fi", {1, 1, 4, 1}, ranked)),
      ranked_row("GatherNd.idxT@fi*6", list(ranked)),
      ranked_row("GatherNd.idxT@ff*2.fi*4", list(ranked)),
      offsets_row("GatherNd.constIdx@fi*4"),
      offsets_row("GatherNd.constIdx@ff*2.fi*2"),
      offsets_row("GatherNd.constIdx.tcm@Fi*2.fi*2"),
      offsets_row("GatherNd.constIdx.tcm@Ff*2.fi*2"),
      block_rows_row("GatherNd.constIdx_crt2flat@fi.ci.fi*2"),
      block_rows_row("GatherNd.constIdx_crt2flat.tcm@fi.ci.fi*2"),
      block_rows_row("GatherNd.constIdx_crt2flat.aligned@fi.ci.fi*2"),
      block_rows_row("GatherNd.constIdx_crt2flat.aligned.tcm@fi.ci.fi*2"),
      {"GatherNd@t*2.fi*2", {{4, 1, 1, 3}}, {Dims{5, 1, 1, 3}, tuples, scalar(0)}, block_of},
      {"GatherNd@t*2.fB.fi", {{4, 1, 1, 3}}, {Dims{5, 1, 1, 3}, tuples, scalar(0)}, block_of},
      {"GatherNd@t*2.fB.fi*3", {{4, 1, 1, 3}}, {Dims{5, 1, 1, 3}, tuples, scalar(0), scalar(2), scalar(2)}, block_of},
      {"GatherNd@t*2.fi*4", {{4, 1, 1, 3}}, {Dims{5, 1, 1, 3}, tuples, scalar(0), scalar(2), scalar(2)}, block_of},
  };
}

std::vector<Move> scatters() {
  // Along the depth of two rows: -1 and 5 name nothing, and the second row's two updates land on one element.
  const std::vector<int32_t> elements = {3, 0, -1, 1, 1, 5};
  // A pair is a target in the data and the update that lands there, taken from input 2. In the
  // second row, indices 1, 1 and 5 leave update 1 at depth 1, while depths 0, 2 and 3 keep the
  // data. Updates with an index outside the depth are left out of the list.
  const auto element_row = [&](const char* signature) {
    return Move{signature,
                {{1, 1, 2, 4}},
                {Dims{1, 1, 2, 4}, words("fi", {1, 1, 2, 3}, elements), Dims{1, 1, 2, 3}, scalar(3), scalar(0)},
                scattered({1, 1, 2, 4}, {{at4(0, 0, 0, 3), {2, at4(0, 0, 0, 0)}},
                                         {at4(0, 0, 0, 0), {2, at4(0, 0, 0, 1)}},
                                         {at4(0, 0, 1, 1), {2, at4(0, 0, 1, 0)}},
                                         {at4(0, 0, 1, 1), {2, at4(0, 0, 1, 1)}}})};
  };
  // Rows of three into a 4 x 3 matrix: 7 lies outside it, and the last row lands where the first did.
  const std::vector<int32_t> rows = {2, 7, 0, 2};
  // The same updates twice, with targets in four axes and in five.
  std::vector<std::pair<Index, Source>> row_updates, block_updates;
  for (int r = 0; r < 4; ++r) {
    // The test on rows[r] drops the update for row 7 as a whole. The updates lie flat in one row
    // of 12, with 3 * r as the start of update r. Row 2 is hit by r = 0 and again by r = 3, so it
    // ends up with elements 9 to 11.
    for (int e = 0; e < 3 && rows[r] < 4; ++e) {
      row_updates.push_back({at4(0, 0, rows[r], e), {2, at4(0, 0, 0, 3 * r + e)}});
      block_updates.push_back({{0, 0, 0, rows[r], e}, {2, {0, 0, 0, 0, 3 * r + e}}});
    }
  }
  const auto row_scatter = [&](const char* signature, Dims out, Dims indices, Dims updates, Origin origin) {
    // One entry fewer than the output has axes, each 1 but the last, which is the number of index
    // rows: {1, 1, 4} for four axes and {1, 1, 1, 4} for five.
    std::vector<uint32_t> counts(out.size() - 1, 1);
    counts.back() = 4;
    return Move{signature,
                {out},
                {out, words(indices.size() == 5 ? "f5i" : "fi", indices, rows), updates,
                 ScatterNdParams{out, out.size() - 2, 1, 4, counts, {}}.record().tensor()},
                std::move(origin)};
  };
  // Shared by all the four-axis scatters below; the five-axis ones build theirs from
  // block_updates.
  const Origin into_rows = scattered({1, 1, 4, 3}, row_updates);
  // Rows 3 and 0 of the updated tensor take the source's rows 0 and 1.
  const auto index_copy_row = [](const char* signature) {
    // The source rows are input 1 and the list {3, 0} input 3. Rows 1 and 2 are not listed, so
    // scattered leaves them with the data.
    return Move{signature,
                {{1, 1, 4, 3}},
                {Dims{1, 1, 4, 3}, Dims{1, 1, 2, 3}, scalar(2), list({3, 0})},
                scattered({1, 1, 4, 3}, {{at4(0, 0, 3, 0), {1, at4(0, 0, 0, 0)}},
                                         {at4(0, 0, 3, 1), {1, at4(0, 0, 0, 1)}},
                                         {at4(0, 0, 3, 2), {1, at4(0, 0, 0, 2)}},
                                         {at4(0, 0, 0, 0), {1, at4(0, 0, 1, 0)}},
                                         {at4(0, 0, 0, 1), {1, at4(0, 0, 1, 1)}},
                                         {at4(0, 0, 0, 2), {1, at4(0, 0, 1, 2)}}})};
  };
  // Update row 1, then a data row, then update row 0.
  const auto inverse_row = [](const char* signature) {
    return Move{signature,
                {{1, 1, 3, 2}},
                {Dims{1, 1, 3, 2}, list({1, -1, 0}), Dims{1, 1, 2, 2}, scalar(2)},
                [](const Index& at, const auto&) {
                  // Must stay equal to the list given as input 1, where -1 means that the data row
                  // stays.
                  constexpr int kUpdate[] = {1, -1, 0};
                  return kUpdate[at[2]] < 0 ? Source{0, at} : Source{2, at4(0, 0, kUpdate[at[2]], at[3])};
                }};
  };
  // Feature vectors at (b, s0, s1, s2) in a 2 x 2 x 2 grid of them: the third lands where the first did, the fourth
  // outside.
  const std::vector<int32_t> points = {0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 2, 0, 0};
  const auto densified = [](const Index& at, const auto&) -> std::optional<Source> {
    // The output's axes are batch, three grid axes and the feature, so the cell is in the middle
    // three. Point 0 and point 2 both name cell (0, 1, 0), and the later one is expected. Point 1
    // fills (1, 0, 1), and the other six cells have no source.
    const std::array<int, 3> cell = {at[1], at[2], at[3]};
    if (cell == std::array{0, 1, 0}) return Source{0, at4(0, 0, 2, at[4])};
    if (cell == std::array{1, 0, 1}) return Source{0, at4(0, 0, 1, at[4])};
    return std::nullopt;
  };
  // The variants differ in the operands that follow the grid's sizes, here added at the end: none,
  // or a single 1.
  const auto dense_row = [&](const char* signature, std::vector<Input> batches) {
    std::vector<Input> inputs = {Dims{1, 1, 4, 2}, words("fi", {1, 1, 4, 4}, points), list({2, 2, 2})};
    std::ranges::move(batches, std::back_inserter(inputs));
    return Move{signature, {{1, 2, 2, 2, 2}}, std::move(inputs), densified};
  };
  return {
      dense_row("Dense@f5f.ff.fi*2", {}),
      dense_row("Dense@f5f.ff.fi*3", {scalar(1)}),
      index_copy_row("index_copy_@fi*3.t.fi"),
      index_copy_row("index_copy_@ff*3.t.fi"),
      inverse_row("ScatterInverse@fi*4.t"),
      element_row("ScatterElements@fi*6"),
      element_row("ScatterElements@t*2.fi.t.fi*2"),
      element_row("ScatterElements@t*6"),
      element_row("ScatterElements@Fs*2.fi.Fs.fi*2"),
      element_row("ScatterElements_i32_opt@Fi*4.fi*2"),
      element_row("ScatterElements_i32_opt^010@Fi*4.fi*2"),
      row_scatter("ScatterNd@fi*5", {1, 1, 4, 3}, {1, 1, 4, 1}, {1, 1, 1, 12}, into_rows),
      row_scatter("ScatterNd.tcm@fi*5", {1, 1, 4, 3}, {1, 1, 4, 1}, {1, 1, 1, 12}, into_rows),
      row_scatter("ScatterNd@fi*2.fB.fi*2", {1, 1, 4, 3}, {1, 1, 4, 1}, {1, 1, 1, 12}, into_rows),
      row_scatter("ScatterNd.tcm@fi*2.fB.fi*2", {1, 1, 4, 3}, {1, 1, 4, 1}, {1, 1, 1, 12}, into_rows),
      row_scatter("ScatterNd@t*4.fi", {1, 1, 4, 3}, {1, 1, 4, 1}, {1, 1, 1, 12}, into_rows),
      row_scatter("ScatterNd@f5i*4.fi", {1, 1, 1, 4, 3}, {1, 1, 1, 4, 1}, {1, 1, 1, 1, 12},
                  scattered({1, 1, 1, 4, 3}, block_updates)),
      row_scatter("ScatterNd.tcm@f5i*4.fi", {1, 1, 1, 4, 3}, {1, 1, 1, 4, 1}, {1, 1, 1, 1, 12},
                  scattered({1, 1, 1, 4, 3}, block_updates)),
      row_scatter("ScatterNd.tcm@f5i*2.f5B.f5i.fi", {1, 1, 1, 4, 3}, {1, 1, 1, 4, 1}, {1, 1, 1, 1, 12},
                  scattered({1, 1, 1, 4, 3}, block_updates)),
  };
}

std::vector<Move> selects() {
  // x of the output's shape, y a single element.
  const HostTensor condition = HostTensor::from_values({"ff", {1, 1, 2, 3}}, {1, 0, 2, 0, 0, 3});
  // Any condition other than 0 picks x at the output's own index, and 0 picks the single element
  // of y, at index zero. With the values above, x supplies columns 0 and 2 of the first row and
  // column 2 of the second.
  const auto chosen = [](const Index& at, const auto& inputs) {
    const bool first = inputs[0].value(at) != 0;
    return Source{first ? 1u : 2u, first ? at : Index{}};
  };
  const auto select_row = [&](const char* signature) {
    return Move{signature, {{1, 1, 2, 3}}, {condition, Dims{1, 1, 2, 3}, Dims{1, 1, 1, 1}}, chosen};
  };
  return {
      select_row("Select@t*4"),
      select_row("Select.ref@t*4"),
      select_row("Select@ff.t.ff*2"),
      select_row("Select@fi.fB.fi*2"),
      {"SelectScalar@ff*3.qB",
       {{1, 1, 2, 3}},
       {Dims{1, 1, 2, 3}, Dims{1, 1, 2, 3}, words("qB", {1, 1, 1, 1}, {0})},
       [](const Index& at, const auto&) {
         // The selector's single code is 0, for which the whole output is the second operand.
         return Source{1, at};
       }},
  };
}

// The k best of each row of the data, best first: NaNs rank after every number, and of equals the larger index.
Origin best_of_rows(bool largest) {
  // Unlike most origins here, this one looks at the data that the inputs hold. It sorts the whole
  // row afresh for each output element, and output position n is then entry n of the sorted order.
  return [=](const Index& at, const std::vector<HostTensor>& inputs) {
    const HostTensor& data = inputs[0];
    std::vector<int> order(data.dims()[3]);
    std::iota(order.begin(), order.end(), 0);
    const auto value = [&](int d) {
      // The raw word is read first and then interpreted by the last letter of the type: e as a
      // half, f as a float, and anything else as an int32. A double holds all three exactly, so
      // the comparison adds no rounding.
      const uint32_t word = word_at(data, {at[0], at[1], at[2], d});
      const char element = data.spec().type.back();
      if (element == 'e') return double(static_cast<float>(kivra::Float16::from_bits(static_cast<uint16_t>(word))));
      return element == 'f' ? double(std::bit_cast<float>(word)) : double(int32_t(word));
    };
    // Two NaNs compare as equal, and a number beats a NaN in either direction, so NaNs end up last
    // for the smallest as well as for the largest.
    const auto better = [&](int a, int b) {
      const double x = value(a), y = value(b);
      if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
      return largest ? x > y : x < y;
    };
    // The index breaks ties, which makes the order total and the result of the unstable sort
    // unique. For the largest of 5, 7, 7 the order is 2, 1, 0.
    std::ranges::sort(order, [&](int a, int b) { return better(a, b) || (!better(b, a) && a > b); });
    return Source{0, {at[0], at[1], at[2], order[at[3]]}};
  };
}

std::vector<Move> top_k() {
  const Dims data = {1, 1, 2, 5}, best = {1, 1, 2, 3};
  return {
      {"TopK@t.fi.t.fi", {best, best}, {data, scalar(3)}, best_of_rows(true)},
      {"TopK_smallest@t.fi.t.fi", {best, best}, {data, scalar(3)}, best_of_rows(false)},
      {"TopKDummyOutput@t.fi*2.t.fi", {best, best, {1, 1, 1, 6}}, {data, scalar(3)}, best_of_rows(true)},
      {"TopKDummyOutput_smallest@t.fi*2.t.fi", {best, best, {1, 1, 1, 6}}, {data, scalar(3)}, best_of_rows(false)},
      // The selected entries while the mask holds, then the ties from the last.
      {"TopK_postprocess@fi*2.fB.fi",
       {{1, 1, 1, 4}},
       {Dims{1, 1, 1, 3}, words("fB", {1, 1, 1, 4}, {1, 1, 0, 0}), Dims{1, 1, 1, 4}},
       [](const Index& at, const auto&) {
         // The mask {1, 1, 0, 0} holds for two entries, which come from input 2. Entries 2 and 3
         // then read positions 2 and 1 of input 0, walking back from its end.
         return at[3] < 2 ? Source{2, at} : Source{0, at4(0, 0, 0, 4 - at[3])};
       }},
      // The lists of a large top-k: no entry of the data is -1, which the first would leave out.
      {"TopK_preprocess_duplicate@fi*2", {data}, {data}, in_place},
      {"TopK_indices_indirection@fi*3",
       {{1, 1, 1, 3}},
       {list({4, 0, 2}), Dims{1, 1, 1, 5}},
       [](const Index& at, const auto&) {
         // Repeats the list in input 0, and the elements come from input 1.
         return Source{1, at4(0, 0, 0, std::array{4, 0, 2}[at[3]])};
       }},
      {"TopK_indices_indirection^010@fi*3",
       {{1, 1, 2, 2}},
       {words("fi", {1, 1, 2, 2}, {4, 0, 1, 3}), Dims{1, 1, 2, 5}},
       [](const Index& at, const auto&) {
         // The list is per row: output (1, 0) reads entry 2 of it, which is 1, and so takes
         // element 1 of the data's second row.
         return Source{1, at4(0, 0, at[2], std::array{4, 0, 1, 3}[at[2] * 2 + at[3]])};
       }},
  };
}

// Takes real values rather than codes, for ops that read their block sizes, permutations or grids
// as floats.
HostTensor reals(Dims dims, const std::vector<double>& values) { return HostTensor::from_values({"ff", dims}, values); }

// The largest family, made of ops that change only the arrangement of elements. The element width
// is needed just for the transposition record, whose contents depend on it.
std::vector<Move> layouts(size_t element_bytes) {
  // Two parts along the width.
  const auto concatenated = [](const Index& at, const auto&) {
    // Input 0 is the axis, so the parts begin at input 1. Column 2 of the output is column 0 of
    // the second part.
    return at[2] < 2 ? Source{1, at} : Source{2, at4(at[0], at[1], at[2] - 2, at[3])};
  };
  const auto concat_row = [&](const char* signature) {
    return Move{
        signature, {{1, 1, 3, 3}}, {scalar(2), Dims{1, 1, 2, 3}, Dims{1, 1, 1, 3}}, concatenated, {.variadic = true}};
  };
  const auto broadcast_row = [](const char* signature) {
    return Move{signature, {{1, 3, 2, 2}}, {Dims{1, 1, 2, 1}}, [](const Index& at, const auto&) {
                  // The input has one row and one channel, so those coordinates become 0 whatever
                  // the output's are.
                  return Source{0, at4(0, 0, at[2], 0)};
                }};
  };
  // Every second column from the last, in the second row.
  const auto strided = [](const Index& at, const auto&) { return Source{0, at4(0, 1, 4 - 2 * at[2], at[3])}; };
  // The operands after the data are the begin, the end and the step for each axis. Columns start
  // at 4 and step by -2, so the three outputs read 4, 2 and 0, the end of 0 included.
  const auto strided_row = [&](const char* signature) {
    return Move{signature,
                {{1, 1, 3, 3}},
                {Dims{1, 2, 5, 3}, list({0, 1, 4, 0}), list({1, 2, 0, 3}), list({1, 1, -2, 1})},
                strided};
  };
  // The same walk with one more axis in front, which turns the second row into index 1 of the
  // third axis.
  const auto strided_5d_row = [](const char* signature) {
    return Move{signature,
                {{1, 1, 1, 3, 3}},
                {Dims{1, 1, 2, 5, 3}, list({0, 0, 1, 4, 0}), list({1, 1, 2, 0, 3}), list({1, 1, 1, -2, 1})},
                [](const Index& at, const auto&) {
                  return Source{0, {0, 0, 1, 4 - 2 * at[3], at[4]}};
                }};
  };
  const auto batch_slice_row = [](const char* signature) {
    return Move{signature,
                {{1, 1, 2, 2}},
                {Dims{2, 1, 2, 3, 2}, HostTensor::shape({1, 0, 1, 1, 0}), HostTensor::shape({1, 1, 2, 2})},
                [](const Index& at, const auto&) {
                  // The slice begins at (1, 0, 1, 1, 0). Its first coordinate is fixed at 1 and
                  // vanishes from the output, so each output axis reads the input axis after it:
                  // (0, 0, 1, 1) comes from (1, 0, 1, 2, 1).
                  return Source{0, {1, at[0], 1 + at[1], 1 + at[2], at[3]}};
                }};
  };
  const auto contiguous_row = [](const char* signature) {
    return Move{signature,
                {{1, 1, 2, 2}},
                {Dims{1, 2, 3, 2}, HostTensor::shape({0, 1, 1, 0}), HostTensor::shape({1, 1, 2, 2})},
                [](const Index& at, const auto&) {
                  // The start (0, 1, 1, 0) is added to the output's index, and only row 1 is
                  // covered.
                  return Source{0, at4(0, 1, 1 + at[2], at[3])};
                }};
  };
  // The output's sizes are the input's {1, 2, 3, 2} taken in this order, {1, 3, 2, 2}.
  const std::vector<int> perm = {0, 2, 3, 1};
  const auto transposed = [=](const Index& at, const auto&) { return Source{0, permuted(at, perm)}; };
  const auto record_row = [&](const char* signature) {
    // The record carries the permutation and must use the same one as perm above; the operand
    // after it is merely the identity order.
    const RecordWords record = TransposeRecord::strided({1, 2, 3, 2}, {0, 2, 3, 1}, element_bytes).record();
    return Move{signature, {{1, 3, 2, 2}}, {Dims{1, 2, 3, 2}, record.tensor(), list({0, 1, 2, 3})}, transposed};
  };
  // Blocks of 2 x 2 pixels, their channels in the two orders.
  const auto spread = [](bool crd) {
    return [=](const Index& at, const auto&) {
      // The pixel's place in its 2 x 2 block, rows first. Output pixel (1, 2) has position 2 and
      // comes from input pixel (0, 1). Its channel 1 is then input channel 1 * 4 + 2 = 6 in the
      // crd order and 2 * 2 + 1 = 5 in the other, where the factor 2 is the output's depth.
      const int position = (at[1] % 2) * 2 + at[2] % 2;
      return Source{0, at4(at[0], at[1] / 2, at[2] / 2, crd ? at[3] * 4 + position : position * 2 + at[3])};
    };
  };
  const auto folded = [](bool crd) {
    return [=](const Index& at, const auto&) {
      // Undoes spread. Output channel 6 is position 2 of channel 1 in the crd order, which is the
      // lower left pixel, and position 3 of channel 0 in the other, the lower right one.
      const int position = crd ? at[3] % 4 : at[3] / 2, channel = crd ? at[3] / 4 : at[3] % 2;
      return Source{0, at4(at[0], at[1] * 2 + position / 2, at[2] * 2 + position % 2, channel)};
    };
  };
  // The block size is passed as four floats here, and as two integers in block_row; the movement
  // is the same.
  const auto depth_row = [&](const char* signature, bool crd) {
    return Move{signature, {{1, 2, 4, 2}}, {Dims{1, 1, 2, 8}, reals({1, 1, 1, 2}, {2, 2})}, spread(crd)};
  };
  const auto block_row = [&](const char* signature, bool crd) {
    return Move{signature, {{1, 2, 4, 2}}, {Dims{1, 1, 2, 8}, list({2, 2})}, spread(crd)};
  };
  // Mode 0 takes the planes from the channels.
  const auto planes_row = [&](const char* signature) {
    return Move{signature, {{1, 2, 4, 2}}, {Dims{1, 1, 2, 8}, list({2, 2}), scalar(0)}, spread(false)};
  };
  // One number gives the block size for both directions.
  const auto fold_row = [&](const char* signature, bool crd) {
    return Move{signature, {{1, 1, 2, 8}}, {Dims{1, 2, 4, 2}, list({2})}, folded(crd)};
  };
  // Here the batch holds the position in the 2 x 2 block: output pixel (1, 2) is pixel (0, 1) of
  // batch 2.
  const auto from_batches = [](const Index& at, const auto&) {
    return Source{0, at4((at[1] % 2) * 2 + at[2] % 2, at[1] / 2, at[2] / 2, at[3])};
  };
  const auto batch_row = [&](const char* signature) {
    return Move{signature, {{1, 2, 4, 2}}, {Dims{4, 1, 2, 2}, reals({1, 1, 1, 2}, {2, 2})}, from_batches};
  };
  // The way back: pixel (0, 1) of batch 3 is row 0 * 2 + 1 = 1 and column 1 * 2 + 1 = 3.
  const auto to_batches = [](const Index& at, const auto&) {
    return Source{0, at4(0, at[1] * 2 + at[0] / 2, at[2] * 2 + at[0] % 2, at[3])};
  };
  // The eight zeros are a before and after padding for each axis, so the block size alone
  // determines the movement.
  const auto space_row = [&](const char* signature) {
    return Move{signature,
                {{4, 1, 2, 2}},
                {Dims{1, 2, 4, 2}, list({2, 2}), words("fi", {1, 1, 4, 2}, {0, 0, 0, 0, 0, 0, 0, 0})},
                to_batches};
  };
  // One row before the data, two columns after it and one channel before it.
  const HostTensor pads = words("fi", {1, 1, 4, 2}, {0, 0, 1, 0, 0, 2, 1, 0});
  const auto padded = [](const Index& at, const auto&) -> std::optional<Source> {
    // A margin lies on one side of each axis, so one comparison for each is enough. The output
    // grows from {1, 2, 2, 2} to {1, 3, 4, 3}, and what lies in the margins has no source.
    if (at[1] < 1 || at[2] >= 2 || at[3] < 1) return std::nullopt;
    return Source{0, at4(0, at[1] - 1, at[2], at[3] - 1)};
  };
  const auto pad_row = [&](const char* signature) {
    return Move{signature, {{1, 3, 4, 3}}, {Dims{1, 2, 2, 2}, pads}, padded};
  };
  // The same padding with its fill as an operand of its own.
  const auto pad_value_row = [&](const char* signature) {
    return Move{signature, {{1, 3, 4, 3}}, {Dims{1, 2, 2, 2}, pads, HostTensor::scalar(0.0f)}, padded};
  };
  // The same margins, filled with the nearest element: output (0, 0, 3, 0) reads (0, 0, 1, 0).
  // Clamping on one side suffices for the same reason as in padded, so other pads would need both.
  const auto edge = [](const Index& at, const auto&) {
    return Source{0, at4(0, std::max(at[1] - 1, 0), std::min(at[2], 1), std::max(at[3] - 1, 0))};
  };
  const auto edge_row = [&](const char* signature) {
    return Move{signature, {{1, 3, 4, 3}}, {Dims{1, 2, 2, 2}, pads}, edge};
  };
  // The edge repeated: one row on either side, two columns before and one after.
  const auto mirrored = [](const Index& at, const auto&) {
    // The border element itself is repeated: -1 becomes 0 and -2 becomes 1, while index 3 of size
    // 3 becomes 2. The six output columns thus read 1, 0, 0, 1, 2, 2. A margin wider than the axis
    // would reflect to a place outside it.
    const auto reflect = [](int i, int size) { return i < 0 ? -i - 1 : i >= size ? 2 * size - 1 - i : i; };
    return Source{0, at4(0, reflect(at[1] - 1, 2), reflect(at[2] - 2, 3), at[3])};
  };
  // The pads are a before and after pair for each axis: rows (1, 1), columns (2, 1), and none for
  // the other two.
  const auto mirror_row = [&](const char* signature) {
    return Move{signature,
                {{1, 4, 6, 2}},
                {Dims{1, 2, 3, 2}, words("fi", {1, 1, 4, 2}, {0, 0, 1, 1, 2, 1, 0, 0}), scalar(0)},
                mirrored};
  };
  // A filter's two spatial axes, its first two, turned by half a circle.
  const auto rotated = [](const Index& at, const auto&) { return Source{0, at4(1 - at[0], 2 - at[1], at[2], at[3])}; };
  const auto rotate_row = [&](const char* signature) {
    return Move{signature, {{2, 3, 1, 2}}, {Dims{2, 3, 1, 2}}, rotated};
  };
  // From the second row and column on; the third column lies beyond the input.
  const auto aligned_row = [](const char* signature) {
    return Move{signature,
                {{1, 1, 3, 2}},
                {Dims{1, 2, 3, 2}, HostTensor::shape({0, 1, 1, 0})},
                [](const Index& at, const auto&) -> std::optional<Source> {
                  // Output column 2 would be input column 3, and the input has just three.
                  if (at[2] == 2) return std::nullopt;
                  return Source{0, at4(0, 1, 1 + at[2], at[3])};
                }};
  };
  // Three groups of two channels: output channel 3k + g takes input channel 2g + k.
  const auto shuffled = [](size_t axis) {
    return [=](const Index& at, const auto&) {
      Index from = at;
      // With two channels to a group and three groups, the six outputs read 0, 2, 4, 1, 3, 5. The
      // axis is a parameter because AxisShuffle does the same along the rows.
      from[axis] = 2 * (at[axis] % 3) + at[axis] / 3;
      return Source{0, from};
    };
  };
  // One row before the data, and the window one column on: output (h, w) is input (h - 1, w + 1).
  const auto slice_padded = [](const Index& at, const auto&) -> std::optional<Source> {
    // Row 0 is the margin before the data, and output column 2 would be input column 3, beyond the
    // width of 3.
    if (at[1] < 1 || at[2] > 1) return std::nullopt;
    return Source{0, at4(0, at[1] - 1, at[2] + 1, at[3])};
  };
  // After the data come the margins before it, the window's start and the window's sizes, then the
  // fill. The start counts in the padded data, so a start of row 0 still shows the margin.
  const auto slice_pad_row = [&](const char* signature) {
    return Move{signature,
                {{1, 3, 3, 2}},
                {Dims{1, 2, 3, 2}, HostTensor::shape({0, 1, 0, 0}), HostTensor::shape({0, 0, 1, 0}),
                 HostTensor::shape({1, 3, 3, 2}), scalar(0)},
                slice_padded};
  };
  // Input and output have the same sizes and each element keeps its index; the ops differ in the
  // kind of memory or layout on either side.
  const auto buffer_row = [&](const char* signature, Dims dims) { return Move{signature, {dims}, {dims}, in_place}; };
  // Two groups of two columns, each over its own two of the four rows; the rest is zero.
  const auto grouped = [](const Index& at, const auto&) -> std::optional<Source> {
    // Row 3 and column 2 are both in the second group, so the element comes from row 1, column 2.
    // Row 3 and column 0 belong to different groups, which is where the zeros go.
    if (at[2] / 2 != at[3] / 2) return std::nullopt;
    return Source{0, at4(0, 0, at[2] % 2, at[3])};
  };
  // A filter's rows two apart, with zeros between them.
  const auto dilated = [](const Index& at, const auto&) -> std::optional<Source> {
    // Two filter rows at a distance of two span three: output rows 0 and 2 are input rows 0 and 1.
    if (at[0] % 2) return std::nullopt;
    return Source{0, at4(at[0] / 2, at[1], at[2], at[3])};
  };
  // Output channel o of a depthwise filter (multiplier 0) at input o, zeros at the others.
  const auto spread_depthwise = [](const Index& at, const auto&) -> std::optional<Source> {
    // The filter gains a square of input by output channels, of which only the diagonal has a
    // source.
    if (at[2] != at[3]) return std::nullopt;
    return Source{0, at4(at[0], at[1], at[3], 0)};
  };
  // Each 2 x 2 block of pixels of 32 channels in one pixel, in four slots of 32: the first row's two columns, then the
  // second's.
  const auto packed_for_stride_2 = [](const Index& at, const auto&) {
    // Channel 70 is in slot 2 at channel 6, which is the pixel in row 1 and column 0 of the block.
    const int slot = at[3] / 32;
    return Source{0, at4(at[0], 2 * at[1] + slot / 2, 2 * at[2] + slot % 2, at[3] % 32)};
  };
  // Four slots of 32 channels give the depth of 128. The list added at the end holds the operand
  // that only some of the signatures have.
  const auto packing_row = [&](const char* signature, std::vector<Input> tile) {
    std::vector<Input> inputs = {Dims{1, 2, 2, 32}, HostTensor::shape({2, 2, 1, 1})};
    std::ranges::move(tile, std::back_inserter(inputs));
    return Move{signature, {{1, 1, 1, 128}}, std::move(inputs), packed_for_stride_2};
  };
  // The same window with its fill repeated from a pattern of zeros.
  const auto in_place_row = [&](const char* signature) {
    return Move{
        signature,
        {{1, 3, 3, 2}},
        {Dims{1, 2, 3, 2}, HostTensor::shape({0, 1, 0, 0}), HostTensor::shape({0, 0, 1, 0}),
         HostTensor::shape({1, 3, 3, 2}), HostTensor::from_codes({"ci", {1, 1, 4, 32}}, std::vector<double>(128))},
        slice_padded};
  };
  // Row builders are used where several signatures share operands; rows that stand alone are
  // written out in place.
  return {
      buffer_row("flat_to_vtcm@Fi.fi.", {1, 2, 3, 2}),
      buffer_row("flat_to_vtcm@Ff.ff.", {1, 2, 3, 2}),
      buffer_row("flat_to_vtcm@Fs.fs.", {1, 2, 3, 2}),
      buffer_row("flat_to_vtcm@F5f.f5f.", {1, 1, 2, 3, 2}),
      buffer_row("flat_to_vtcm@F5i.f5i.", {1, 1, 2, 3, 2}),
      buffer_row("flat_from_vtcm@fi.Fi.", {1, 2, 3, 2}),
      buffer_row("flat_from_vtcm@ff.Ff.", {1, 2, 3, 2}),
      buffer_row("flat_from_vtcm@fs.Fs.", {1, 2, 3, 2}),
      buffer_row("flat_from_vtcm@f5f.F5f.", {1, 1, 2, 3, 2}),
      buffer_row("flat_from_vtcm@f5i.F5i.", {1, 1, 2, 3, 2}),
      buffer_row("flat_from_vtcm@fi*2.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.activations_to_vtcm@Ff.ff.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.activations_from_vtcm@ff.Ff.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.activations_from_vtcm@ff*2.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.activations_to_vtcm@Ci.fi.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.activations_to_vtcm@Ci.ci.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.activations_from_vtcm@ci.Ci.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.weights_to_vtcm@Fi.fi.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.weights_to_vtcm@Ff.ff.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.weights_to_vtcm@Fs.fs.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.bias_to_vtcm@Fi.fi.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.bias_to_vtcm@Ff.ff.", {1, 2, 3, 2}),
      buffer_row("ConvLayer.opt.bias_to_vtcm@Fs.fs.", {1, 2, 3, 2}),
      aligned_row("AlignedSlice@fi*2.s4"),
      aligned_row("AlignedSlice@Ff*2.s4"),
      aligned_row("AlignedSlice@ci*2.s4"),
      aligned_row("AlignedSlice@t*2.s4"),
      {"ChannelShuffle@t*3", {{1, 1, 2, 6}}, {Dims{1, 1, 2, 6}, scalar(3)}, shuffled(3)},
      {"ChannelShuffle.opt@t*3", {{1, 1, 2, 6}}, {Dims{1, 1, 2, 6}, scalar(3)}, shuffled(3)},
      {"AxisShuffle@t*4", {{1, 6, 2, 1}}, {Dims{1, 6, 2, 1}, scalar(3), scalar(1)}, shuffled(1)},
      slice_pad_row("SlicePad_shape@ff*2.s4*3.t"),
      slice_pad_row("SlicePad_shape@ci*2.s4*3.t"),
      slice_pad_row("SlicePad_shape@cs*2.s4*3.t"),
      slice_pad_row("SlicePad_shape@t*2.s4*3.t"),
      in_place_row("SlicePad_shape_inplace@fi*2.s4*3.ci"),
      in_place_row("SlicePad_shape_inplace@ff*2.s4*3.ci"),
      in_place_row("SlicePad_shape_inplace@fs*2.s4*3.cs"),
      in_place_row("SlicePad_shape_inplace@ci*2.s4*3.ci"),
      in_place_row("SlicePad_shape_inplace@cs*2.s4*3.cs"),
      {"SlicePad_shape@f5f*2.s5*3.fi",
       {{1, 1, 3, 3, 2}},
       {Dims{1, 1, 2, 3, 2}, HostTensor::shape({0, 0, 1, 0, 0}), HostTensor::shape({0, 0, 0, 1, 0}),
        HostTensor::shape({1, 1, 3, 3, 2}), scalar(0)},
       [](const Index& at, const auto&) -> std::optional<Source> {
         // The window of slice_padded with an extra axis in front, so rows and columns move to
         // axes 2 and 3.
         if (at[2] < 1 || at[3] > 1) return std::nullopt;
         return Source{0, {0, 0, at[2] - 1, at[3] + 1, at[4]}};
       }},
      concat_row("Concat@fi.t.fi*2"),
      concat_row("Concat@ff.t.ff*2"),
      concat_row("Concat@fs.t.fs*2"),
      concat_row("Concat@ci.t.ci*2"),
      {"Concat_1h@ci.t.ci*2",
       {{1, 3, 2, 3}},
       {scalar(1), Dims{1, 2, 2, 3}, Dims{1, 1, 2, 3}},
       [](const Index& at, const auto&) {
         // Two rows from the first part, then row 2 from row 0 of the second.
         return at[1] < 2 ? Source{1, at} : Source{2, at4(at[0], at[1] - 2, at[2], at[3])};
       },
       {.variadic = true}},
      concat_row("Concat@t*4"),
      {"Concat@f5f.t.f5f*2",
       {{1, 1, 1, 3, 3}},
       {scalar(3), Dims{1, 1, 1, 2, 3}, Dims{1, 1, 1, 1, 3}},
       [](const Index& at, const auto&) {
         return at[3] < 2 ? Source{1, at} : Source{2, {0, 0, 0, at[3] - 2, at[4]}};
       },
       {.variadic = true}},
      // Each part becomes one index of the first of five axes.
      {"ConcatDim@t*4",
       {{2, 1, 1, 2, 3}},
       {scalar(0), Dims{1, 1, 2, 3}, Dims{1, 1, 2, 3}},
       [](const Index& at, const auto&) {
         // The part number is the first coordinate, plus 1 because input 0 is the axis. The four
         // remaining coordinates are the index within the part.
         return Source{1u + at[0], at4(at[1], at[2], at[3], at[4])};
       },
       {.variadic = true}},
      broadcast_row("Broadcast@fi*2"),
      broadcast_row("Broadcast@ff*2"),
      broadcast_row("Broadcast@fs*2"),
      broadcast_row("Broadcast@t*2"),
      strided_row("StridedSlice@fi*5"),
      strided_row("StridedSlice@ff*2.fi*3"),
      strided_row("StridedSlice@t*2.fi*3"),
      strided_5d_row("StridedSlice@f5i*2.fi*3"),
      strided_5d_row("StridedSlice@f5f*2.fi*3"),
      batch_slice_row("Slice_reduce_batch@fi.f5i.s5.s4"),
      batch_slice_row("Slice_reduce_batch@ff.f5f.s5.s4"),
      contiguous_row("Slice_contig.tcm@Fi*2.s4*2"),
      contiguous_row("Slice_contig.tcm@Ff*2.s4*2"),
      {"Split@t.t*.t*3",
       {{1, 1, 2, 3}, {1, 1, 1, 3}},
       {Dims{1, 1, 4, 3}, scalar(2), list({1, 3})},
       [](const Index& at, const auto&) {
         // The list {1, 3} divides the four columns: the first output covers columns 1 and 2, the
         // second column 3. The origin given is for the first.
         return Source{0, at4(0, 0, 1 + at[2], at[3])};
       },
       {.variadic = true}},
      {"UnPack@t.t*.t*2",
       {{1, 1, 2, 3}, {1, 1, 2, 3}},
       {Dims{1, 2, 2, 3}, scalar(1)},
       [](const Index& at, const auto&) {
         // Axis 1 disappears and the axes before it move back by one place, so the batch is found
         // in the output's axis 1. The first output holds entry 0 of the unpacked axis.
         return Source{0, at4(at[1], 0, at[2], at[3])};
       },
       {.variadic = true}},
      {"Transpose@t*3", {{1, 3, 2, 2}}, {Dims{1, 2, 3, 2}, reals({1, 1, 1, 4}, {0, 2, 3, 1})}, transposed},
      {"Transpose@f5f*2.t",
       {{1, 1, 3, 2, 2}},
       {Dims{1, 1, 2, 3, 2}, reals({1, 1, 1, 5}, {0, 1, 3, 4, 2})},
       [](const Index& at, const auto&) {
         // The permutation {0, 2, 3, 1} of the four-axis rows, shifted behind one more leading
         // axis.
         return Source{0, permuted(at, {0, 1, 3, 4, 2})};
       }},
      record_row("Transpose_impl@fi*3.t"),
      record_row("Transpose_impl@ff*2.fi.t"),
      record_row("Transpose_impl@fs*2.fi.t"),
      record_row("Transpose_impl^010@fi*3.t"),
      record_row("Transpose_impl^010@ff*2.fi.t"),
      record_row("Transpose_impl^010@fs*2.fi.t"),
      block_row("d2s_crd_opt@t*2.fi", true),
      block_row("d2s_crd_opt@ff*2.fi", true),
      block_row("d2s_dcr_opt@t*2.fi", false),
      block_row("d2s_crd.shortD.flatout@t*2.fi", true),
      block_row("d2s.shortD@t*2.fi", false),
      block_row("d2s.shortD@ff*2.fi", false),
      block_row("d2s.shortD.flatout@t*2.fi", false),
      // Two groups of two channels, each at the start of a block of 32; every other channel is the pad.
      {"D2sConvPad@t*4",
       {{1, 1, 2, 34}},
       {Dims{1, 1, 2, 4}, scalar(2), reals({1, 1, 1, 1}, {0})},
       [](const Index& at, const auto&) -> std::optional<Source> {
         if (at[3] % 32 >= 2) return std::nullopt;
         // Output channel 33 is channel 1 of the second group, so it reads input channel 1 * 2 + 1
         // = 3. Channels 2 to 31 lie between the groups and have no source, which the test above
         // ensures.
         return Source{0, at4(0, 0, at[2], at[3] / 32 * 2 + at[3] % 32)};
       }},
      // A column into rows of eight pixels.
      {"space_rearrange@t*2",
       {{1, 2, 8, 2}},
       {Dims{1, 16, 1, 2}},
       [](const Index& at, const auto&) {
         // Output row 1, column 3 is row 3 + 8 * 1 = 11 of the column.
         return Source{0, at4(0, at[2] + 8 * at[1], 0, at[3])};
       }},
      {"space_rearrange.ref@t*2",
       {{1, 2, 8, 2}},
       {Dims{1, 16, 1, 2}},
       [](const Index& at, const auto&) {
         return Source{0, at4(0, at[2] + 8 * at[1], 0, at[3])};
       }},
      planes_row("x2s_opt@t*2.fi.t"),
      planes_row("x2s_opt@ff*2.fi.t"),
      planes_row("x2s_opt@cf*2.fi.t"),
      {"x2s_opt@t*2.fi.t", {{1, 2, 4, 2}}, {Dims{4, 1, 2, 2}, list({2, 2}), scalar(1)}, from_batches},
      depth_row("DepthToSpace@t*3", false),
      depth_row("DepthToSpace@ff*2.t", false),
      depth_row("DepthToSpace@cf*2.t", false),
      depth_row("DepthToSpace_crd@t*3", true),
      depth_row("DepthToSpace_crd@ff*2.t", true),
      fold_row("SpaceToDepth@t*2.fi", false),
      fold_row("SpaceToDepth_crd@t*2.fi", true),
      {"s2d.shortd.crtout@t*2.fi", {{1, 1, 2, 8}}, {Dims{1, 2, 4, 2}, list({2, 2})}, folded(false)},
      batch_row("BatchToSpace@t*3"),
      batch_row("BatchToSpace_ref@t*3"),
      batch_row("BatchToSpace@ff*2.t"),
      batch_row("BatchToSpace@cf*2.t"),
      space_row("SpaceToBatch@t*4"),
      space_row("SpaceToBatch@ff*2.t*2"),
      space_row("SpaceToBatch.opt@t*2.fi.t"),
      pad_row("Pad@t*3"),
      pad_row("Pad@ff*2.t"),
      pad_row("Pad@fs*2.t"),
      pad_row("Pad@cs*2.t"),
      pad_value_row("Pad_value@t*4"),
      pad_value_row("Pad_value@ff*2.t*2"),
      edge_row("Pad_edge@fs*2.t"),
      edge_row("Pad_edge.opt@fs*2.t"),
      edge_row("Pad_edge@cs*2.t"),
      mirror_row("MirrorPad_ref@t*2.fi.t"),
      mirror_row("MirrorPad.ref@t*2.fi.t"),
      mirror_row("MirrorPad_ref@ff*2.fi.t"),
      mirror_row("MirrorPad.ref@ff*2.fi.t"),
      mirror_row("MirrorPad_free@ff*2.fi.t"),
      // The margins of blocked tensors are cleared; the elements come through.
      {"Padzap_inplace@ci*2", {{1, 2, 3, 2}}, {Dims{1, 2, 3, 2}}, in_place},
      {"Padzap_inplace@cs*2", {{1, 2, 3, 2}}, {Dims{1, 2, 3, 2}}, in_place},
      {"Padzap.tcm_inplace@Ci*2", {{1, 2, 3, 2}}, {Dims{1, 2, 3, 2}}, in_place},
      {"Padzap.tcm_inplace@Cs*2", {{1, 2, 3, 2}}, {Dims{1, 2, 3, 2}}, in_place},
      {"Padzap@t*2", {{1, 2, 3, 2}}, {Dims{1, 2, 3, 2}}, in_place},
      rotate_row("RotateHW180@ff*2"),
      rotate_row("RotateHW180@t*2"),
      {"Reshape@ff*2", {{1, 1, 6, 2}}, {Dims{1, 2, 3, 2}}, same_element({1, 1, 6, 2}, {1, 2, 3, 2})},
      {"Reshape@ff.f5f", {{1, 1, 6, 2}}, {Dims{1, 1, 2, 3, 2}}, same_element({1, 1, 6, 2}, {1, 1, 2, 3, 2})},
      {"Reshape_B2W@ff*2", {{1, 1, 6, 2}}, {Dims{2, 1, 3, 2}}, same_element({1, 1, 6, 2}, {2, 1, 3, 2})},
      {"Flatten@t*2", {{1, 1, 1, 12}}, {Dims{1, 2, 3, 2}}, same_element({1, 1, 1, 12}, {1, 2, 3, 2})},
      {"Flatten5D@t*2", {{1, 1, 1, 12}}, {Dims{1, 1, 2, 3, 2}}, same_element({1, 1, 1, 12}, {1, 1, 2, 3, 2})},
      {"Reshape@Ci*2", {{1, 1, 6, 2}}, {Dims{1, 2, 3, 2}}, same_element({1, 1, 6, 2}, {1, 2, 3, 2})},
      {"Reshape_B2W.tcm@Ff*2", {{1, 1, 6, 2}}, {Dims{2, 1, 3, 2}}, same_element({1, 1, 6, 2}, {2, 1, 3, 2})},
      {"Reshape@fi.ci", {{1, 1, 6, 2}}, {Dims{1, 2, 3, 2}}, same_element({1, 1, 6, 2}, {1, 2, 3, 2})},
      {"Flatten@fi.ci", {{1, 1, 1, 12}}, {Dims{1, 2, 3, 2}}, same_element({1, 1, 1, 12}, {1, 2, 3, 2})},
      {"ForceFormat_Flat@fi.ci", {{1, 2, 3, 2}}, {Dims{1, 2, 3, 2}}, same_element({1, 2, 3, 2}, {1, 2, 3, 2})},
      {"ForceFormat_Flat@fs.cs", {{1, 2, 3, 2}}, {Dims{1, 2, 3, 2}}, same_element({1, 2, 3, 2}, {1, 2, 3, 2})},
      {"ForceFormat_Crouton@ci.fi", {{1, 2, 3, 2}}, {Dims{1, 2, 3, 2}}, same_element({1, 2, 3, 2}, {1, 2, 3, 2})},
      {"ForceFormat_Crouton@ci*2", {{1, 2, 3, 2}}, {Dims{1, 2, 3, 2}}, same_element({1, 2, 3, 2}, {1, 2, 3, 2})},
      {"zero_group_weights@t*3", {{1, 1, 4, 4}}, {Dims{1, 1, 2, 4}, scalar(2)}, grouped},
      {"gen_dilated_weights@t*3", {{3, 1, 1, 2}}, {Dims{2, 1, 1, 2}, list({2, 1})}, dilated},
      {"DepthwiseConvLayer.opt.conv_weights@t*2", {{1, 2, 3, 3}}, {Dims{1, 2, 3, 2}}, spread_depthwise},
      // Columns 1 and 2 of four take the slice; the third operand's depth is the offset.
      {"SlicingWeights@t*3",
       {{1, 1, 4, 2}},
       {Dims{1, 1, 2, 2}, scalar(0)},
       [](const Index& at, const auto&) -> std::optional<Source> {
         if (at[2] < 1 || at[2] > 2) return std::nullopt;
         return Source{0, at4(0, 0, at[2] - 1, at[3])};
       }},
      {"ConvLayer.bcast_replicate@t*2",
       {{1, 1, 2, 3}},
       {Dims{1, 1, 2, 2}},
       [](const Index& at, const auto&) {
         // The single row of the first channel is repeated over the three output channels; the
         // input's second channel is not read.
         return Source{0, at4(0, 0, at[2], 0)};
       }},
      packing_row("ConvLayer_SpaceToDepth_stride2@t*2.s4", {}),
      packing_row("ConvLayer_SpaceToDepth_stride2@ff*2.s4", {}),
      packing_row("ConvLayer_SpaceToDepth_stride2@t*2.s4.t", {HostTensor::scalar(0.0f)}),
      packing_row("ConvLayer_SpaceToDepth_stride2@ff*2.s4.t", {HostTensor::scalar(0.0f)}),
  };
}

// Nearest samples with aligned corners, so that grid value g names coordinate (g + 1) (size - 1) / 2: pixel (1, 2),
// (1, 0) and (0, 1) of a 2 x 3 image, or the same of the first or second plane of a volume, and then a point beyond the
// last column, which samples zeros.
std::vector<Move> samplers() {
  // One point for each pixel of the 2 x 2 output, in row-major order. The last has column 3, one
  // past the image.
  constexpr int kPoints[4][3] = {{2, 0, 1}, {0, 1, 0}, {1, 1, 1}, {3, 0, 0}};  // x, y, z
  const Dims out = {1, 2, 2, 2};
  const auto nearest = [=](bool volume) {
    return [=](const Index& at, const auto&) -> std::optional<Source> {
      const int* point = kPoints[at[1] * 2 + at[2]];
      if (point[0] >= 3) return std::nullopt;
      // The volume has its planes in the first axis, where an image has its batch, so the plane
      // number goes there and is 0 for an image.
      return Source{0, at4(volume ? point[2] : 0, point[1], point[0], at[3])};
    };
  };
  const auto sample_row = [&](const char* signature, bool volume) {
    const uint32_t axes = volume ? 3 : 2;
    std::vector<double> grid;
    for (const auto& point : kPoints) {
      // The grid value that names coordinate c of an axis of size n is 2c / (n - 1) - 1: x - 1 for
      // three columns, 2y - 1 for two rows and 2z - 1 for two planes. The point {2, 0, 1} becomes
      // (1, -1, 1), and column 3 becomes 2, outside the range of -1 to 1.
      grid.insert(grid.end(), {point[0] - 1.0, 2.0 * point[1] - 1, 2.0 * point[2] - 1});
      // An image's points have no z, so the value just added for it is taken off again.
      if (!volume) grid.pop_back();
    }
    return Move{signature,
                {out},
                {volume ? Dims{2, 2, 3, 2} : Dims{1, 2, 3, 2}, reals({1, 2, 2, axes}, grid), HostTensor::scalar(1.0f),
                 scalar(1), scalar(0)},
                nearest(volume)};
  };
  return {
      sample_row("GridSample@t*4.fi*2", false),
      sample_row("GridSample5D.reduced@t*4.fi*2", true),
  };
}

// The feature rows of the kept detections, best first: the last input holds the features of every box, and the last
// output those of the detections.
std::vector<Move> detections() {
  const auto real = [](double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); };
  // Makes an operand of its own for each number, in the order in which the op takes them.
  const auto reals_of = [&](std::initializer_list<double> values) {
    std::vector<Input> scalars;
    for (const double value : values) scalars.push_back(real(value));
    return scalars;
  };
  const auto feature_row = [](const char* signature, std::vector<Input> inputs, uint32_t boxes,
                              std::array<int, 2> rows) {
    // Read before the features are appended, so this is the number that the new operand gets.
    // Appending anything in front of it would break the origin.
    const size_t features = inputs.size();
    inputs.push_back(Dims{1, boxes, 1, 2});
    // The detections' boxes, scores, classes, count and features, in that order. The origin
    // describes the features, output 4, as the last field says.
    return Move{signature,
                {{1, 1, 2, 4}, {1, 1, 1, 2}, {1, 1, 1, 2}, {1, 1, 1, 1}, {1, 2, 1, 2}},
                std::move(inputs),
                [=](const Index& at, const auto&) { return Source{features, at4(0, rows[at[1]], at[2], at[3])}; },
                {.variadic = true},
                4};
  };
  // A box for each anchor and class, the boxes apart: class 2 of anchor 5 (row 17) scores 200, class 1 of anchor 0
  // (row 1) 150.
  std::vector<double> boxes(18 * 4), scores(3 * 6);
  // Box i gets the corners 4i to 4i + 3, so no two boxes overlap and suppression removes nothing.
  std::iota(boxes.begin(), boxes.end(), 0.0);
  // The scores are ordered by class first and the boxes by anchor first: class 2 of anchor 5 is
  // score 2 * 6 + 5 = 17 and box 5 * 3 + 2 = 17, but class 1 of anchor 0 is score 6 and box 1. All
  // other scores are 0, below the threshold of 100.
  scores[2 * 6 + 5] = 200;
  scores[1 * 6 + 0] = 150;
  std::vector<Input> regular = {HostTensor::from_values({"ff", {1, 1, 18, 4}}, boxes),
                                HostTensor::from_codes({"fs", {1, 1, 3, 6}}, scores),
                                list({0, 0, 0}),
                                scalar(1),
                                real(0.5),
                                words("fB", {1, 1, 1, 1}, {100})};
  // Detections of a class, the background output, the background, its use, a box for every class, eta, sigma, the
  // first class row and the batch's own count row.
  std::ranges::move(reals_of({-1, 1, 0, 1, 0, 1, 0, 0, -1}), std::back_inserter(regular));
  // Anchors 0 and 1 overlap by half their union, which an overlap threshold of 0.5 keeps; anchor 2 scores below 100.
  std::vector<Input> fast = {HostTensor::from_values({"ff", {1, 1, 3, 4}}, {0, 0, 1, 3, 0, 1, 1, 4, 5, 5, 6, 6}),
                             words("fB", {1, 1, 3, 3}, {10, 200, 50, 10, 150, 160, 0, 30, 20})};
  // The overlap and score thresholds, one class an anchor, no background output, background 0, a word not read, shared
  // boxes, eta, sigma and the first class.
  std::ranges::move(reals_of({0.5, 100, 1, 0, 0, 0, 1, 1, 0, 0}), std::back_inserter(fast));
  // The last argument lists the feature rows from the best detection down. In the regular row 200
  // at box 17 comes before 150 at box 1. In the fast row an anchor counts with its best class, so
  // anchor 0 with 200 comes before anchor 1 with 160.
  return {
      feature_row("MultiClassNms.reg@ff.fB.fi*2.t*.ff.fs.fi*2.ff.fB.t*10", regular, 18, {17, 1}),
      feature_row("MultiClassNms.fast@ff.fB.fi*2.t*.ff.fB.ff*2.t*9", fast, 3, {0, 1}),
  };
}

}  // namespace

// Reads an element's raw bits, at most four bytes of them, without regard to its type. The word
// starts at zero, so the bytes that a narrower element does not fill are defined. Going through
// the geometry's byte offset makes it work for blocked tensors too.
uint32_t word_at(const HostTensor& tensor, const Index& at) {
  uint32_t word = 0;
  const size_t size = std::min(tensor.geometry().element_bytes(), sizeof word);
  std::memcpy(&word, &tensor.storage()[tensor.geometry().byte_offset(at)], size);
  return word;
}

std::optional<Index> rearranged_source(const Index& o, const Dims& in, const Dims& out, int k) {
  const int h_in = int(in[1]), w_in = int(in[2]), h_out = int(out[1]), w_out = int(out[2]);
  // A column is cut into rows of k pixels: with k = 8 output (1, 3) is row 11. Pixels past the
  // k-th, or past the end of the column, have no source.
  if (w_in == 1 && h_in > 1) {
    const int h = o[1] * k + o[2];
    if (o[2] >= k || h >= h_in) return std::nullopt;
    return Index{o[0], h, 0, o[3]};
  }
  // The reverse of the case above: row 11 of the column comes from pixel (1, 3) when k is 8.
  if (w_out == 1 && h_out > 1) return Index{o[0], o[1] / k, o[1] % k, o[3]};
  if (w_in > 8 && h_in == 1) {
    // A long row is folded into eight rows, taking k pixels for each in turn and then starting
    // again further right. With k = 4, output row 3 and column 5 give a = 1 and c = 1, so w = 32 +
    // 12 + 1 = 45.
    const int a = o[2] / k, c = o[2] % k, w = 8 * k * a + k * o[1] + c;
    if (o[1] >= 8 || w >= w_in) return std::nullopt;
    return Index{o[0], 0, w, o[3]};
  }
  // What remains is the unfolding of those eight rows. Pixel 45 with k = 4 has a = 1, r = 13 / 4 =
  // 3 and c = 1, and so comes from row 3, column 5.
  const int w = o[2], a = w / (8 * k), r = (w % (8 * k)) / k, c = w % k;
  return Index{o[0], r, k * a + c, o[3]};
}

// Collects the families into one list, in a fixed order. The element width goes to the two
// families that build a record from it; the others do not depend on it.
std::vector<Move> move_rows(size_t element_bytes) {
  std::vector<Move> all;
  // Takes the family by value and moves its rows out, so their tensors and origins are not copied
  // again.
  const auto add = [&](std::vector<Move> family) { std::ranges::move(family, std::back_inserter(all)); };
  add(gathers(element_bytes));
  add(scatters());
  add(selects());
  add(top_k());
  add(layouts(element_bytes));
  add(samplers());
  add(detections());
  return all;
}

}  // namespace vrek::testing::moves
