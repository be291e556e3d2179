// Auxiliary graphs, which run once.

#include "runtime_api/programs/aux_blob.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

class AuxGraphs : public ProgramTest {
 protected:
  VelkorNNGraph* load_aux(const ByteVector& bytes, int32_t status = 0) {
    VelkorNNGraph* aux = nullptr;
    EXPECT_EQ(gpe_aux_graph_deserialize(env(), keep(bytes).data(), bytes.size(), &aux), status);
    return aux;
  }

  int32_t run(VelkorNNGraph* aux, const ByteVector& input, ByteVector& output,
              const std::vector<uint64_t>& sizes = {}) const {
    return gpe_aux_graph_execute(env(), aux, input.data(), input.size(), output.data(), output.size(), sizes.data(),
                                 sizes.size());
  }

  const ByteVector first_ = adder(1).serialize().graph;
  const ByteVector blob_ = write_aux_blob({first_, adder(10).serialize(kAppended).graph});
  const ByteVector inputs_ = write_aux_inputs({{1, 2, 3, 4, 99}, {5, 6, 7, 8}});
};

TEST_F(AuxGraphs, HandWrittenBlobParses) {
  const ByteString blob =
      ByteString().text("PEPG").u32({2, 7, 2, 30, 40}).u64({3}).text("abc").u32({9, 0}).u64({1}).text("d");
  const auto records = kivra::gpe::parse_aux_blob(blob);
  ASSERT_TRUE(records && records->size() == 2);
  EXPECT_THAT(records->front().tensor_ids, ElementsAre(30, 40));
  EXPECT_EQ(records->back().node_id, 9u);
  EXPECT_EQ(asText(records->front().graph), "abc");
  EXPECT_EQ(asText(records->back().graph), "d");
  forEachTruncation(blob, [](auto cut) { EXPECT_FALSE(kivra::gpe::parse_aux_blob(cut)); });
}

TEST_F(AuxGraphs, OfABlobEachTakeTheirInputAndAreGone) {
  ByteVector output(10);
  VelkorNNGraph* const aux = load_aux(blob_);
  EXPECT_EQ(graphs_alive(), 2);
  EXPECT_EQ(run(aux, inputs_, output, {6, 4}), 0) << log_.text();
  EXPECT_THAT(output, ElementsAre(2, 3, 4, 5, 0, 0, 15, 16, 17, 18));
  EXPECT_EQ(run(load_aux(write_aux_blob({})), {}, output, {0}), 0);
}

TEST_F(AuxGraphs, AreGoneAfterAFailureToo) {
  const struct {
    ByteVector inputs;
    std::vector<uint64_t> sizes;
    int32_t status;
    const char* message;
  } faults[] = {
      {inputs_, {}, -1, "constpool_sizes is required"},
      {{inputs_.begin(), inputs_.end() - 5}, {4, 4}, -1, "input buffer underrun for subgraph 1"},
      {{inputs_.begin(), inputs_.end() - 1}, {4, 4}, -1, "input_size 4 overruns buffer for subgraph 1"},
      {inputs_, {5, 4}, -1, "skipping subgraph 1 (need 4, 3 remaining)"},
      {inputs_, {5, 3}, kBufferTooSmall, "Need 4 bytes of data for output 0"},
      {write_aux_inputs({{1}}), {4, 4}, kBufferTooSmall, "Expected 4 bytes of data for input 0"},
  };
  for (const auto& [inputs, sizes, status, message] : faults) {
    ByteVector output(8);
    EXPECT_EQ(run(load_aux(blob_), inputs, output, sizes), status) << message;
    EXPECT_TRUE(log_.contains(message)) << message;
    EXPECT_EQ(graphs_alive(), 0);
  }
  // A closed environment refuses the run before anything runs, and uses them up all the same.
  ByteVector output(8);
  VelkorNNGraph* const aux = load_aux(blob_);
  const uint64_t sizes[] = {4, 4};
  const velkor_nn_env_t closed = Environment().handle();
  EXPECT_EQ(gpe_aux_graph_execute(closed, aux, inputs_.data(), inputs_.size(), output.data(), output.size(), sizes, 2),
            -1);
  EXPECT_EQ(graphs_alive(), 0);
  EXPECT_EQ(load_aux(write_aux_blob({first_, ByteVector(64)}), kBadSerializedData), nullptr);
}

TEST_F(AuxGraphs, ASingleOneStaysUntilItIsGivenAnOutput) {
  VelkorNNGraph* const aux = load_aux(first_);
  ByteVector output;
  EXPECT_EQ(run(aux, {1, 2, 3, 4}, output), 0);
  EXPECT_EQ(run(nullptr, {1, 2, 3, 4}, output), -1) << "no graph stays where none is named";
  output.resize(4);
  EXPECT_EQ(run(aux, {1, 2, 3, 4}, output), 0);
  EXPECT_THAT(output, ElementsAre(2, 3, 4, 5));
}

TEST_F(AuxGraphs, CanBeDeletedWithoutRunning) {
  VelkorNNGraph* const single = load_aux(first_);
  EXPECT_EQ(gpe_delete_aux_graphs(env(), nullptr, load_aux(blob_)), 0);
  EXPECT_EQ(gpe_delete_aux_graphs(env(), nullptr, nullptr), 0);
  EXPECT_EQ(graphs_alive(), 1);
  EXPECT_EQ(gpe_delete_aux_graphs(env(), nullptr, single), 0);
}

// A holder of auxiliary graphs is no program: it takes no program id, a load under one never reaches it, and the doors
// of programs refuse it, leaving it to run as it would have.
TEST_F(AuxGraphs, AreKeptApartFromEveryProgram) {
  VelkorNNGraph* const aux = load_aux(blob_);
  uint32_t id = 0;
  EXPECT_EQ(gpe_get_id_from_graph(env(), &id, aux), -1);
  LoadOptions options;
  options.id = 1;
  ASSERT_EQ(load(three_adders().serialize(), options), 0);
  EXPECT_NE(handle_, aux);

  Bindings io = bind();
  EXPECT_EQ(gpe_execute_novalidate(env(), aux, io.inputs.data(), 1, io.outputs.data(), 1), -1);
  EXPECT_EQ(gpe_delete(env(), aux), -1);
  EXPECT_EQ(gpe_set_buffer_ptr(aux, nullptr), -1);
  uint32_t size = 0;
  EXPECT_EQ(gpe_get_buffer_size(aux, &size), -1);
  EXPECT_EQ(gpe_delete_aux_graphs(env(), aux, nullptr), 0) << "no program's auxiliary graphs, and no holder";

  ByteVector output(10);
  EXPECT_EQ(run(aux, inputs_, output, {6, 4}), 0) << log_.text();
  EXPECT_THAT(output, ElementsAre(2, 3, 4, 5, 0, 0, 15, 16, 17, 18));
  EXPECT_EQ(amount_added(), 111);
}

// The auxiliary doors take neither a program nor a graph that a program owns: they refuse it, and the program runs on.
TEST_F(AuxGraphs, RefuseAProgramAndWhatItOwns) {
  ASSERT_EQ(load(three_adders().serialize()), 0);
  const int alive = graphs_alive();
  VelkorNNGraph* const subgraph = program().chain()[1].graph();
  for (VelkorNNGraph* const owned : {handle_, subgraph}) {
    ByteVector output(4);
    EXPECT_EQ(run(owned, {1, 2, 3, 4}, output, {4}), -1);
    EXPECT_THAT(output, ElementsAre(0, 0, 0, 0));
    EXPECT_EQ(gpe_delete_aux_graphs(env(), nullptr, owned), -1);
    EXPECT_EQ(graphs_alive(), alive);
    EXPECT_EQ(amount_added(), 111);
  }
  EXPECT_EQ(velkor_nn_delete(env(), subgraph), -1) << "a program's subgraph is the program's to delete";
  EXPECT_EQ(graphs_alive(), alive);
  EXPECT_EQ(amount_added(), 111);
}

}  // namespace
}  // namespace vrek::testing
