#include <gmock/gmock.h>

#include <limits>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace kv_cache_cases {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kFailed = kivra::to_result(kivra::GraphStatus::Failed);

HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }
HostTensor window(double first, double last) { return HostTensor::from_values({"ff", {1, 1, 1, 2}}, {first, last}); }

HostTensor weights(const Dims& dims, uint32_t seed) {
  const TensorSpec spec{"Xsb", dims};
  Bytes bytes(HostTensor(spec).storage().size());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 7 + seed * 13) % 251);
  return HostTensor::from_storage(spec, bytes);
}

Bytes storage_of(const HostTensor& tensor) { return {tensor.storage().begin(), tensor.storage().end()}; }

// Copies `rows` rows of `width` bytes, `pitch` apart, or clears them where `from` is empty.
void put_rows(Bytes& to, size_t to_at, const Bytes& from, size_t from_at, size_t width, size_t rows, size_t to_pitch,
              size_t from_pitch) {
  for (size_t r = 0; r < rows; ++r) {
    for (size_t b = 0; b < width; ++b) {
      to[to_at + r * to_pitch + b] = from.empty() ? 0 : from[from_at + r * from_pitch + b];
    }
  }
}

TEST(ScatterConvWeight, KeysLandAtTheRoundedLengthInEveryBlock) {
  // Keys of [1, 1, 64, 96]: two blocks of 96 positions x 32 bytes; 32 new positions.
  const HostTensor cache = weights({1, 1, 64, 96}, 1), entries = weights({1, 1, 64, 32}, 2);
  const Bytes before = storage_of(cache), added = storage_of(entries);
  struct Case {
    double length, first, last;
    size_t to, from, count;  // positions written: window position `to` on, from new position `from`
    size_t cleared;          // positions cleared after them
  } const cases[] = {
      {33, 0, 96, 64, 0, 32, 0},     // c = 33 starts the new entries at 64
      {0, 0, 64, 0, 0, 32, 32},      // from position 0, the rest of the window cleared
      {20, 16, 96, 16, 0, 32, 32},   // a window from 16: the new entries at 32 are its position 16
      {40, 80, 112, 0, 16, 16, 16},  // the window starts inside the new entries
  };
  for (const Case& test : cases) {
    const OpRun run = run_op("ScatterConvWeight_K@Xsb*2.t.Xsb.t", {{"Xsb", {1, 1, 64, 96}}},
                             {cache, real(test.length), entries, window(test.first, test.last)});
    ASSERT_EQ(run.status, 0) << test.length;
    Bytes expected = before;
    put_rows(expected, test.to * 32, added, test.from * 32, test.count * 32, 2, 96 * 32, 32 * 32);
    put_rows(expected, (test.to + test.count) * 32, {}, 0, test.cleared * 32, 2, 96 * 32, 0);
    EXPECT_EQ(storage_of(run.output()), expected) << test.length << " " << test.first;
  }
  // New entries that end before the window: all of it is cleared.
  const OpRun cleared =
      run_op("ScatterConvWeight_K@Xsb*2.t.Xsb.t", {{"Xsb", {1, 1, 64, 96}}}, {cache, real(0), entries, window(40, 96)});
  ASSERT_EQ(cleared.status, 0);
  EXPECT_THAT(storage_of(cleared.output()), ::testing::Each(0));
}

TEST(ScatterConvWeight, ValuesLandAsRowsAndTheRestOfTheOutputIsCleared) {
  // Values of [1, 1, 128, 32]: 128 positions of 32 bytes; one new position.
  const HostTensor cache = weights({1, 1, 128, 32}, 3), entries = weights({1, 1, 1, 32}, 4);
  const Bytes before = storage_of(cache), added = storage_of(entries);
  struct Case {
    double length, first, last;
    size_t to;
  } const cases[] = {
      {32, 0, 128, 32},    // position 32 written, 33 to 127 cleared
      {32, 0, 64, 32},     // a window shorter than the output: the clear still reaches the output's end
      {64, 32, 160, 32},   // a window from 32: the new entry at 64 is its position 32, and the clear reaches the end
      {128, 0, 128, 128},  // the window is full: nothing written
  };
  for (const Case& test : cases) {
    const OpRun run = run_op("ScatterConvWeight_V@Xsb*2.t.Xsb.t", {{"Xsb", {1, 1, 128, 32}}},
                             {cache, real(test.length), entries, window(test.first, test.last)});
    ASSERT_EQ(run.status, 0) << test.length;
    Bytes expected = before;
    if (test.to < 128) {
      put_rows(expected, test.to * 32, added, 0, 32, 1, 0, 0);
      put_rows(expected, (test.to + 1) * 32, {}, 0, (127 - test.to) * 32, 1, 0, 0);
    }
    EXPECT_EQ(storage_of(run.output()), expected) << test.length;
  }
}

TEST(ScatterConvWeight, InPlaceUpdatesTheCacheItself) {
  const HostTensor cache = weights({1, 1, 128, 32}, 3), entries = weights({1, 1, 1, 32}, 4);
  GraphWriter graph;
  std::vector<TensorId> ids;
  for (const HostTensor& input : {cache, real(32), entries, window(0, 128)}) ids.push_back(graph.preset(input));
  graph.op_with_outputs("ScatterConvWeight_V@Xsb*2.t.Xsb.t", {{cache.spec(), {.alias_of = ids[0]}}}, ids);
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);
  Bytes expected = storage_of(cache);
  put_rows(expected, 32 * 32, storage_of(entries), 0, 32, 1, 0, 0);
  put_rows(expected, 33 * 32, {}, 0, 95 * 32, 1, 0, 0);
  EXPECT_EQ(storage_of(run[ids[0]]), expected);
}

TEST(ScatterConvWeight, AWindowBeyondTheOutputFails) {
  const LogCapture log;
  const OpRun run = run_op("ScatterConvWeight_V@Xsb*2.t.Xsb.t", {{"Xsb", {1, 1, 64, 32}}},
                           {weights({1, 1, 64, 32}, 1), real(96), weights({1, 1, 1, 32}, 2), window(0, 128)});
  EXPECT_EQ(run.status, kFailed);
  EXPECT_TRUE(log.contains("kv_cache.cc:118::ERROR:Cache window reaches outside its tensors"));
}

// Lengths and positions of no tensor, such as infinities: a window after the cache writes nothing new, and one around
// the whole of it reaches outside.
TEST(ScatterConvWeight, LengthsAndWindowsBeyondAnyTensor) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const std::string form : {"K", "V"}) {
    const std::string signature = "ScatterConvWeight_" + form + "@Xsb*2.t.Xsb.t";
    const HostTensor cache = weights({1, 1, 64, 32}, 1);
    const Dims added = form == "K" ? Dims{1, 1, 64, 1} : Dims{1, 1, 1, 32};
    const OpRun after =
        run_op(signature, {{"Xsb", {1, 1, 64, 32}}}, {cache, real(kInf), weights(added, 2), window(0, 64)});
    ASSERT_EQ(after.status, 0) << form;
    EXPECT_EQ(storage_of(after.output()), storage_of(cache)) << form;
    const LogCapture log;
    EXPECT_EQ(
        run_op(signature, {{"Xsb", {1, 1, 64, 32}}}, {cache, real(8), weights(added, 2), window(-kInf, kInf)}).status,
        kFailed)
        << form;
    EXPECT_TRUE(log.contains("kv_cache.cc:118::ERROR:Cache window reaches outside its tensors")) << log.text();
  }
}

// ---------------------------------------------------------------------------------------------------------------------

OpRun run_slice(const std::string& form, const HostTensor& source, const Dims& out_dims, const Dims& start,
                uint32_t selected, double length, double first, double last, const Dims& shape = {1, 4, 8, 3072}) {
  GraphWriter graph;
  graph.declare_input(source.spec());
  std::vector<TensorId> ids;
  for (const HostTensor& operand :
       {HostTensor::shape(start), HostTensor::shape({1, 1, 1, 1}), HostTensor::shape({0, 0, 0, selected}),
        HostTensor::shape({1, 1, 1, 1}), HostTensor::shape(shape), real(length), window(first, last)}) {
    ids.push_back(graph.preset(operand));
  }
  const std::vector<TensorId> results = graph.op_with_outputs("*InputSliceForKVcache_" + form + "@Xsb.s4*5.t*2.",
                                                              std::vector<OpOutput>{TensorSpec{"Xsb", out_dims}}, ids);
  const Inspection inspection = Inspector(graph).execute({source});
  return {inspection.status, {inspection[results[0]]}};
}

TEST(InputSliceForKVcache, CopiesTheFilledPartOfTheWindowFromAGraphInput) {
  // A source of [1, 4, 8, 3072] bytes; the slice starts at (0, 1, 2), 1 x 8 x 3072 + 2 x 3072 bytes in.
  Bytes bytes(4 * 8 * 3072);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 11) % 253);
  const HostTensor source = HostTensor::from_storage({"fB", {1, 4, 8, 3072}}, bytes);
  const size_t offset = (1 * 8 + 2) * 3072;
  struct Case {
    std::string form;
    Dims out;
    double length, first, last;
    size_t width, rows, pitch;  // bytes copied: rows of width, pitch apart
  } const cases[] = {
      {"K", {1, 1, 64, 96}, 40, 0, 96, 64 * 32, 2, 96 * 32},  // each block receives L x 32 bytes
      {"K", {1, 1, 64, 48}, 20, 0, 48, 32 * 32, 2, 1024},     // blocks of 48 x 32 bytes go 1,024 apart
      {"K", {1, 1, 64, 96}, 96, 0, 96, 64 * 96, 1, 0},        // a window within the filled part: all of it
      {"K", {1, 1, 64, 96}, 64, 0, 64, 64 * 96, 1, 0},        // and one that ends where the filled part ends
      {"V", {1, 1, 64, 32}, 20, 0, 64, 32 * 32, 1, 0},
      {"V", {1, 1, 64, 32}, 64, 16, 64, 64 * 32, 1, 0},
      {"V", {1, 1, 64, 32}, 40, 16, 96, 48 * 32, 1, 0},  // L - A positions
      {"K", {1, 1, 64, 96}, 0, 0, 96, 0, 0, 0},          // nothing is filled
  };
  for (const Case& test : cases) {
    const OpRun run = run_slice(test.form, source, test.out, {0, 1, 2, 0}, 0, test.length, test.first, test.last);
    ASSERT_EQ(run.status, 0) << test.form << " " << test.length;
    Bytes expected(storage_of(run.output()).size(), kPoison);
    put_rows(expected, 0, bytes, offset, test.width, test.rows, test.pitch, test.pitch);
    EXPECT_EQ(storage_of(run.output()), expected) << test.form << " " << test.length;
  }
}

TEST(InputSliceForKVcache, ReadsPersistentState) {
  // An earlier op stores the graph's input in the state; the slice reads the value window from it.
  const TensorSpec spec{"fB", {1, 1, 1, 4096}};
  GraphWriter graph;
  const TensorId state = graph.declare_persistent_state(spec);
  graph.op_with_outputs("*Output@fB.s4*2.", {}, {graph.input(spec), graph.shape(spec.dims), state});
  std::vector<TensorId> ids;
  for (const HostTensor& operand :
       {HostTensor::shape({0, 0, 0, 0}), HostTensor::shape({1, 1, 1, 1}), HostTensor::shape({0, 0, 1, 0}),
        HostTensor::shape({1, 1, 1, 1}), HostTensor::shape({1, 1, 1, 4096}), real(20), window(0, 64)}) {
    ids.push_back(graph.preset(operand));
  }
  const TensorId out = graph.op("*InputSliceForKVcache_V@Xsb.s4*5.t*2.", {"Xsb", {1, 1, 64, 32}}, ids);
  Bytes first(4096);
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i % 241);
  const Inspection run = Inspector(graph).execute({HostTensor::from_storage(spec, first)});
  ASSERT_EQ(run.status, 0);
  Bytes expected(storage_of(run[out]).size(), kPoison);
  put_rows(expected, 0, first, 0, 32 * 32, 1, 0, 0);  // L - A = 32 positions of 32 bytes
  EXPECT_EQ(storage_of(run[out]), expected);
}

TEST(InputSliceForKVcache, AMissingSourceOrAWindowBeyondItFails) {
  const HostTensor source = HostTensor::from_storage({"fB", {1, 1, 1, 4096}}, Bytes(4096, 1));
  {
    const LogCapture log;
    EXPECT_EQ(run_slice("K", source, {1, 1, 64, 96}, {0, 0, 0, 0}, 5, 40, 0, 96).status, kFailed);
    EXPECT_TRUE(log.contains("graph:1461::ERROR:Graph does not have 6 inputs")) << log.text();
  }
  const LogCapture log;
  EXPECT_EQ(run_slice("V", source, {1, 1, 256, 32}, {0, 0, 0, 0}, 0, 160, 0, 256).status, kFailed);
  EXPECT_TRUE(log.contains("kv_cache.cc:181::ERROR:Cache window reaches outside its tensors")) << log.text();
  // A start whose offset passes every address: refused before the copy is placed.
  const Dims vast = {4294967295u, 4294967295u, 1056964608u, 2147483647u};
  for (const std::string form : {"K", "V"}) {
    EXPECT_EQ(run_slice(form, source, {1, 1, 64, 32}, {4294967295u, 9, 0, 0}, 0, 40, 0, 96, vast).status, kFailed)
        << form;
  }
}

}  // namespace kv_cache_cases
}  // namespace vrek::testing
