// A chain of subgraphs that each add a constant of their own to four codes.
#pragma once

#include <gmock/gmock.h>
#include <velkor/gpe.h>

#include <deque>

#include "runtime_api/programs/program_registry.h"
#include "testing/byte_fixture.h"
#include "testing/harness/loaded_graph.h"
#include "testing/log_capture.h"
#include "testing/ops/test_ops.h"
#include "testing/writer/program_writer.h"

namespace vrek::testing {

using kivra::GraphStatus, kivra::to_result;
using kivra::gpe::GPEProgram, kivra::gpe::ProgramRegistry;

// What the single-graph functions answer for these faults, and so the program's too.
inline constexpr int32_t kBadSerializedData = to_result(GraphStatus::BadSerializedData);
inline constexpr int32_t kBufferTooSmall = to_result(GraphStatus::BufferTooSmall);
inline constexpr int32_t kAborted = to_result(GraphStatus::Aborted);
using ::testing::ElementsAre, ::testing::HasSubstr, ::testing::Not;

inline const TensorSpec kCodes{"fB", {1, 1, 1, 4}};
inline const Encoding kAppended{.constants = Constants::kAppended};

inline GraphWriter adder(double amount) { return adder(amount, kCodes); }

// The ids run against the chain, so that an order by id would show.
inline ProgramWriter chain_of(const std::vector<GraphWriter>& graphs, const Encoding& encoding = {}) {
  // Each graph reads what the one before it wrote, and the last writes the program's output. Ids
  // are 9, 7, 5 and so on, which leaves room for five graphs, down to id 1.
  ProgramWriter program;
  uint32_t in = program.input(kCodes);
  for (size_t i = 0; i < graphs.size(); ++i) {
    const uint32_t out = i + 1 < graphs.size() ? program.intermediate(kCodes) : program.output(kCodes);
    program.node(graphs[i].serialize(encoding), {in}, {out}, 9 - 2 * i);
    in = out;
  }
  return program;
}

// Each amount has a decimal digit of its own, so a sum of 111 shows that each adder ran once, and
// 101 would show the middle one missing.
inline ProgramWriter three_adders(const Encoding& encoding = {}) {
  return chain_of({adder(1), adder(10), adder(100)}, encoding);
}

class ProgramTest : public ::testing::Test {
 protected:
  // Runs before the destructors of derived fixtures, so what they set up still stands while the
  // program is deleted.
  void TearDown() override {
    unload();
    EXPECT_EQ(ProgramRegistry::instance().find(1), nullptr);
    EXPECT_EQ(graphs_alive(), 0);
  }

  velkor_nn_env_t env() const { return environment_.handle(); }
  // Needs a loaded program, as the result is dereferenced unchecked.
  GPEProgram& program() const { return *GPEProgram::from_handle(handle_); }
  // The spans stay valid until the fixture is destroyed, since growing the deque does not move
  // earlier buffers.
  std::span<uint8_t> keep(const ByteVector& bytes) { return buffers_.emplace_back(bytes).bytes(); }

  // Replaces the program loaded before and returns the status unchecked, so that a test can expect
  // a failure. The options are taken by value because the weights argument is added to them.
  int32_t load(const SerializedProgram& stored, LoadOptions options = {}) {
    unload();
    const std::span blob = keep(stored.blob);
    if (!stored.weights.empty()) {
      options.args.push_back(buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, keep(stored.weights)));
    }
    // Filled with a known pattern instead of zeros, so that a read of codes not yet written is
    // more likely to show.
    intermediate_ = keep(ByteVector(stored.buffer_size, kPoison));
    return gpe_deserialize_graph(env(), &handle_, options.id, blob.data(), blob.size(), options.options.data(),
                                 options.options.size(), options.args.data(), options.args.size(),
                                 intermediate_.data());
  }

  // Passes a lone graph's bytes where a program's blob is expected.
  int32_t load_plain(const GraphWriter& graph, LoadOptions options = {}) {
    return load({graph.serialize().graph, {}, 0, {}, {}}, std::move(options));
  }

  void unload() {
    if (handle_ == nullptr) return;
    // The handle is cleared before the deletion, so a second unload does nothing. A program in tee
    // mode needs a gpe_delete beforehand, as that call only leaves the mode.
    EXPECT_EQ(gpe_delete(env(), std::exchange(handle_, nullptr)), 0);
  }

  static Bindings bind(size_t output_count = 1) {
    return {{HostTensor::from_codes(kCodes, {0, 1, 2, 3})}, std::vector(output_count, kCodes)};
  }

  int32_t execute(Bindings& io) const {
    return gpe_execute_novalidate(env(), handle_, io.inputs.data(), io.inputs.size(), io.outputs.data(),
                                  io.outputs.size());
  }

  // What an execution adds to each code.
  double amount_added() const {
    // The inputs are 0 to 3, so the first output is the amount itself and the others must follow
    // by ones: 111, 112, 113, 114.
    Bindings io = bind();
    EXPECT_EQ(execute(io), 0) << log_.text();
    const std::vector<double> codes = io.read_outputs()[0].codes();
    EXPECT_THAT(codes, ElementsAre(codes[0], codes[0] + 1, codes[0] + 2, codes[0] + 3));
    return codes[0];
  }

  // Ids only grow, so every graph of this test lies between those taken at its start and now.
  int graphs_alive() const {
    const LogCapture quiet;
    int count = 0;
    VelkorNNGraph* graph = nullptr;
    // Counts down from a newly taken id to just above the one taken at the start, adding one for
    // each id that still finds a graph.
    for (uint32_t id = velkor_nn_get_avail_id(env(), 0); id > first_graph_id_; --id) {
      count += velkor_nn_get_graph_from_id(env(), &graph, id) == 0;
    }
    return count;
  }

  // Declared first, so it is already capturing when the environment is made and outlives it.
  // environment_ in turn must precede first_graph_id_, whose initializer calls env().
  LogCapture log_{VELKOR_LOG_WARNING, VREK_LOG_LEVEL_VERBOSE};
  Environment environment_;
  uint32_t first_graph_id_ = velkor_nn_get_avail_id(env(), 0);
  std::deque<GuardedBuffer> buffers_;
  std::span<uint8_t> intermediate_;
  VelkorNNGraph* handle_ = nullptr;
};

}  // namespace vrek::testing
