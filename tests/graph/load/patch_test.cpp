// Patches, and the recompilation that follows them.

#include <atomic>
#include <bit>
#include <thread>

#include "testing/writer/barrel_writer.h"
#include "testing/writer/patch_writer.h"
#include "tests/graph/load/sample_graph.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kChecksum = 0xC0FFEE;

// Each output is the real values of the same replaceable constant, by an op that plans with its step size.
class Patch : public ::testing::Test {
 protected:
  static constexpr int kOutputs = 8;  // More than there are recompile threads.

  // The weights sit at offset 0 of the replaceable pool, so the first bytes of a replacement are
  // the codes themselves. With offset 10 and step 1, codes 12 and 20 read as 2 and 10, the values
  // expected before any patch.
  Patch() {
    const PoolId pool = graph_.add_pool(PoolClass::kConstants, kPoolReplaceable);
    const HostTensor codes = HostTensor::from_codes({"fB", {1, 1, 1, 2}, {10, 1}}, {12, 20});
    const TensorId weights = graph_.constant(codes, {.pool = pool, .offset = 0});
    for (int i = 0; i < kOutputs; ++i) graph_.output(graph_.op(kPlannedDequantize, {"ff", {1, 1, 1, 2}}, {weights}));
    graph_.add_aux_record(checksum_record(kChecksum));
    // An interface number is known once the graph is written, so the graph is serialized here to
    // learn it and again in load(). Nothing is added to graph_ in between, so the number fits the
    // loaded graph too.
    interface_ = graph_.serialize().interface_numbers.at(weights);
    load({});
  }

  // emplace destroys the graph loaded before, so a test that loads again starts with the original
  // codes and quantization.
  void load(const LoadOptions& options) { loaded_.emplace(graph_.serialize(), options); }

  int32_t apply(const ByteVector& patch) const {
    return velkor_nn_apply_graph_patch(loaded_->env(), loaded_->handle(), patch.data(), patch.size());
  }

  // Returns the first output after checking that the others equal it. An op still on an old step
  // size would differ from the rest, so each call also checks that a recompile reached all of
  // them.
  std::vector<double> values() const {
    const Execution run = loaded_->execute();
    EXPECT_EQ(run.status, 0);
    for (const HostTensor& output : run.outputs) EXPECT_EQ(output.values(), run.outputs[0].values());
    return run.outputs[0].values();
  }

  // Declared before loaded_ and so destroyed after it, which lets it capture the log of loading,
  // patching and teardown.
  LogCapture log_;
  GraphWriter graph_;
  uint32_t interface_;
  std::optional<LoadedGraph> loaded_;
};

TEST_F(Patch, ChangesQuantizationAndWeights) {
  EXPECT_THAT(values(), ElementsAre(2, 10));
  // Offset 4 and step 0.5 turn code 12 into (12 - 4) * 0.5 = 4 and code 20 into 8.
  ASSERT_EQ(apply(PatchWriter(kChecksum).requantize(interface_, {4, 0.5f}).serialize()), 0) << log_.text();
  EXPECT_THAT(values(), ElementsAre(4, 8));
  // The replacement is one byte long, so it overwrites the first code and leaves the second at 20.
  // Offset 0 and step 2 then give 6 * 2 = 12 and 20 * 2 = 40.
  ASSERT_EQ(apply(PatchWriter(kChecksum).replace_pool(1, ByteVector{6}).requantize(interface_, {0, 2}).serialize()), 0);
  EXPECT_THAT(values(), ElementsAre(12, 40));
  // 2048 bytes is the full size of the pool. The quantization of the patch before stays in force,
  // so a code of 1 reads as 1 * 2 = 2.
  ASSERT_EQ(apply(PatchWriter(kChecksum).replace_pool(1, ByteVector(2048, 1)).serialize()), 0);
  EXPECT_THAT(values(), ElementsAre(2, 2));

  // Both times are the last patch's, which had no quantization to update.
  velkor_nn_patch_measurement_t update = {7, ~0ull}, recompile = {8, 0};
  // The starting numbers tell a written field from an untouched one: update.value must drop from
  // all ones to 0 and recompile.value must rise from 0, while reserved keeps the caller's 7.
  ASSERT_EQ(velkor_nn_get_apply_graph_patch_profiling(loaded_->env(), loaded_->handle(), &update, &recompile), 0);
  EXPECT_EQ(update.reserved, 7u);
  EXPECT_EQ(update.value, 0u);
  EXPECT_GT(recompile.value, 0u);
}

// The update names a quantized type other than the tensor's, which keeps its own.
TEST_F(Patch, SkipsARecordThatIsMissing) {
  const BarrelRecord metadata = {0x10001, bytes_of({0x2AFF5A2B, 0x10003, kChecksum})};
  // Id 0x10003 leaves a gap at 0x10002, which is logged and passed over. The 12 bytes of payload
  // are a word with the type from bit 26 up and the interface number below, then the offset 4 and
  // the bits of the step size 0.5.
  const BarrelRecord update = {0x10003, bytes_of({0x7551, 12, 7 << 26 | interface_, 4, std::bit_cast<uint32_t>(0.5f)})};
  ASSERT_EQ(apply(write_barrel(3, {core_count_record(1), metadata, update})), 0) << log_.text();
  EXPECT_TRUE(log_.contains("cannot locate subpickle blob_id = 0x10002"));
  EXPECT_THAT(values(), ElementsAre(4, 8));
}

TEST_F(Patch, ForAnotherGraphAppliesOnlyWithoutValidation) {
  const ByteVector patch = PatchWriter(kChecksum + 1).requantize(interface_, {4, 0.5f}).serialize();
  EXPECT_EQ(apply(patch), -1);
  EXPECT_TRUE(log_.contains("Expected c0ffee got c0ffef"));
  EXPECT_THAT(values(), ElementsAre(2, 10));

  load({{{"validate_graph_patch", "0"}}});
  EXPECT_EQ(apply(patch), 0);
  EXPECT_THAT(values(), ElementsAre(4, 8));
}

TEST_F(Patch, ThatIsMalformedChangesNothing) {
  const auto with = [](Words record) { return PatchWriter(kChecksum).add_record(std::move(record)).serialize(); };
  const BarrelRecord metadata = {0x10001, bytes_of({0x2AFF5A2B, 0x10003, kChecksum})};
  constexpr uint32_t kShape = 1, kQuantized = 1 << 26, kFloat = 4 << 26;
  // Each patch is paired with the text its refusal must log, so a refusal for another reason fails
  // the test. The second metadata word holds the version in its upper half and the length in words
  // in its lower: 0x20003 is version 2, length 3.
  const std::pair<ByteVector, const char*> cases[] = {
      {ByteVector(64), "Unable to get content record from barrel."},
      {write_barrel(0, {core_count_record(1), metadata}), "does not have correct header"},
      {write_barrel(1, {metadata}), "Failed loading multicore metadata"},
      {write_barrel(1, {core_count_record(2), metadata}), "only support single zvu"},
      {write_barrel(1, {core_count_record(1)}), "cannot locate subpickle blob_id = 0x10001"},
      {write_barrel(1, {core_count_record(1), {0x10001, ByteVector(12)}}), "First record of graph patch"},
      {write_barrel(1, {core_count_record(1), {0x10001, bytes_of({0x2AFF5A2B, 0x20003})}}), "version: 2 length: 3"},
      {write_barrel(1, {core_count_record(1), {0x10001, bytes_of({0x2AFF5A2B, 0x10004, kChecksum})}}),
       "version: 1 length: 4"},
      {with({77}), "Unsupported patch tag id 77"},
      {with({0x7551, 8, 0, 0}), "Bad patch_table length! len = 2"},
      {with({0x7551, 1200}), "deserialize underflow"},
      {with({0x7551, 12, kQuantized | kShape, 0, 0}), "bad interface index 1 "},
      {with({0x7551, 12, kQuantized | 99, 0, 0}), "bad interface index 99 "},
      {with({0x7551, 12, kFloat | interface_, 0, 0}), "Bad dtype #4"},
      {with({0x7043, 1, 0, 1000}), "deserialize underflow"},
      {PatchWriter(kChecksum).replace_pool(2, ByteVector(1)).serialize(), "Could not find replaceable mempool 2"},
      {PatchWriter(kChecksum).replace_pool(1, ByteVector(2049)).serialize(), "got 2049 expected 2048"},
  };
  for (const auto& [patch, message] : cases) {
    log_.clear();
    EXPECT_EQ(apply(patch), -1) << message;
    EXPECT_THAT(log_.text(), ::testing::HasSubstr(message));
  }
  // One graph takes all the patches in turn, so a change left behind by a refused one would show
  // here.
  EXPECT_THAT(values(), ElementsAre(2, 10));
}

TEST_F(Patch, ThatFailsHalfwayLeavesTheGraphAsItWas) {
  const ByteVector weights = {6};
  // Good records come before the bad one in each patch, which is an unknown tag, a pool record
  // that runs out of data, or a pool the graph does not have.
  const ByteVector patches[] = {
      PatchWriter(kChecksum).requantize(interface_, {10, 3}).add_record({77}).serialize(),
      PatchWriter(kChecksum)
          .replace_pool(1, weights)
          .requantize(interface_, {10, 3})
          .add_record({0x7043, 1, 0, 1000})
          .serialize(),
      PatchWriter(kChecksum)
          .requantize(interface_, {10, 3})
          .replace_pool(1, weights)
          .replace_pool(2, weights)
          .serialize(),
  };
  for (const ByteVector& patch : patches) {
    EXPECT_EQ(apply(patch), -1);
    EXPECT_THAT(values(), ElementsAre(2, 10));
    // The new quantization keeps offset 10 and changes just the step, which the ops take in when
    // they are compiled. A step of 3 left behind could stay unseen until a recompile and then give
    // 6 and 30, so one is forced here.
    EXPECT_EQ(velkor_nn_trigger_recompile(loaded_->env(), loaded_->handle()), 0);
    EXPECT_THAT(values(), ElementsAre(2, 10));
  }
  // The same changes without the bad record take effect.
  EXPECT_EQ(apply(PatchWriter(kChecksum).replace_pool(1, weights).requantize(interface_, {10, 3}).serialize()), 0);
  // (6 - 10) * 3 = -12 from the replaced code, and (20 - 10) * 3 = 30 from the kept one.
  EXPECT_THAT(values(), ElementsAre(-12, 30));
}

// Two replaceable pools, each with a constant of its own quantization, whose real values are the outputs. A patch that
// is cut anywhere, within the header or a record or the padding behind one, is refused and changes none of them.
TEST(PatchCutShort, IsRefusedAtEveryLengthAndChangesNothing) {
  const LogCapture log;
  GraphWriter graph;
  std::vector<TensorId> constants;
  // Offsets 10 and 11 make the outputs differ, 2 and 10 against 1 and 9, so a mix-up of the two
  // constants would show.
  for (const int32_t zero : {10, 11}) {
    const PoolId pool = graph.add_pool(PoolClass::kConstants, kPoolReplaceable);
    const TensorId codes =
        graph.constant(HostTensor::from_codes({"fB", {1, 1, 1, 2}, {zero, 1}}, {12, 20}), {.pool = pool, .offset = 0});
    graph.output(graph.op(kPlannedDequantize, {"ff", {1, 1, 1, 2}}, {codes}));
    constants.push_back(codes);
  }
  graph.add_aux_record(checksum_record(kChecksum));
  const SerializedGraph bytes = graph.serialize();
  const uint32_t interfaces[] = {bytes.interface_numbers.at(constants[0]), bytes.interface_numbers.at(constants[1])};
  const ByteVector patch = PatchWriter(kChecksum)
                               .replace_pool(1, ByteVector{30})
                               .requantize(interfaces[0], {4, 0.5f})
                               .replace_pool(2, ByteVector{40})
                               .requantize(interfaces[1], {0, 2})
                               .serialize();
  const auto outputs = [](const LoadedGraph& loaded) {
    const Execution run = loaded.execute();
    EXPECT_EQ(run.status, 0);
    std::vector<std::vector<double>> values;
    for (const HostTensor& output : run.outputs) values.push_back(output.values());
    return values;
  };
  const LoadedGraph fresh(bytes), patched(bytes);
  const auto unpatched = outputs(fresh);
  std::vector<size_t> accepted, changed;
  // Stops one byte short of the full patch, which is valid. The lengths are gathered rather than
  // checked one by one, so a failure names all the cuts that got through.
  for (size_t length = 0; length < patch.size(); ++length) {
    if (velkor_nn_apply_graph_patch(patched.env(), patched.handle(), patch.data(), length) != -1) {
      accepted.push_back(length);
    }
    if (outputs(patched) != unpatched) changed.push_back(length);
  }
  EXPECT_THAT(accepted, ::testing::IsEmpty());
  EXPECT_THAT(changed, ::testing::IsEmpty());

  ASSERT_EQ(velkor_nn_apply_graph_patch(patched.env(), patched.handle(), patch.data(), patch.size()), 0);
  // The uncut patch works on the same instance: (30 - 4) * 0.5 = 13 and (20 - 4) * 0.5 = 8 from
  // the first pool, 40 * 2 = 80 and 20 * 2 = 40 from the second.
  EXPECT_THAT(outputs(patched), ElementsAre(ElementsAre(13, 8), ElementsAre(80, 40)));
}

// Each execution sees one patch whole: all its outputs agree, and their values are those of one of the patches. The
// stage times of the patches are read meanwhile, as a thread that does not wait for them would.
TEST_F(Patch, AppliesRecompilesAndExecutesFromSeveralThreads) {
  const ByteVector patches[] = {PatchWriter(kChecksum).requantize(interface_, {10, 1}).serialize(),
                                PatchWriter(kChecksum).requantize(interface_, {4, 0.5f}).serialize()};
  // In the order of the patches. A torn patch would give neither: step 0.5 with offset 10 yields 1
  // and 5, and step 1 with offset 4 yields 8 and 16.
  const std::vector<double> results[] = {{2, 10}, {4, 8}};
  constexpr int kRounds = 20;
  std::atomic<int> failures = 0;
  // Counts the patching threads still at work; the profiling thread loops until it reaches 0.
  std::atomic<int> patching = 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is copied because the loop moves on while the thread runs. It also shifts the order, so in
    // a given round the two threads apply opposite patches.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if (apply(patches[(round + t) % 2]) != 0) ++failures;
        if (velkor_nn_trigger_recompile(loaded_->env(), loaded_->handle()) != 0) ++failures;
      }
      --patching;
    });
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        const std::vector<double> seen = values();
        if (seen != results[0] && seen != results[1]) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    while (patching > 0) {
      velkor_nn_patch_measurement_t update{}, recompile{};
      if (velkor_nn_get_apply_graph_patch_profiling(loaded_->env(), loaded_->handle(), &update, &recompile) != 0) {
        ++failures;
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// The same for a subgraph, which runs inside the executions of its root: its patches, and the options of both, wait
// for those.
TEST_F(Patch, OfASubgraphAndOptionsWaitForTheExecutionsOfItsRoot) {
  const LoadedGraph root(graph_.serialize());
  load({.args = {{.tag = VELKOR_NN_ARG_TAG_ROOT_GRAPH,
                  .payload = {.iovec = {reinterpret_cast<uintptr_t>(root.handle())}}}}});
  const ByteVector patches[] = {PatchWriter(kChecksum).requantize(interface_, {10, 1}).serialize(),
                                PatchWriter(kChecksum).requantize(interface_, {4, 0.5f}).serialize()};
  const std::vector<double> results[] = {{2, 10}, {4, 8}};
  constexpr int kRounds = 20;
  std::atomic<int> failures = 0;
  std::thread patching([&] {
    for (int round = 0; round < kRounds; ++round) {
      if (apply(patches[round % 2]) != 0) ++failures;
      const char* const flag = round % 2 ? "1" : "0";
      // The cast gives both pointers one type, which the deduction of the list needs.
      for (const LoadedGraph* graph : {&root, static_cast<const LoadedGraph*>(&*loaded_)}) {
        if (velkor_nn_set_option(graph->env(), graph->handle(), "chkpt_check", flag) != 0) ++failures;
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    // The outputs are bound afresh each round and filled while the root executes, so they are read
    // after root.execute() returns.
    Bindings subgraph = loaded_->bind();
    ASSERT_EQ(velkor_nn_enqueue_subgraph(root.env(), root.handle(), loaded_->handle(), 1, nullptr, 0,
                                         subgraph.outputs.data(), subgraph.outputs.size()),
              0);
    ASSERT_EQ(root.execute().status, 0);
    const std::vector<HostTensor> outputs = subgraph.read_outputs();
    for (const HostTensor& output : outputs) EXPECT_EQ(output.values(), outputs[0].values());
    EXPECT_THAT(results, ::testing::Contains(outputs[0].values()));
  }
  patching.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(Patch, DeferredCompilesRunOnceBeforeTheGraphDoes) {
  EXPECT_EQ(velkor_nn_run_deferred_compiles(loaded_->env(), loaded_->handle()), -1);
  EXPECT_TRUE(log_.contains("deferred_compiles option is not set"));

  load({{{"deferred_compiles", "1"}}});
  // The compiles are still pending here, so the execution is refused with status 8 instead of
  // running ops that have no plan.
  EXPECT_EQ(loaded_->execute().status, 8);
  EXPECT_EQ(velkor_nn_run_deferred_compiles(loaded_->env(), loaded_->handle()), 0);
  EXPECT_THAT(values(), ElementsAre(2, 10));
  // The first call used up the pending compiles, so a second one finds none and fails.
  EXPECT_EQ(velkor_nn_run_deferred_compiles(loaded_->env(), loaded_->handle()), -1);
  EXPECT_TRUE(log_.contains("no deferred compiles are pending"));
}

}  // namespace
}  // namespace vrek::testing
