// Every call that makes or changes something, made to fail at each point where the platform can refuse it: the call is
// made once with nothing failing, which counts the points where the platform is asked whether a function of its fails
// (a thread to start, memory to take, a mapping, VTCM, a queue), and then once for each of those points, with that one
// failing. A call that fails leaves the process as it found it: the graphs under their ids, the auxiliary graphs, the
// backend's objects, the memory mapped into the window, the threads and the descriptors. One that copes with the
// failure gives the right bytes, as the same call with nothing failing then does too, and what it made goes again
// whole.
#include <dirent.h>
#include <gmock/gmock.h>
#include <velkor/gpe.h>
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backend/provider/provider.h"
#include "runtime_api/programs/aux_holders.h"
#include "sim/mapping.h"
#include "sim/optional.h"
#include "sim/threads.h"
#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "testing/watchdog.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::failures {
namespace {

size_t open_descriptors() {
  size_t count = 0;
  if (DIR* const folder = opendir("/proc/self/fd")) {
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
  }
  return count;
}

// What a failed call must leave as it was.
struct State {
  int graphs;
  size_t aux_holders;
  std::array<size_t, 5> backend_objects;
  sim::WindowUse window;
  int threads;
  size_t descriptors;

  bool operator==(const State&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const State& state) {
    out << state.graphs << " graphs, " << state.aux_holders << " holders of auxiliary graphs, backend objects";
    for (const size_t count : state.backend_objects) out << " " << count;
    return out << ", " << state.window.mappings << " mappings, " << state.window.reservations << " reservations, "
               << state.window.references << " references, " << state.threads << " threads, " << state.descriptors
               << " descriptors";
  }
};

State state_now(uint32_t first_id) {
  const LogCapture quiet;
  int graphs = 0;
  VelkorNNGraph* graph = nullptr;
  // Asking for no ids reserves none.
  for (uint32_t id = velkor_nn_get_avail_id(0, 0); id > first_id; --id)
    graphs += velkor_nn_get_graph_from_id(0, &graph, id) == 0;
  const std::shared_ptr<daxel::Bundle> bundle = daxel::DaxelProvider::getInstance().getBundle();
  return {graphs,
          kivra::gpe::AuxHolders::instance().size(),
          {bundle->backends.getAllBackends().size(), bundle->contexts.size(), bundle->devices.size(),
           bundle->graphs.size(), bundle->signals.size()},
          sim::window_use(),
          sim::count_threads(""),
          open_descriptors()};
}

// A call, and what its success must give: `check` answers what is wrong, or nothing, and gives back what the call
// made.
struct Change {
  const char* door;
  std::function<int64_t()> call;
  std::function<std::string()> check;
};

Bindings adder_io() { return {{HostTensor::from_codes(kCodes, {0, 1, 2, 3})}, {kCodes}}; }

std::string adds(const Bindings& io, double amount) {
  const std::vector<double> codes = io.read_outputs()[0].codes();
  return codes == std::vector<double>{amount, amount + 1, amount + 2, amount + 3} ? "" : "it adds wrong";
}

class Subjects {
 public:
  Subjects() {
    host::openSkel();
    EXPECT_EQ(velkor_nn_open(nullptr, &env_), 0);
    EXPECT_EQ(
        velkor_nn_deserialize_graph(env_, &graph_, 0, adder_blob_.data(), adder_blob_.size(), nullptr, 0, nullptr, 0),
        0);
    intermediate_.resize(program_.buffer_size);
    EXPECT_EQ(gpe_deserialize_graph(env_, &program_handle_, 0, program_.blob.data(), program_.blob.size(), nullptr, 0,
                                    nullptr, 0, intermediate_.data()),
              0);
    ContextContents contents;
    contents.addGraph("network", adder(5).serialize());
    binary_ = makeContextBinary(contents);
  }

  ~Subjects() {
    gpe_delete(env_, program_handle_);
    velkor_nn_delete(env_, graph_);
    velkor_nn_close(env_);
  }

  std::vector<Change> changes() {
    return {
        {"velkor_nn_open", [this] { return velkor_nn_open(nullptr, &opened_); },
         [this] {
           VelkorNNGraph* graph = nullptr;
           std::string wrong;
           if (velkor_nn_deserialize_graph(opened_, &graph, 0, adder_blob_.data(), adder_blob_.size(), nullptr, 0,
                                           nullptr, 0) != 0) {
             wrong = "a graph does not load in it";
           } else {
             wrong = executes(opened_, graph, 1);
             velkor_nn_delete(opened_, graph);
           }
           if (velkor_nn_close(opened_) != 0) wrong += "; it does not close";
           return wrong;
         }},
        {"velkor_nn_deserialize_graph",
         [this] {
           return velkor_nn_deserialize_graph(env_, &loaded_, 0, adder_blob_.data(), adder_blob_.size(), nullptr, 0,
                                              nullptr, 0);
         },
         [this] {
           const std::string wrong = executes(env_, loaded_, 1);
           return velkor_nn_delete(env_, loaded_) == 0 ? wrong : wrong + "; it is not deleted";
         }},
        {"gpe_deserialize_graph",
         [this] {
           loaded_intermediate_.assign(program_.buffer_size, 0);
           return gpe_deserialize_graph(env_, &loaded_, 0, program_.blob.data(), program_.blob.size(), nullptr, 0,
                                        nullptr, 0, loaded_intermediate_.data());
         },
         [this] {
           const std::string wrong = executes_program(loaded_);
           return gpe_delete(env_, loaded_) == 0 ? wrong : wrong + "; it is not deleted";
         }},
        {"gpe_aux_graph_deserialize",
         [this] { return gpe_aux_graph_deserialize(env_, aux_blob_.data(), aux_blob_.size(), &aux_); },
         [this] {
           const ByteVector inputs = write_aux_inputs({{0, 1, 2, 3}, {0, 1, 2, 3}});
           ByteVector output(8);
           const uint64_t sizes[] = {4, 4};
           const int32_t status =
               gpe_aux_graph_execute(env_, aux_, inputs.data(), inputs.size(), output.data(), output.size(), sizes, 2);
           gpe_delete_aux_graphs(env_, nullptr, aux_);
           if (status != 0) return "they answer " + std::to_string(status);
           return output == ByteVector{1, 2, 3, 4, 10, 11, 12, 13} ? std::string() : "they add wrong";
         }},
        {"contextCreateFromBinary", [this] { return static_cast<int64_t>(client_.load(binary_, "network")); },
         [this] {
           std::array<uint8_t, 4> in{0, 1, 2, 3}, out{};
           ClientTensor input{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, 4}, std::as_writable_bytes(std::span(in))};
           ClientTensor output{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, 4}, std::as_writable_bytes(std::span(out))};
           const Vrek_ErrorHandle_t status = client_.execute(input, output);
           client_.unload();
           if (status != 0) return "it answers " + std::to_string(status);
           return out == std::array<uint8_t, 4>{5, 6, 7, 8} ? std::string() : "it adds wrong";
         }},
        {"the transport's context load",
         [this] {
           return int64_t{
               host::ContextRequest{.contextId = 3, .metadata = metadata_, .graphs = {{1, adder_blob_}}}.load()};
         },
         [] {
           const int64_t added = host::amountAdded({.contextId = 3, .graphId = 1});
           const uint32_t freed = host::freeContext(3, {1});
           if (added != 1) return "it adds " + std::to_string(added);
           return freed == 0 ? std::string() : "it is not freed";
         }},
        {"the transport's graph load",
         [this] { return int64_t{host::GraphRequest{.contextId = 4, .blob = adder_blob_}.load()}; },
         [] {
           const int64_t added = host::amountAdded({.contextId = 4, .graphId = 1});
           const uint32_t freed = host::freeContext(4, {1});
           if (added != 1) return "it adds " + std::to_string(added);
           return freed == 0 ? std::string() : "it is not freed";
         }},
        {"velkor_nn_execute",
         [this] {
           io_ = adder_io();
           return velkor_nn_execute(env_, graph_, io_.inputs.data(), 1, io_.outputs.data(), 1);
         },
         [this] { return adds(io_, 1); }},
        {"gpe_execute_novalidate",
         [this] {
           io_ = adder_io();
           return gpe_execute_novalidate(env_, program_handle_, io_.inputs.data(), 1, io_.outputs.data(), 1);
         },
         [this] { return adds(io_, 111); }},
    };
  }

 private:
  static std::string executes(velkor_nn_env_t env, VelkorNNGraph* graph, double amount) {
    Bindings io = adder_io();
    const int32_t status = velkor_nn_execute(env, graph, io.inputs.data(), 1, io.outputs.data(), 1);
    return status == 0 ? adds(io, amount) : "it answers " + std::to_string(status);
  }

  std::string executes_program(VelkorNNGraph* program) {
    Bindings io = adder_io();
    const int32_t status = gpe_execute_novalidate(env_, program, io.inputs.data(), 1, io.outputs.data(), 1);
    return status == 0 ? adds(io, 111) : "it answers " + std::to_string(status);
  }

  const LogCapture quiet_;
  const ApiClient backend_;  // which keeps the backend there between the calls of those of the table
  const ByteVector adder_blob_ = adder(1).serialize().graph;
  const SerializedProgram program_ = three_adders().serialize();
  const ByteVector aux_blob_ = write_aux_blob({adder(1).serialize().graph, adder(10).serialize().graph});
  const ByteVector metadata_ = host::metadataOf(1);
  ByteVector intermediate_, loaded_intermediate_;
  std::vector<uint8_t> binary_;
  velkor_nn_env_t env_ = 0, opened_ = 0;
  VelkorNNGraph *graph_ = nullptr, *program_handle_ = nullptr, *loaded_ = nullptr, *aux_ = nullptr;
  ApiClient client_;
  Bindings io_ = adder_io();
};

TEST(Failures, AtEachPointOfTheirPlatformLeaveNothingBehind) {
  Subjects subjects;
  const uint32_t first_id = velkor_nn_get_avail_id(0, 0);
  for (const Change& change : subjects.changes()) {
    SCOPED_TRACE(change.door);
    uint64_t points = 0;
    {
      const State before = state_now(first_id);
      const sim::FailurePoint counting;
      ASSERT_EQ(watched(change.door, change.call), 0) << "with nothing failing";
      points = counting.reached();
      EXPECT_EQ(change.check(), "") << "with nothing failing";
      EXPECT_EQ(state_now(first_id), before) << "once what it made has gone";
    }
    EXPECT_GT(points, 0u) << "the platform is never asked";
    for (uint64_t point = 1; point <= points; ++point) {
      const State before = state_now(first_id);
      std::string failed;
      int64_t status = 0;
      {
        const sim::FailurePoint failing(point);
        status = watched(change.door, change.call);
        failed = failing.failed();
      }
      SCOPED_TRACE("failing at point " + std::to_string(point) + " of " + std::to_string(points) + ", " + failed);
      if (status == 0) {
        EXPECT_EQ(change.check(), "") << "after the failure was coped with";
      }
      EXPECT_EQ(state_now(first_id), before) << "the call answered " << status;
      ASSERT_EQ(watched(change.door, change.call), 0) << "the next good call";
      EXPECT_EQ(change.check(), "") << "the next good call";
    }
  }
}

}  // namespace
}  // namespace vrek::testing::failures
