// Loading, inspecting and patching programs.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "graph/load/pickle_validation.h"
#include "testing/ops/gate.h"
#include "testing/watchdog.h"
#include "testing/writer/patch_writer.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

using ProgramLoad = ProgramTest;

// Four layouts of one program meet two option sets, eight loads in all, and each must give 1 + 10
// + 100 = 111. A layout that took its weights from the wrong place would show as a different sum,
// even where the load itself returned 0.
TEST_F(ProgramLoad, FindsTheWeightsWhereverTheyAre) {
  const ProgramWriter appended = three_adders(kAppended);
  ProgramWriter mixed = appended;
  // The middle node gets a graph with its constants inline while its neighbours keep theirs
  // appended, so one chain holds both layouts and where the weights lie has to be settled per
  // node, not once for the program.
  mixed.nodes[1].graph = adder(10).serialize().graph;
  // An argument that carries no weights. Its presence must not be taken for weights, nor stop the
  // load from finding the real ones.
  const velkor_nn_tagged_arg_t no_weights = buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, keep(ByteVector(256)));

  for (const SerializedProgram& stored :
       {three_adders().serialize(), appended.serialize(), appended.serialize_with_weights_apart(),
        mixed.serialize_with_weights_apart()}) {
    for (const LoadOptions& options : {LoadOptions{}, LoadOptions{.args = {no_weights}}}) {
      ASSERT_EQ(load(stored, options), 0) << log_.text();
      EXPECT_EQ(amount_added(), 111);
      // Emptied after each load, so that the text printed with a failure belongs to the load that
      // failed.
      log_.clear();
    }
  }

  // Weights of the other kind also mean that they were cut out of the blob.
  SerializedProgram alone = chain_of({adder(5)}, kAppended).serialize_with_weights_apart();
  // The bytes go to keep before the next line clears them. In the other order the argument would
  // describe an empty buffer. After both, this argument is the one source of weights for the load.
  const velkor_nn_tagged_arg_t weights = buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS, keep(alone.weights));
  alone.weights.clear();
  ASSERT_EQ(load(alone, {.args = {weights}}), 0) << log_.text();
  EXPECT_EQ(amount_added(), 5);
}

TEST_F(ProgramLoad, RefusesFaultsAndLeavesNothingBehind) {
  // Checks one refusal from three sides: the status and the log line, the handle that stays null,
  // and the registry and graph count that show nothing left over. Because id 1 must be free again
  // after each refusal, the calls below can all use it and don't depend on one another.
  const auto expect_refusal = [&](const SerializedProgram& stored, int32_t status, const char* message) {
    log_.clear();
    EXPECT_EQ(load(stored, {.id = 1}), status) << message;
    EXPECT_THAT(log_.text(), HasSubstr(message));
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(ProgramRegistry::instance().find(1), nullptr);
    EXPECT_EQ(graphs_alive(), 0);
  };
  // Applies a change to a fresh program before it is serialized, so the fault is written into an
  // otherwise complete blob. Cuts to the finished bytes are made further down, where the lengths
  // in the blob no longer match its size.
  const auto changed = [](auto change) {
    ProgramWriter program = three_adders();
    change(program);
    return program.serialize();
  };
  // The tensor at 0x100 = 256 with 4 bytes ends at 260, which is exactly the size of the buffer.
  // One byte less makes it 259, so this pins the bound itself: 260 fits and 259 does not.
  expect_refusal(changed([](auto& p) { --p.buffer_size; }), -1, "node 7 output tdef[0] offset 0x100 + len 4 exceeds");
  expect_refusal(changed([](auto& p) { p.buffer_size = 0; }), -1, "buffer_size=0 but node 5 has IGT input tdef[0]");
  expect_refusal(changed([](auto& p) { p.nodes.clear(); }), -1, "set_buffer_ptr failed");
  // Links the last node back to one already passed. Following such a chain would not end, so it
  // has to be noticed while the chain is read.
  expect_refusal(changed([](auto& p) { p.nodes[2].next = 7; }), kBadSerializedData, "the chain returns to node 7");
  // The blob records the 200 bytes it really holds, so reading the chain finds nothing wrong. The
  // fault comes out when the subgraph itself is deserialized, by which time earlier ones may be
  // loaded and have to be deleted again.
  expect_refusal(changed([](auto& p) { p.nodes[2].graph.resize(200); }), kBadSerializedData,
                 "GPE failed to deserialize_graphs");
  // The subgraphs load into the root's VTCM, so none may need more.
  GraphWriter wider = adder(10);
  wider.variable(kCodes.as("FB"));
  expect_refusal(chain_of({adder(1), wider}).serialize(), -1, "requested size + offset exceeds total VTCM size");

  SerializedProgram stored = three_adders().serialize();
  // The last byte of the blob belongs to the graph of node 5, so losing a single byte is already
  // reported for that node.
  stored.blob.pop_back();
  expect_refusal(stored, -1, "the graph of node 5 passes the end");
  stored = three_adders(kAppended).serialize_with_weights_apart();
  stored.weights.pop_back();
  expect_refusal(stored, -1, "the weights of node 5 pass the end");
  // The weights are still one byte short here, yet the expected message is about the blob: its
  // bounds are checked before those of the weights. The message names no node, since where half
  // the blob ends depends on the sizes of the graphs.
  stored.blob.resize(stored.blob.size() / 2);
  expect_refusal(stored, -1, "passes the end of the blob");
}

TEST_F(ProgramLoad, AgainUnderTheSameIdReplacesTheSubgraphs) {
  ASSERT_EQ(load(three_adders().serialize(), {.id = 1}), 0);
  // Takes the old handle out of the fixture, so that handle_ afterwards is what the second load
  // wrote and the comparison below can't pass on a leftover pointer.
  VelkorNNGraph* const first = std::exchange(handle_, nullptr);
  ASSERT_EQ(load(chain_of({adder(5)}).serialize(), {.id = 1}), 0);
  EXPECT_EQ(handle_, first);
  // One, not four: the three subgraphs of the first load are gone and the single adder of the
  // second remains.
  EXPECT_EQ(graphs_alive(), 1);
  EXPECT_EQ(amount_added(), 5);

  // Without intermediate tensors the program has no buffer to lose.
  uint32_t size = 1;
  // The size starts at 1, so reading 0 shows that the call wrote it. With nothing to place in a
  // buffer, a null pointer is accepted below and the program still runs.
  ASSERT_EQ(gpe_get_buffer_size(handle_, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(gpe_set_buffer_ptr(handle_, nullptr), 0);
  EXPECT_EQ(amount_added(), 5);
}

// A load under the id of a live program takes its subgraphs first; where the load then fails, whether its blob does not
// read or a subgraph does not load, it leaves the id empty: the old handle names nothing, and the id takes a new load.
TEST_F(ProgramLoad, OneThatFailsOverALiveProgramLeavesTheIdEmpty) {
  // The first two failures, a blob cut to 48 bytes and a chain that loops, come while the blob is
  // read. The third passes that stage and fails when a subgraph loads. All three must end in the
  // same state.
  SerializedProgram cut = three_adders().serialize();
  cut.blob.resize(48);
  ProgramWriter returning = three_adders();
  returning.nodes[2].next = 7;
  ProgramWriter damaged = three_adders();
  damaged.nodes[2].graph.resize(200);
  const struct {
    SerializedProgram stored;
    int32_t status;
  } failures[] = {{cut, kBadSerializedData},
                  {returning.serialize(), kBadSerializedData},
                  {damaged.serialize(), kBadSerializedData}};
  for (const auto& [stored, status] : failures) {
    // Each round puts a live program under id 7 first. The failing load of the round before has
    // emptied the id, so this is a new program and not a replacement.
    ASSERT_EQ(load(chain_of({adder(5)}).serialize(), {.id = 7}), 0);
    const std::span blob = keep(stored.blob);
    const std::span<uint8_t> buffer = keep(ByteVector(stored.buffer_size, kPoison));
    VelkorNNGraph* again = nullptr;
    // Calls the API directly instead of the fixture's load, so that handle_ keeps the old handle
    // and the lines below can show what has become of it.
    EXPECT_EQ(gpe_deserialize_graph(env(), &again, 7, blob.data(), blob.size(), nullptr, 0, nullptr, 0, buffer.data()),
              status);
    EXPECT_EQ(again, nullptr);
    uint32_t id = 0;
    // From here the old handle serves only as something to look up. Asking for its id, executing
    // it and deleting it must each answer -1.
    EXPECT_EQ(gpe_get_id_from_graph(env(), &id, handle_), -1);
    Bindings io = bind();
    EXPECT_EQ(execute(io), -1);
    EXPECT_EQ(ProgramRegistry::instance().find(7), nullptr);
    EXPECT_EQ(graphs_alive(), 0);
    // The delete is refused, but the handle is dropped from the fixture all the same. Left in
    // place, it would still name nothing when the next round or the teardown came to it.
    EXPECT_EQ(gpe_delete(env(), std::exchange(handle_, nullptr)), -1);
  }
  ASSERT_EQ(load(chain_of({adder(5)}).serialize(), {.id = 7}), 0);
  EXPECT_EQ(amount_added(), 5);
}

// Runs a call on a thread of its own, which a test that finds it hanging leaves behind instead of waiting for it.
std::future<int32_t> on_own_thread(std::function<int32_t()> call) {
  // The future has to be taken before the task moves into the thread. It comes from a
  // packaged_task, so its destructor does not wait, whereas that of a future from std::async would
  // block the test on the very call that hangs.
  std::packaged_task<int32_t()> task(std::move(call));
  std::future<int32_t> result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

bool returns(const std::future<int32_t>& call) {
  // Waits up to 20 seconds and leaves the result in the future. Ask this before get(), which has
  // no limit and would hang along with the call.
  return call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// A load under the id of a program that another thread executes waits for the execution, which runs the program as it
// was, and then replaces the subgraphs under the same handle. From inside the program's own execution it is refused.
TEST_F(ProgramLoad, AgainWhileTheProgramRunsWaitsForTheExecution) {
  const SerializedProgram other = chain_of({adder(2), adder(20)}).serialize();
  const std::span blob = keep(other.blob);
  const std::span<uint8_t> buffer = keep(ByteVector(other.buffer_size, kPoison));
  // Both attempts, the one from inside the execution and the one from another thread, make this
  // same call with the same blob and buffer. The differing outcomes therefore come from who calls,
  // not from what is loaded.
  const auto load_other = [&, this](VelkorNNGraph** loaded) {
    return gpe_deserialize_graph(env(), loaded, 7, blob.data(), blob.size(), nullptr, 0, nullptr, 0, buffer.data());
  };
  VelkorNNGraph* from_inside = nullptr;
  int32_t inside = 0;
  // The status starts at 0, so the -1 expected below also proves that the probe ran.
  const Probe reload_inside([&](const Probe::Call&) { inside = load_other(&from_inside); });
  Gate gate;
  GraphWriter second = adder(10);
  // The probe is added ahead of the gate, and the test reads the probe's result as soon as the
  // gate is reached. With the two swapped, the execution would be held before the reload from
  // inside had been tried.
  reload_inside.add_to(second);
  gate.add_to(second);
  ASSERT_EQ(load(chain_of({adder(1), second, adder(100)}).serialize(), {.id = 7}), 0);
  VelkorNNGraph* const first = handle_;

  Bindings io = bind();
  // The bindings belong to the execution until it returns, so the outputs are read only after
  // running.get() below.
  std::future<int32_t> running = on_own_thread([&] { return execute(io); });
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  EXPECT_EQ(inside, -1);
  EXPECT_EQ(from_inside, nullptr);
  EXPECT_TRUE(log_.contains("gpe_deserialize_graph of program 7 refused: its own execution holds it"));

  VelkorNNGraph* again = nullptr;
  std::future<int32_t> reloading = on_own_thread([&] { return load_other(&again); });
  // The log line has to appear while the gate still holds the execution. Opening the gate first
  // would let the execution end before the load arrived, and nothing would have waited.
  EXPECT_TRUE(eventually([&] { return log_.contains("Program 7 is in use; the load waits for its calls"); }));
  gate.open();
  ASSERT_TRUE(returns(running)) << "the execution waits";
  ASSERT_TRUE(returns(reloading)) << "the load waits";
  EXPECT_EQ(running.get(), 0);
  // The inputs are 0 to 3, so 111 to 114 come from the old adders, 1 + 10 + 100. The waiting load
  // has changed nothing in the middle of the chain.
  EXPECT_THAT(io.read_outputs()[0].codes(), ElementsAre(111, 112, 113, 114));
  EXPECT_EQ(reloading.get(), 0) << log_.text();
  EXPECT_EQ(again, first);
  // Now 2 + 20 = 22 through the same handle, with two subgraphs alive instead of three.
  EXPECT_EQ(amount_added(), 22);
  EXPECT_EQ(graphs_alive(), 2);
}

// A program owns its subgraphs: whatever takes it out of the registry deletes them with it, not only gpe_delete.
TEST_F(ProgramLoad, AProgramThatIsTakenOutTakesItsSubgraphs) {
  ProgramRegistry& registry = ProgramRegistry::instance();
  const std::span<uint8_t> blob = keep(three_adders().serialize().blob);
  // Goes through the registry's own steps instead of the API. This load reads the chain but loads
  // no subgraph, as the count of one after a single graph is attached shows. That leaves a program
  // whose load is still open.
  const auto [outcome, program] = registry.load(env(), blob, 0, kivra::GraphOwner::Client);
  ASSERT_EQ(outcome, ProgramRegistry::Loading::Read);
  const std::span<uint8_t> serialized = keep(adder(1).serialize().graph);
  VelkorNNGraph* graph = nullptr;
  ASSERT_EQ(velkor_nn_deserialize_graph(env(), &graph, 0, serialized.data(), serialized.size(), nullptr, 0, nullptr, 0),
            0);
  // With this the graph passes to the program, so the test does not delete it itself.
  ASSERT_TRUE(program->chain()[0].attach_graph(graph));
  EXPECT_EQ(graphs_alive(), 1);
  // Ending the load as failed takes the program out of the registry and deletes the attached
  // graph. The program pointer must not be used after this line.
  registry.finish_load(*program, false);
  EXPECT_EQ(graphs_alive(), 0);
}

TEST_F(ProgramLoad, APlainGraphIsNoProgramWhateverItsId) {
  constexpr uint32_t kMarker = 0x47504550;
  ASSERT_EQ(load_plain(adder(3), {.id = kMarker}), 0);
  // Programs are told apart by the registry, not by the number a graph was loaded under. The plain
  // graph keeps its id, and the calls below treat it as something with no intermediate buffer.
  EXPECT_EQ(ProgramRegistry::instance().find(kMarker), nullptr);
  EXPECT_EQ(amount_added(), 3);
  uint32_t id = 0, size = 1;
  EXPECT_EQ(gpe_get_id_from_graph(env(), &id, handle_), 0);
  EXPECT_EQ(id, kMarker);
  EXPECT_EQ(gpe_get_buffer_size(handle_, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(gpe_set_buffer_ptr(handle_, nullptr), 0);
  VelkorNNGraph* updated = nullptr;
  // The one call here that has no meaning for a plain graph: it answers with its own status
  // instead of a plain -1.
  EXPECT_EQ(gpe_load_apirec_and_update(&updated, handle_, nullptr, 0, env(), 0, 0), kivra::gpe::kNotAProgram);
}

TEST_F(ProgramLoad, TellsItsBufferSizeAndWhereItsWeightsLie) {
  const ProgramWriter writer = three_adders(kAppended);
  const ByteVector blob = writer.serialize().blob;
  uint64_t size = 0;
  EXPECT_EQ(gpe_deserialize_get_buffer_size(blob.data(), blob.size(), &size), 0);
  // The last intermediate tensor starts at 256 and takes 4 bytes, hence 260. The size is read from
  // the blob alone, before anything is loaded, so a client can allocate the buffer first.
  EXPECT_EQ(size, 260u);
  // The bytes of a subgraph are not a program, and their first 100 are enough to tell.
  EXPECT_EQ(gpe_deserialize_get_buffer_size(writer.nodes[0].graph.data(), 100, &size), kivra::gpe::kNotAProgram);

  std::vector<GpeWeightOffset> offsets;
  ASSERT_EQ(Vrek_gpe_getWeightOffset(blob.data(), blob.size(), offsets), 0);
  ByteString weights;
  for (const GpeWeightOffset& each : offsets) {
    // The offset counts from the start of that subgraph's pickle, not from the start of the blob.
    // Joined in the order returned, the pieces must equal the weights that the writer stores
    // apart.
    weights.append(std::span(static_cast<const uint8_t*>(each.pickle) + each.weight_offset, each.weight_size));
  }
  EXPECT_EQ(weights, writer.serialize_with_weights_apart().weights);

  const ByteVector without = three_adders().serialize().blob;
  // Constants that lie inline in the graphs have no place of their own to report, so the call
  // fails instead of returning an empty list as success.
  EXPECT_EQ(Vrek_gpe_getWeightOffset(without.data(), without.size(), offsets), -1);
}

// The answer for what is no program goes where the runtime's other lines of the call go.
TEST_F(ProgramLoad, ABlobThatIsNoProgramIsToldInTheRuntimesLog) {
  // The callback is a plain function pointer, so the lambda can't capture. A static is what it can
  // still reach, and it has to be cleared because it outlives one run of the test.
  static std::string lines;
  lines.clear();
  velkor_nn_set_log_callback([](int, const char* format, va_list args) {
    // A longer line is cut to 255 characters and a terminator by vsnprintf. The text looked for is
    // far shorter.
    char line[256];
    std::vsnprintf(line, sizeof line, format, args);
    lines += line;
  });
  const ByteVector graph = adder(3).serialize().graph;
  uint64_t size = 0;
  log_.clear();
  EXPECT_EQ(gpe_deserialize_get_buffer_size(graph.data(), graph.size(), &size), kivra::gpe::kNotAProgram);
  // Taken back before the checks, so that later lines of the runtime don't go on being collected
  // here.
  velkor_nn_set_log_callback(nullptr);
  EXPECT_THAT(lines, HasSubstr("gpe_deserialize_get_buffer_size: not a program blob"));
  EXPECT_THAT(log_.text(), Not(HasSubstr(" <E> "))) << "no error line goes to the debug output";
}

TEST_F(ProgramLoad, ValidationReportsTheWorstSubgraph) {
  constexpr auto kNoFit = static_cast<int32_t>(kivra::PickleFit::None);
  constexpr auto kInexactFit = static_cast<int32_t>(kivra::PickleFit::Inexact);
  // Judges a blob against a fixed device with 8 << 20 = 8388608 bytes of VTCM and architecture 75.
  // The graphs below differ from it in the architecture they ask for. No weights are passed, so a
  // blob whose weights lie apart can be judged too.
  const auto validate = [&](const ByteVector& blob) {
    const velkor_nn_device_info_t device = {.vtcm_size = 8 << 20, .arch = 75, .dulmar_threads = 1, .core_count = 1};
    return gpe_validate_pickle(env(), &device, blob.data(), blob.size());
  };
  const auto for_architecture = [](uint32_t architecture) {
    return adder(1).serialize({.constants = Constants::kAppended, .least_architecture = architecture}).graph;
  };
  // What a single matching graph gets is measured, not assumed, and a program of matching
  // subgraphs must get the same. It must differ from None, or the comparisons below would prove
  // little.
  const int32_t usual = validate(for_architecture(75));
  ASSERT_NE(usual, kNoFit);
  ProgramWriter writer = three_adders(kAppended);
  EXPECT_EQ(validate(three_adders().serialize().blob), usual);
  EXPECT_EQ(validate(writer.serialize().blob), usual);
  EXPECT_EQ(validate(writer.serialize_with_weights_apart().blob), usual);

  // The middle subgraph is a worse fit than the one after it, so a result that merely kept the
  // last answer would be wrong here.
  writer.nodes[1].graph = for_architecture(73);
  EXPECT_EQ(validate(writer.serialize().blob), kInexactFit);
  // The changes add up. With fits of usual, Inexact and None in one chain, the answer is None.
  writer.nodes[2].graph = for_architecture(99);
  EXPECT_EQ(validate(writer.serialize_with_weights_apart().blob), kNoFit);
  // Sixty-four zero bytes are no graph at all. That error outranks the None of the last subgraph,
  // and a program with no subgraphs is an error as well.
  writer.nodes[0].graph = ByteVector(64);
  EXPECT_EQ(validate(writer.serialize().blob), -1);
  EXPECT_EQ(validate(ProgramWriter().serialize().blob), -1);
}

// Three adders, each with a checksum of its own, whose patches give them new amounts.
class ProgramPatch : public ProgramTest {
 protected:
  // Gives the adders of 1, 10 and 100 the checksums 1, 2 and 3, which is how a patch is matched to
  // its graph. The records must be added before serializing. The interface number is read from the
  // first graph and used in the patches for all three, which differ only in amount and checksum.
  void SetUp() override {
    for (uint32_t i = 0; i < graphs_.size(); ++i) graphs_[i].add_aux_record(checksum_record(i + 1));
    interface_ = graphs_[0].serialize().interface_numbers.begin()->second;
    ASSERT_EQ(load(chain_of(graphs_).serialize()), 0);
  }

  // The op reads its amount when it is compiled, which takes a quantization record.
  ByteVector patch(uint32_t checksum, uint8_t amount) const {
    // Pool 1 holds the amount as a single byte. Without the requantize record the new byte would
    // be stored, but the compiled op would go on adding the old one.
    return PatchWriter(checksum).replace_pool(1, ByteVector{amount}).requantize(interface_, {}).serialize();
  }
  // Those of 2, 30 and 200.
  std::vector<ByteVector> raising() const { return {patch(1, 2), patch(2, 30), patch(3, 200)}; }

  int32_t apply(const ByteVector& bytes) const {
    return gpe_apply_graph_patch(env(), handle_, bytes.data(), bytes.size());
  }

  // What an execution gives: the first subgraph's output, in the intermediate buffer, and the program's.
  std::pair<ByteVector, std::vector<double>> results() const {
    // The buffer is read after the execution, which fills it, and its bytes are copied, so a later
    // run can't change a result already taken. Together the two parts tell a change in the first
    // subgraph from one further down.
    Bindings io = bind();
    EXPECT_EQ(execute(io), 0) << log_.text();
    return {ByteVector(intermediate_.begin(), intermediate_.begin() + kCodes.dims[3]), io.read_outputs()[0].codes()};
  }

  std::vector<GraphWriter> graphs_ = {adder(1), adder(10), adder(100)};
  uint32_t interface_ = 0;
};

TEST_F(ProgramPatch, EachPatchReachesItsSubgraph) {
  const ByteVector all = write_program_patch(raising());
  // Too few patches for the chain are refused as a whole. The sum stays 111, though both patches
  // present would have fitted their subgraphs.
  EXPECT_EQ(apply(write_program_patch({patch(1, 2), patch(2, 30)})), -1);
  EXPECT_EQ(amount_added(), 111);
  EXPECT_EQ(apply({all.begin(), all.end() - 1}), -1);
  EXPECT_EQ(amount_added(), 111);
  EXPECT_EQ(apply(all), 0);
  EXPECT_EQ(amount_added(), 232);
  // The first input is 0, so the first subgraph's output is its new amount, 2.
  EXPECT_EQ(intermediate_[0], 2);
  // Patches go to subgraphs by position and are not sorted out by checksum. The second subgraph
  // gets the patch meant for the third and refuses it.
  EXPECT_EQ(apply(write_program_patch({patch(1, 2), patch(3, 200), patch(2, 30)})), -1);
  EXPECT_TRUE(log_.contains("failed to apply patch to subgraph 1"));

  // The total starts at 99, so a value left unwritten would show. The measurements of the
  // subgraphs are then taken from it one by one and must leave 0: the program's figure is their
  // sum. The 7 in the other field has to survive.
  velkor_nn_patch_measurement_t unused, part, total = {7, 99};
  EXPECT_EQ(gpe_get_apply_graph_patch_profiling(env(), handle_, nullptr, &total), -1);
  ASSERT_EQ(gpe_get_apply_graph_patch_profiling(env(), handle_, &unused, &total), 0);
  for (const auto& node : program().chain()) {
    velkor_nn_get_apply_graph_patch_profiling(env(), node.graph(), &unused, &part);
    total.value -= part.value;
  }
  EXPECT_THAT(total, ::testing::FieldsAre(7, 0));

  ASSERT_EQ(load_plain(graphs_[1]), 0);
  // The same call takes a bare patch, without the wrapping for programs, when the handle is a
  // plain graph.
  EXPECT_EQ(apply(patch(2, 30)), 0);
  EXPECT_EQ(amount_added(), 30);
}

// Two programs loaded from one blob read one buffer of weights in place. While one is patched again and again on
// another thread, every execution of the other adds the amounts of one patch or of the other, never some of each:
// also where only its second and fourth subgraphs read those weights, so that while its third runs it holds the turn
// of none of the graphs that the patch writes for.
TEST_F(ProgramPatch, AnotherProgramThatReadsTheWeightsInPlaceSeesAllOfAPatchOrNone) {
  // Adding 0 leaves the sums alone, while the checksum 4 lets the patch for this place in the
  // chain be matched.
  GraphWriter adds_nothing = adder(0);
  adds_nothing.add_aux_record(checksum_record(4));
  ProgramWriter two_read = chain_of({graphs_[0], graphs_[1], adds_nothing, graphs_[2]}, kAppended);
  // Their constants inline, the first and the third read none of the buffer.
  two_read.nodes[0].graph = graphs_[0].serialize().graph;
  two_read.nodes[2].graph = adds_nothing.serialize().graph;
  // Each case lists the sums that one whole patch can give. In the second the first subgraph has
  // its own inline amount, which a patch of the other program can't reach, so its patch keeps 1
  // and the raised sum is 1 + 30 + 0 + 200 = 231. A mix would show as 131 or 211.
  const struct {
    const char* name;
    ProgramWriter program;
    std::vector<ByteVector> patches[2];
    std::set<double> wholes;
  } kCases[] = {
      {"every subgraph reads them",
       chain_of(graphs_, kAppended),
       {{patch(1, 1), patch(2, 10), patch(3, 100)}, raising()},
       {111, 232}},
      {"two of four read them",
       two_read,
       {{patch(1, 1), patch(2, 10), patch(4, 0), patch(3, 100)},
        {patch(1, 1), patch(2, 30), patch(4, 0), patch(3, 200)}},
       {111, 231}},
  };
  for (const auto& [name, program, program_patches, wholes] : kCases) {
    SCOPED_TRACE(name);
    const SerializedProgram stored = program.serialize_with_weights_apart();
    ASSERT_FALSE(stored.weights.empty());
    const std::span<uint8_t> blob = keep(stored.blob);
    const velkor_nn_tagged_arg_t weights = buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, keep(stored.weights));
    // Called twice with the same blob and the same weights argument, which is what makes the two
    // programs share one buffer. The intermediate buffers stay separate.
    const auto load_program = [&](VelkorNNGraph*& handle, std::span<uint8_t> intermediate) {
      return gpe_deserialize_graph(env(), &handle, 0, blob.data(), blob.size(), nullptr, 0, &weights, 1,
                                   intermediate.data());
    };
    unload();
    intermediate_ = keep(ByteVector(stored.buffer_size, kPoison));
    ASSERT_EQ(load_program(handle_, intermediate_), 0) << log_.text();
    VelkorNNGraph* patched = nullptr;
    ASSERT_EQ(load_program(patched, keep(ByteVector(stored.buffer_size, kPoison))), 0) << log_.text();
    ASSERT_EQ(amount_added(), 111);

    const ByteVector patches[] = {write_program_patch(program_patches[0]), write_program_patch(program_patches[1])};
    std::atomic<int> applied = 0;
    std::thread patching([&] {
      // Odd rounds raise and even rounds restore, so round 200 leaves the amounts at 111, as
      // checked after the join.
      for (int i = 1; i <= 200; ++i) {
        const ByteVector& next = patches[i % 2];
        EXPECT_EQ(gpe_apply_graph_patch(env(), patched, next.data(), next.size()), 0);
        applied = i;
      }
    });
    // These sums come from handle_, which is not patched itself. Any change in them has arrived
    // through the shared weights.
    std::set<double> sums;
    while (applied < 200) sums.insert(amount_added());
    patching.join();
    EXPECT_THAT(sums, ::testing::IsSubsetOf(wholes));
    EXPECT_EQ(amount_added(), 111);
    EXPECT_EQ(gpe_delete(env(), patched), 0);
  }
}

// From an op of one program's root, a patch of the other, whose weights the first's later subgraphs read in place, is
// refused: it would wait for the first program's turn, which the execution that the op is part of holds.
TEST_F(ProgramPatch, OneFromInsideAProgramThatReadsTheWeightsIsRefused) {
  const ByteVector raised = write_program_patch(raising());
  VelkorNNGraph* other = nullptr;
  int32_t from_inside = 0;
  // Both programs contain this probe, and it does nothing while other is null. That keeps it quiet
  // until the second program is loaded and again once the handle has been taken away below.
  const Probe patch_other([&](const Probe::Call&) {
    if (other != nullptr) from_inside = gpe_apply_graph_patch(env(), other, raised.data(), raised.size());
  });
  GraphWriter root = graphs_[0];
  patch_other.add_to(root);
  ProgramWriter chain = chain_of({root, graphs_[1], graphs_[2]}, kAppended);
  // The root gets its constants inline, so it reads none of the shared buffer. The op then runs in
  // a subgraph that the patch doesn't write for, and the refusal has to consider the whole program
  // under execution.
  chain.nodes[0].graph = root.serialize().graph;
  const SerializedProgram stored = chain.serialize_with_weights_apart();
  const velkor_nn_tagged_arg_t weights = buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, keep(stored.weights));
  unload();
  for (VelkorNNGraph** loaded : {&handle_, &other}) {
    ASSERT_EQ(gpe_deserialize_graph(env(), loaded, 0, stored.blob.data(), stored.blob.size(), nullptr, 0, &weights, 1,
                                    keep(ByteVector(stored.buffer_size)).data()),
              0)
        << log_.text();
  }

  EXPECT_EQ(amount_added(), 111);
  EXPECT_EQ(from_inside, -1);
  EXPECT_TRUE(
      log_.contains("Patch of program " + std::to_string(program().id()) + " refused: its own execution holds it"))
      << log_.text();
  // The same patch now comes from outside an execution and succeeds. The running program shows 1 +
  // 30 + 200 = 231, its inline 1 untouched. Taking the handle out of other keeps the probe from
  // patching again during that run.
  VelkorNNGraph* const patched = std::exchange(other, nullptr);
  EXPECT_EQ(gpe_apply_graph_patch(env(), patched, raised.data(), raised.size()), 0);
  EXPECT_EQ(amount_added(), 231);
  EXPECT_EQ(gpe_delete(env(), patched), 0);
}

// Whichever subgraph refuses its patch, and however the barrel falls short, none of them is patched.
TEST_F(ProgramPatch, OneThatALaterSubgraphRefusesChangesNone) {
  // Drops bytes from the end. Used on one patch before wrapping, it leaves the barrel's own sizes
  // right; used on the finished barrel, it makes the last entry run past the end.
  const auto cut = [](ByteVector bytes, size_t by) { return ByteVector(bytes.begin(), bytes.end() - by); };
  const ByteVector all = write_program_patch(raising());
  // In each case the first patch is good and a later one is bad. Applying them one by one would
  // leave the first subgraph adding 2, with a sum of 112 instead of 111.
  const struct {
    const char* name;
    ByteVector program_patch;
    const char* reason;
  } kCases[] = {
      {"another graph's", write_program_patch({patch(1, 2), patch(3, 30), patch(3, 200)}), "Bad checksum"},
      {"a pool it lacks",
       write_program_patch({patch(1, 2), PatchWriter(2).replace_pool(2, ByteVector{30}).serialize(), patch(3, 200)}),
       "Failed to update replaceable mempool"},
      {"an interface it lacks",
       write_program_patch({patch(1, 2), PatchWriter(2).requantize(999, {}).serialize(), patch(3, 200)}),
       "bad interface index 999"},
      {"cut short in itself", write_program_patch({patch(1, 2), cut(patch(2, 30), 1), patch(3, 200)}),
       "lies past the patch's end"},
      {"the last cut short", cut(all, 1), "subgraph 2: patch out of bounds"},
  };
  const auto [first_before, before] = results();
  for (const auto& [name, program_patch, reason] : kCases) {
    SCOPED_TRACE(name);
    log_.clear();
    EXPECT_EQ(apply(program_patch), -1);
    EXPECT_THAT(log_.text(), HasSubstr(reason));
    EXPECT_EQ(results(), std::pair(first_before, before));
  }
  EXPECT_THAT(before, ElementsAre(111, 112, 113, 114));
}

TEST_F(ProgramPatch, AWholeOneGivesWhatPatchingEachSubgraphAloneGives) {
  const std::vector<ByteVector> parts = raising();
  // Patches the subgraphs through the runtime's own call, past the program, to get the result that
  // the whole patch is measured against. It must be taken before the reload, which brings back the
  // old amounts.
  for (size_t i = 0; i < parts.size(); ++i) {
    VelkorNNGraph* subgraph = program().chain()[i].graph();
    ASSERT_EQ(velkor_nn_apply_graph_patch(env(), subgraph, parts[i].data(), parts[i].size()), 0) << log_.text();
  }
  const auto alone = results();
  ASSERT_EQ(load(chain_of(graphs_).serialize()), 0);
  ASSERT_EQ(apply(write_program_patch(parts)), 0) << log_.text();
  EXPECT_EQ(results(), alone);
  EXPECT_THAT(alone.second, ElementsAre(232, 233, 234, 235));
}

// An execution beside the patches sees each of them whole or not at all.
TEST_F(ProgramPatch, ExecutionsBesideItSeeAllOfOneOrNone) {
  constexpr int kRounds = 1000;
  const ByteVector raise = write_program_patch(raising());
  const ByteVector restore = write_program_patch({patch(1, 1), patch(2, 10), patch(3, 100)});
  std::atomic<bool> patching = true;
  // The flag is already true when this thread starts, and it is the loop's only way out. Here the
  // patched program itself is executed, so a torn patch would give a sum such as 2 + 10 + 100 =
  // 112.
  std::future<std::set<double>> executing = std::async(std::launch::async, [&] {
    std::set<double> seen;
    while (patching) seen.insert(watched("gpe_execute_novalidate", [&] { return amount_added(); }));
    return seen;
  });
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(watched("gpe_apply_graph_patch", [&] { return apply(round % 2 == 0 ? raise : restore); }), 0);
  }
  // Must come before executing.get(), which waits for the loop to end.
  patching = false;
  EXPECT_THAT(executing.get(), ::testing::IsSubsetOf({111.0, 232.0}));
}

TEST_F(ProgramLoad, DeferredCompilesRunInEverySubgraph) {
  // The option is given to the program's load and one call on the program's handle then runs the
  // compiles. The sum of 111 needs all three subgraphs to work, so one left out would show.
  ASSERT_EQ(load(three_adders().serialize(), {{{"deferred_compiles", "1"}}}), 0);
  EXPECT_EQ(gpe_run_deferred_compiles(env(), handle_), 0) << log_.text();
  EXPECT_EQ(amount_added(), 111);
}

}  // namespace
}  // namespace vrek::testing
