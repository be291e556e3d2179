// The fixture that the sweeps of failures share: standing graphs and a program in one environment, the doors' calls
// with what their success must give, and the state that a failed call must leave as it found it.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <velkor/gpe.h>
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/provider/provider.h"
#include "backend/router/router.h"
#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "runtime_api/programs/aux_holders.h"
#include "runtime_api/programs/program_registry.h"
#include "sim/mapping.h"
#include "sim/optional.h"
#include "sim/threads.h"
#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "testing/ops/test_ops.h"
#include "testing/watchdog.h"
#include "testing/writer/patch_writer.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::failures {

// This runtime reads no records of the calls that built a graph. While `records_are_graphs`, a record is the graph
// serialized, and the reader loads it, so that a program can be rebuilt from the records of its subgraphs; the bytes
// are kept, as a record's would be, until the sweep lets them go.
inline bool records_are_graphs = false;
inline std::deque<std::vector<uint8_t>> records_read;

inline size_t open_descriptors() {
  size_t count = 0;
  if (DIR* const folder = opendir("/proc/self/fd")) {
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
  }
  return count;
}

// The doors as the public headers declare them, by name alone.
namespace declared {
struct Parameter {
  std::string_view type, name;
};
struct Caller {};
template <auto>
Caller caller_of() {
  return {};
}
template <auto>
Caller caller_of_entry() {
  return {};
}
template <typename F>
int records_of(F) {
  return 0;
}
struct Door {
  std::string_view name;
  Caller call;
  int records;
  std::vector<Parameter> parameters;
};
struct Enumeration {
  std::string_view type;
  std::vector<uint64_t> values;
};
#include "doors.inc"
}  // namespace declared

// Whether a door makes or changes something that a failure of it must not leave behind: a function that opens, loads,
// patches, registers or executes, and an entry of the backend's tables that creates, registers or finalizes.
inline bool changes_state(std::string_view door) {
  static const std::regex function(
      R"((velkor_nn|gpe)(_\w+)*_(open|init|deserialize|load|patch|register|execute)(_\w+)*)");
  static const std::regex asks(R"(.*_(get|unload|trigger)_.*)");
  static const std::regex entry(R"([a-z]+(Create|Register|Finalize)\w*|create\w+)");
  const std::string name(door);
  if (name.starts_with("velkor_nn_") || name.starts_with("gpe_")) {
    return std::regex_match(name, function) && !std::regex_match(name, asks);
  }
  return std::regex_match(name, entry);
}

// What a failed call must leave as it was.
struct State {
  int graphs;
  std::vector<kivra::GraphRegistry::Reservation> reservations;
  size_t aux_holders;
  size_t programs;
  std::array<size_t, 5> backend_objects;
  std::pair<size_t, size_t> registered_memory;  // handles, and buffers that take the place of the runtime's
  size_t power_config_ids;
  uint32_t op_packages;
  std::vector<int64_t> amounts;  // that the standing graphs add
  // What is queued on each standing graph and program root: each entry's offset, first iteration and count.
  std::vector<std::vector<std::array<int64_t, 3>>> queued;
  sim::WindowUse window;
  int threads;
  size_t descriptors;

  bool operator==(const State&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const State& state) {
    out << state.graphs << " graphs, reserved";
    for (const auto& run : state.reservations) {
      out << " [" << run.first << ", " << run.end << ") for " << static_cast<int>(run.owner);
    }
    out << ", " << state.aux_holders << " holders of auxiliary graphs, " << state.programs
        << " programs, backend objects";
    for (const size_t count : state.backend_objects) out << " " << count;
    out << ", " << state.registered_memory.first << " memory handles for " << state.registered_memory.second
        << " external buffers, " << state.power_config_ids << " power ids, " << state.op_packages
        << " op packages, amounts";
    for (const int64_t amount : state.amounts) out << " " << amount;
    out << ", queued";
    for (const auto& queue : state.queued) {
      out << " {";
      for (const auto& [offset, iteration, count] : queue) out << " " << offset << ":" << iteration << "x" << count;
      out << " }";
    }
    return out << ", " << state.window.mappings << " mappings, " << state.window.reservations << " reservations, "
               << state.window.references << " references, " << state.threads << " threads, " << state.descriptors
               << " descriptors";
  }
};

inline State state_now(uint32_t first_id, std::vector<int64_t> amounts,
                       std::vector<std::vector<std::array<int64_t, 3>>> queued) {
  const LogCapture quiet;
  // The graphs loaded since the sweep began, of every owner: a look at each id that holds one, since the sweep's loads
  // use up ids by the thousand.
  const std::vector<uint32_t> ids = kivra::GraphRegistry::instance().ids();
  const int graphs = static_cast<int>(std::ranges::count_if(ids, [&](uint32_t id) { return id > first_id; }));
  uint32_t packages = 0;
  velkor_nn_get_trace_oppkg_info_size(0, &packages);
  const std::shared_ptr<daxel::Bundle> bundle = daxel::DaxelProvider::getInstance().getBundle();
  return {graphs,
          kivra::GraphRegistry::instance().reservations(),
          kivra::gpe::AuxHolders::instance().size(),
          kivra::gpe::ProgramRegistry::instance().size(),
          {bundle->backends.getAllBackends().size(), bundle->contexts.size(), bundle->devices.size(),
           bundle->graphs.size(), bundle->signals.size()},
          bundle->router->sharedBuffers().registered(),
          bundle->powerConfigIds.inUse(),
          packages,
          std::move(amounts),
          std::move(queued),
          sim::window_use(),
          sim::count_threads(""),
          open_descriptors()};
}

// A call, and what its success must give: `check` answers what is wrong, or nothing, and gives back what the call
// made.
// A door that needs something to work on has `prepare` make it, before the call and outside its failures, and
// `cleanup` free it again: a failed call leaves the state as `prepare` left it, and once `cleanup` has run the state is
// the one before both. A door that this build refuses answers other than 0 however it is called, and changes nothing.
struct Change {
  const char* door;
  std::function<int64_t()> call;
  std::function<std::string()> check;
  std::function<void()> prepare = [] {};
  std::function<void()> cleanup = [] {};
  bool refused = false;
  bool uses_up = false;  // what `prepare` made, whether the call succeeds or fails
  bool asks_platform = true;
};

// A failure that a caller can bring about, and the call that meets it. One that `must_fail` is never answered with 0;
// any other may be coped with, and then the call gives what its success gives. `after` checks what the failure's
// maker made meanwhile, another owner's graph for instance, and gives it back.
struct Failure {
  std::string how;
  std::function<int64_t()> call;
  bool must_fail = true;
  std::function<std::string()> after = [] { return std::string(); };
};

// A kind of failure: the doors that it can reach, by what the headers declare of them, and for each driven door the
// ways to bring it about. A door that the kind reaches has failures or is named among those that cannot meet it.
struct Kind {
  const char* name;
  std::function<bool(const declared::Door&)> reaches;
  std::function<std::vector<Failure>(const Change&)> failures;
  std::map<std::string_view, const char*> cannot_meet;
};

inline Bindings adder_io() { return {{HostTensor::from_codes(kCodes, {0, 1, 2, 3})}, {kCodes}}; }

inline std::string adds(const Bindings& io, double amount) {
  const std::vector<double> codes = io.read_outputs()[0].codes();
  return codes == std::vector<double>{amount, amount + 1, amount + 2, amount + 3} ? "" : "it adds wrong";
}

class Subjects {
 public:
  Subjects() {
    host::openSkel();
    EXPECT_EQ(velkor_nn_open(nullptr, &env_), 0);
    // The standing graphs and programs reach a probe, which does nothing unless a test hands it a call to make.
    const ByteVector standing = probed(adder(1)).serialize().graph;
    EXPECT_EQ(velkor_nn_deserialize_graph(env_, &graph_, 0, standing.data(), standing.size(), nullptr, 0, nullptr, 0),
              0);
    const SerializedProgram standing_program = chain_of({probed(adder(1)), adder(10), adder(100)}).serialize();
    intermediate_.resize(standing_program.buffer_size);
    EXPECT_EQ(gpe_deserialize_graph(env_, &program_handle_, 0, standing_program.blob.data(),
                                    standing_program.blob.size(), nullptr, 0, nullptr, 0, intermediate_.data()),
              0);
    const ByteVector queued = adder(20).serialize().graph;
    EXPECT_EQ(velkor_nn_deserialize_graph(env_, &queued_, 0, queued.data(), queued.size(), nullptr, 0, nullptr, 0), 0);
    ContextContents contents;
    contents.addGraph("network", adder(5).serialize());
    binary_ = makeContextBinary(contents);

    GraphWriter patchable = probed(adder(1));
    patchable.add_aux_record(checksum_record(kChecksum));
    const SerializedGraph serialized = patchable.serialize();
    interface_ = serialized.interface_numbers.begin()->second;
    EXPECT_EQ(velkor_nn_deserialize_graph(env_, &patched_, 0, serialized.graph.data(), serialized.graph.size(), nullptr,
                                          0, nullptr, 0),
              0);
    std::vector<GraphWriter> chain = {probed(adder(1)), adder(10), adder(100)};
    for (uint32_t i = 0; i < chain.size(); ++i) chain[i].add_aux_record(checksum_record(i + 1));
    const SerializedProgram program = chain_of(chain).serialize();
    patched_intermediate_.resize(program.buffer_size);
    EXPECT_EQ(gpe_deserialize_graph(env_, &patched_program_, 0, program.blob.data(), program.blob.size(), nullptr, 0,
                                    nullptr, 0, patched_intermediate_.data()),
              0);
    // The platform keeps the file of the last image that it loaded from a buffer until it loads the next.
    velkor_nn_load_op_pkg_buf(0, package_name_, sizeof package_name_, package_image_.data(), package_image_.size());
    velkor_nn_unload_op_pkg(0, package_name_);
    velkor_nn_clear_pkg_ops_in_op_maps();
  }

  // The state, its queues read before the executions that measure what the standing graphs add would run them.
  State state(uint32_t first_id) {
    std::vector<std::vector<std::array<int64_t, 3>>> queued;
    const auto read = [&](VelkorNNGraph* handle) {
      auto& queue = queued.emplace_back();
      for (const kivra::SubGraphInfo& entry : kivra::Graph::from_handle(handle)->executor().queued_subgraphs()) {
        queue.push_back({entry.id_offset, entry.iteration, entry.count});
      }
    };
    for (VelkorNNGraph* const graph : {graph_, patched_}) read(graph);
    for (VelkorNNGraph* const program : {program_handle_, patched_program_}) {
      read(kivra::gpe::GPEProgram::from_handle(program)->chain().front().graph());
    }
    return state_now(first_id, amounts(), std::move(queued));
  }

  // What the graph and the program that patches change add.
  std::vector<int64_t> amounts() {
    const LogCapture quiet;
    return {amount(velkor_nn_execute, patched_), amount(gpe_execute_novalidate, patched_program_)};
  }

  ~Subjects() {
    gpe_delete(env_, patched_program_);
    velkor_nn_delete(env_, patched_);
    gpe_delete(env_, program_handle_);
    velkor_nn_delete(env_, queued_);
    velkor_nn_delete(env_, graph_);
    velkor_nn_close(env_);
  }

  // Every door's driver, written beside the sweep of the platform's failures.
  std::vector<Change> changes();

  // The failures that a caller can bring about, kind by kind, written beside their sweep.
  std::vector<Kind> kinds();

 private:
  static constexpr uint32_t kChecksum = 0x5eed;

  GraphWriter probed(GraphWriter graph) const {
    probe_.add_to(graph);
    return graph;
  }

  const VrekInterface_Functions_t& api() const { return backend_.api(); }
  Vrek_BackendHandle_t backend() const { return backend_.backend(); }
  const VrekDaxelPerf_Infrastructure_t& perf() const {
    const VrekDaxelDevice_Infrastructure_t* infrastructure = nullptr;
    api().deviceGetInfrastructure(&infrastructure);
    return infrastructure->perf;
  }

  // What the graph or program adds to each code, or -1 where it does not execute.
  template <typename Execute>
  int64_t amount(Execute execute, VelkorNNGraph* graph) {
    Bindings io = adder_io();
    if (execute(env_, graph, io.inputs.data(), 1, io.outputs.data(), 1) != 0) return -1;
    return static_cast<int64_t>(io.read_outputs()[0].codes()[0]);
  }

  ByteVector graph_patch(uint8_t amount) const {
    return PatchWriter(kChecksum).replace_pool(1, ByteVector{amount}).requantize(interface_, {}).serialize();
  }
  ByteVector program_patch(uint8_t first, uint8_t second, uint8_t third) const {
    std::vector<ByteVector> patches;
    uint32_t checksum = 1;
    for (const uint8_t amount : {first, second, third}) {
      patches.push_back(
          PatchWriter(checksum++).replace_pool(1, ByteVector{amount}).requantize(interface_, {}).serialize());
    }
    return write_program_patch(patches);
  }

  // An execution of the standing graph with the subgraph that adds 20 queued on it: the call uses the queue up, running
  // it where it succeeds and forgetting it where it fails, so that no later execution runs it.
  Change running_queued(Change change) {
    change.prepare = [this] {
      queued_io_ = adder_io();
      EXPECT_EQ(velkor_nn_enqueue_subgraph(env_, graph_, queued_, 1, queued_io_.inputs.data(), 1,
                                           queued_io_.outputs.data(), 1),
                0);
    };
    change.check = [this, check = std::move(change.check)] {
      std::string wrong = check();
      if (const std::string queued = adds(queued_io_, 20); !queued.empty()) wrong += "; what was queued: " + queued;
      return wrong;
    };
    change.uses_up = true;
    return change;
  }

  // An execution of the adder by tagged arguments, which `execute` is given.
  Change tagged(const char* door, std::function<int32_t(const velkor_nn_tagged_arg_t*, int32_t)> execute) {
    return {door,
            [this, execute] {
              io_ = adder_io();
              const auto wide = [](const velkor_nn_tensordef& tensor) {
                velkor_nn_wide_tensordef record = {
                    .rank = tensor.rank, .data = reinterpret_cast<uintptr_t>(tensor.data), .data_len = tensor.data_len};
                std::copy_n(tensor.dims, tensor.rank, record.dims);
                return record;
              };
              const velkor_nn_wide_tensordef input = wide(io_.inputs[0]), output = wide(io_.outputs[0]);
              std::vector<velkor_nn_tagged_arg_t> args = {
                  {.tag = VELKOR_NN_ARG_TAG_IO_TENSORS_INPUT,
                   .payload = {.tensors = {reinterpret_cast<uintptr_t>(&input), 1}}},
                  {.tag = VELKOR_NN_ARG_TAG_IO_TENSORS_OUTPUT,
                   .payload = {.tensors = {reinterpret_cast<uintptr_t>(&output), 1}}}};
              args.insert(args.end(), extra_args_.begin(), extra_args_.end());
              return int64_t{execute(args.data(), static_cast<int32_t>(args.size()))};
            },
            [this] { return adds(io_, 1); }};
  }

  // A load of the package whose op squares, which registers it and unloads it again.
  Change package_load(const char* door, std::function<int64_t()> load) {
    return {door, std::move(load), [this] {
              uint32_t registered = 2;
              velkor_nn_query_op(0, "example::square", &registered);
              std::string wrong = registered == 1 ? "" : "its op is not registered";
              if (std::string_view(package_name_) != "example") wrong += "; it is named " + std::string(package_name_);
              if (velkor_nn_unload_op_pkg(0, package_name_) != 0) wrong += "; it does not unload";
              velkor_nn_clear_pkg_ops_in_op_maps();
              return wrong;
            }};
  }

  // Refused with a context and its graph to work on.
  Change refusal(const char* door, std::function<int64_t()> call) {
    return {door,
            std::move(call),
            [] { return std::string("it was done"); },
            [this] { EXPECT_EQ(client_.load(binary_, "network"), 0); },
            [this] { client_.unload(); },
            true};
  }

  Vrek_Tensor_t described() {
    return {.version = VREK_TENSOR_VERSION_2,
            .name = "t",
            .type = VREK_TENSOR_TYPE_APP_WRITE,
            .dataType = VREK_DATATYPE_UFIXED_POINT_8,
            .rank = 4,
            .dimensions = dimensions_};
  }

  // A context whose graphs are loaded when it is finalized.
  void prepare_deferred() {
    const VrekContext_Config_t deferring = {.option = VREK_CONTEXT_CONFIG_DEFER_GRAPH_INIT, .deferGraphInit = 1};
    const VrekContext_Config_t* configs[] = {&deferring, nullptr};
    EXPECT_EQ(
        api().contextCreateFromBinary(backend(), nullptr, configs, binary_.data(), binary_.size(), &deferred_, nullptr),
        0);
  }
  void free_deferred() { EXPECT_EQ(api().contextFree(deferred_, nullptr), 0); }

  std::string executes_context(Vrek_ContextHandle_t context) const {
    Vrek_GraphHandle_t graph = nullptr;
    if (api().graphRetrieve(context, "network", &graph) != 0) return "its graph is not there";
    std::array<uint8_t, 4> in{0, 1, 2, 3}, out{};
    uint32_t dimensions[] = {1, 1, 1, 4};
    Vrek_Tensor_t input = {.version = VREK_TENSOR_VERSION_1,
                           .id = 1,
                           .type = VREK_TENSOR_TYPE_APP_WRITE,
                           .dataType = VREK_DATATYPE_UFIXED_POINT_8,
                           .rank = 4,
                           .dimensions = dimensions,
                           .clientBuf = {in.data(), 4}};
    Vrek_Tensor_t output = input;
    output.id = 2;
    output.type = VREK_TENSOR_TYPE_APP_READ;
    output.clientBuf = {out.data(), 4};
    const Vrek_ErrorHandle_t status = api().graphExecute(graph, &input, 1, &output, 1, nullptr, nullptr);
    if (status != 0) return "it answers " + std::to_string(status);
    return out == std::array<uint8_t, 4>{5, 6, 7, 8} ? std::string() : "it adds wrong";
  }

  static std::string executes(velkor_nn_env_t env, VelkorNNGraph* graph, double amount) {
    Bindings io = adder_io();
    const int32_t status = velkor_nn_execute(env, graph, io.inputs.data(), 1, io.outputs.data(), 1);
    return status == 0 ? adds(io, amount) : "it answers " + std::to_string(status);
  }

  std::string executes_program(VelkorNNGraph* program, double amount = 111) {
    Bindings io = adder_io();
    const int32_t status = gpe_execute_novalidate(env_, program, io.inputs.data(), 1, io.outputs.data(), 1);
    return status == 0 ? adds(io, amount) : "it answers " + std::to_string(status);
  }

  // A program that has been in tee mode, with a file of a record for each of its subgraphs, named after its template:
  // that of a graph that adds the node's id.
  void prepare_recorded() {
    recorded_intermediate_.assign(program_.buffer_size, 0);
    EXPECT_EQ(gpe_deserialize_graph(env_, &recorded_, 0, program_.blob.data(), program_.blob.size(), nullptr, 0,
                                    nullptr, 0, recorded_intermediate_.data()),
              0);
    records_folder_ = mkdtemp((::testing::TempDir() + "recordsXXXXXX").data());
    const std::string base = records_folder_ + "/record";
    VelkorNNGraph* tee = nullptr;
    int32_t descriptor = 0;
    EXPECT_EQ(gpe_create_graph_tee_with_options(env_, &recorded_, &tee, &descriptor, base.c_str(), 0), 0);
    // The first delete only ends the tee mode; the template stays.
    EXPECT_EQ(gpe_delete(env_, recorded_), 0);
    for (const auto& node : kivra::gpe::GPEProgram::from_handle(recorded_)->chain()) {
      const ByteVector record = adder(node.id()).serialize().graph;
      std::ofstream(base + "_subgraph_" + std::to_string(node.id()), std::ios::binary)
          .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    }
  }
  void free_recorded() {
    EXPECT_EQ(gpe_delete(env_, recorded_), 0);
    std::filesystem::remove_all(records_folder_);
    records_read.clear();
  }

  // A registration of the package with the backend, whose op then squares. A deregistration through the transport
  // gives it back.
  Change backend_package(const char* door, std::function<int64_t()> registration) {
    return {door, std::move(registration), [this] {
              std::string wrong = squares();
              if (host::run(host::Request(FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER)) != 0)
                wrong += "; it is not deregistered";
              return wrong;
            }};
  }

  // What the package's op makes of three floats.
  std::string squares() const {
    const TensorSpec floats{"ff", {1, 1, 1, 3}};
    GraphWriter writer;
    writer.output(
        writer.op("example::square", floats, {writer.input(floats)}, {.list = RunList::kVector, .variadic = true}));
    const ByteVector blob = writer.serialize().graph;
    VelkorNNGraph* graph = nullptr;
    if (velkor_nn_deserialize_graph(env_, &graph, 0, blob.data(), blob.size(), nullptr, 0, nullptr, 0) != 0) {
      return "a graph of its op does not load";
    }
    Bindings io({HostTensor::from_values(floats, {2, -3, 0.5})}, {floats});
    const int32_t status = velkor_nn_execute(env_, graph, io.inputs.data(), 1, io.outputs.data(), 1);
    velkor_nn_delete(env_, graph);
    if (status != 0) return "its op answers " + std::to_string(status);
    return io.read_outputs()[0].values() == std::vector<double>{4, 9, 0.25} ? "" : "its op squares wrong";
  }

  // What the probe of the standing graphs and programs calls, once, the next time that one of them reaches it. Before
  // the graphs that are written with it.
  std::function<void()> in_op_;
  const Probe probe_{[this](const Probe::Call&) {
    if (const std::function<void()> call = std::exchange(in_op_, nullptr)) call();
  }};
  const LogCapture quiet_;
  const ApiClient backend_;  // which keeps the backend there between the calls of those of the table
  const ByteVector adder_blob_ = adder(1).serialize().graph;
  const SerializedProgram program_ = chain_of({probed(adder(1)), adder(10), adder(100)}).serialize();
  const ByteVector aux_blob_ = write_aux_blob({probed(adder(1)).serialize().graph, adder(10).serialize().graph});
  const ByteVector metadata_ = host::metadataOf(1);
  ByteVector intermediate_, loaded_intermediate_;
  std::vector<uint8_t> binary_;
  velkor_nn_env_t env_ = 0, opened_ = 0;
  VelkorNNGraph *graph_ = nullptr, *program_handle_ = nullptr, *loaded_ = nullptr, *aux_ = nullptr;
  ApiClient client_;
  Bindings io_ = adder_io();
  VelkorNNGraph *patched_ = nullptr, *patched_program_ = nullptr;
  VelkorNNGraph* queued_ = nullptr;  // the subgraph that the executions of the standing graph find queued
  Bindings queued_io_ = adder_io();
  ByteVector patched_intermediate_;
  uint32_t interface_ = 0;
  char package_name_[32] = {};
  const std::vector<char> package_image_ = [] {
    std::ifstream file(EXAMPLE_PACKAGE, std::ios::binary);
    return std::vector<char>{std::istreambuf_iterator<char>(file), {}};
  }();
  static constexpr char kProvider[] = "scripted_provider";
  const std::vector<char> backend_package_image_ = [] {
    std::ifstream file(BACKEND_PACKAGE, std::ios::binary);
    return std::vector<char>{std::istreambuf_iterator<char>(file), {}};
  }();
  VelkorNNGraph* recorded_ = nullptr;
  ByteVector recorded_intermediate_;
  std::string records_folder_;
  Vrek_ContextHandle_t deferred_ = {}, created_ = {};
  Vrek_MemHandle_t memory_ = {};
  Vrek_SignalHandle_t signal_ = {};
  Vrek_ProfileHandle_t profile_ = {};
  Vrek_LogHandle_t log_ = {};
  Vrek_DeviceHandle_t device_ = {};
  Vrek_BackendHandle_t backend_made_ = {};
  Vrek_GraphHandle_t composed_ = {};
  uint32_t power_id_ = 0;
  void* opened_package_ = nullptr;
  uint32_t dimensions_[4] = {1, 1, 1, 4};
  ByteVector aux_output_;
  alignas(4096) static inline uint8_t external_[4096];
  // Arguments that the executions by tagged arguments are given after their tensors.
  std::vector<velkor_nn_tagged_arg_t> extra_args_;
};

}  // namespace vrek::testing::failures
