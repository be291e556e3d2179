// Every call that makes or changes something, made to fail at each point where the platform can refuse it: the call is
// made once with nothing failing, which counts the points where the platform is asked whether a function of its fails
// (a thread to start, memory to take, a mapping, VTCM, a queue), and then once for each of those points, with that one
// failing. A call that fails leaves the process as it found it: the graphs under their ids, the auxiliary graphs, the
// backend's objects, the memory mapped into the window, the threads and the descriptors. One that copes with the
// failure gives the right bytes, as the same call with nothing failing then does too, and what it made goes again
// whole. The doors are those that the public headers declare and that make, load, patch, register or execute
// something: each has a driver here, or the sweep names it.
#include <dirent.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <velkor/gpe.h>
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>
#include <vrek/op_package.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/provider/provider.h"
#include "backend/router/router.h"
#include "graph/graph_registry.h"
#include "runtime_api/programs/aux_holders.h"
#include "runtime_api/programs/program_registry.h"
#include "sim/mapping.h"
#include "sim/optional.h"
#include "sim/threads.h"
#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "testing/watchdog.h"
#include "testing/writer/patch_writer.h"
#include "tests/skel/skel_fixture.h"

// The package that the backend registers asks the test to describe it.
extern "C" Vrek_ErrorHandle_t scripted_interface(VrekOpPackage_Interface_t* interface) {
  static constexpr const char* kOperations[] = {"Square"};
  static Vrek_ApiVersion_t version = {{2, 40, 0}, {5, 51, 0}};
  static const VrekOpPackage_Info_t info = {"example", kOperations, nullptr, 1, {}, &version};
  constexpr auto succeed = [](auto...) -> Vrek_ErrorHandle_t { return VREK_SUCCESS; };
  *interface = {.interfaceVersion = {1, 4, 0},
                .init = succeed,
                .terminate = succeed,
                .getInfo = [](const VrekOpPackage_Info_t** result) -> Vrek_ErrorHandle_t {
                  *result = &info;
                  return VREK_SUCCESS;
                },
                .validateOpConfig = succeed};
  return VREK_SUCCESS;
}
extern "C" void scripted_clear() {}

// This runtime reads no records of the calls that built a graph. While `records_are_graphs`, a record is the graph
// serialized, and the reader loads it, so that a program can be rebuilt from the records of its subgraphs; the bytes
// are kept, as a record's would be, until the sweep lets them go.
namespace {
bool records_are_graphs = false;
std::deque<std::vector<uint8_t>> records_read;
}  // namespace

extern "C" int32_t __real_velkor_nn_init_apirec(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id,
                                                const void* record, uint64_t size, const optionpair* options,
                                                uint32_t count);
extern "C" int32_t __wrap_velkor_nn_init_apirec(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id,
                                                const void* record, uint64_t size, const optionpair* options,
                                                uint32_t count) {
  if (!records_are_graphs) return __real_velkor_nn_init_apirec(env, graph, id, record, size, options, count);
  const auto* const bytes = static_cast<const uint8_t*>(record);
  const std::vector<uint8_t>& kept = records_read.emplace_back(bytes, bytes + size);
  return velkor_nn_deserialize_graph(env, graph, id, kept.data(), kept.size(), options, count, nullptr, 0);
}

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
bool changes_state(std::string_view door) {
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
    return out << ", " << state.window.mappings << " mappings, " << state.window.reservations << " reservations, "
               << state.window.references << " references, " << state.threads << " threads, " << state.descriptors
               << " descriptors";
  }
};

State state_now(uint32_t first_id, std::vector<int64_t> amounts) {
  const LogCapture quiet;
  int graphs = 0;
  VelkorNNGraph* graph = nullptr;
  // Asking for no ids reserves none.
  for (uint32_t id = velkor_nn_get_avail_id(0, 0); id > first_id; --id)
    graphs += velkor_nn_get_graph_from_id(0, &graph, id) == 0;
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

    GraphWriter patchable = adder(1);
    patchable.add_aux_record(checksum_record(kChecksum));
    const SerializedGraph serialized = patchable.serialize();
    interface_ = serialized.interface_numbers.begin()->second;
    EXPECT_EQ(velkor_nn_deserialize_graph(env_, &patched_, 0, serialized.graph.data(), serialized.graph.size(), nullptr,
                                          0, nullptr, 0),
              0);
    std::vector<GraphWriter> chain = {adder(1), adder(10), adder(100)};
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

  // What the graph and the program that patches change add.
  std::vector<int64_t> amounts() {
    const LogCapture quiet;
    return {amount(velkor_nn_execute, patched_), amount(gpe_execute_novalidate, patched_program_)};
  }

  ~Subjects() {
    gpe_delete(env_, patched_program_);
    velkor_nn_delete(env_, patched_);
    gpe_delete(env_, program_handle_);
    velkor_nn_delete(env_, graph_);
    velkor_nn_close(env_);
  }

  std::vector<Change> changes() {
    std::vector<Change> changes = {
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
        tagged("velkor_nn_execute_graph",
               [this](const velkor_nn_tagged_arg_t* args, int32_t count) {
                 return velkor_nn_execute_graph(env_, graph_, args, count);
               }),
        tagged("velkor_nn_execute_graph_no_validate",
               [this](const velkor_nn_tagged_arg_t* args, int32_t count) {
                 return velkor_nn_execute_graph_no_validate(env_, graph_, args, count);
               }),
        tagged("velkor_nn_execute_graph_iters",
               [this](const velkor_nn_tagged_arg_t* args, int32_t count) {
                 uint32_t iterations = 2;
                 uint64_t microseconds = 0, cycles = 0;
                 return velkor_nn_execute_graph_iters(env_, graph_, args, count, 0, 1, &iterations, &microseconds,
                                                      &cycles);
               }),
        {"velkor_nn_execute_novalidate",
         [this] {
           io_ = adder_io();
           return velkor_nn_execute_novalidate(env_, graph_, io_.inputs.data(), 1, io_.outputs.data(), 1);
         },
         [this] { return adds(io_, 1); }},
        {"velkor_nn_apply_graph_patch",
         [this] {
           const ByteVector patch = graph_patch(2);
           return velkor_nn_apply_graph_patch(env_, patched_, patch.data(), patch.size());
         },
         [this] {
           const int64_t added = amount(velkor_nn_execute, patched_);
           const ByteVector back = graph_patch(1);
           if (velkor_nn_apply_graph_patch(env_, patched_, back.data(), back.size()) != 0)
             return std::string("it is not undone");
           return added == 2 ? std::string() : "it adds " + std::to_string(added);
         }},
        {"gpe_apply_graph_patch",
         [this] {
           const ByteVector patch = program_patch(2, 30, 200);
           return gpe_apply_graph_patch(env_, patched_program_, patch.data(), patch.size());
         },
         [this] {
           const int64_t added = amount(gpe_execute_novalidate, patched_program_);
           const ByteVector back = program_patch(1, 10, 100);
           if (gpe_apply_graph_patch(env_, patched_program_, back.data(), back.size()) != 0) {
             return std::string("it is not undone");
           }
           return added == 232 ? std::string() : "it adds " + std::to_string(added);
         }},
        {"contextFinalize", [this] { return static_cast<int64_t>(api().contextFinalize(deferred_, nullptr)); },
         [this] { return executes_context(deferred_); }, [this] { prepare_deferred(); }, [this] { free_deferred(); }},
        {"gpe_aux_graph_execute",
         [this] {
           const ByteVector inputs = write_aux_inputs({{0, 1, 2, 3}, {0, 1, 2, 3}});
           aux_output_.assign(8, 0);
           const uint64_t sizes[] = {4, 4};
           return gpe_aux_graph_execute(env_, aux_, inputs.data(), inputs.size(), aux_output_.data(),
                                        aux_output_.size(), sizes, 2);
         },
         [this] { return aux_output_ == ByteVector{1, 2, 3, 4, 10, 11, 12, 13} ? std::string() : "they add wrong"; },
         [this] { EXPECT_EQ(gpe_aux_graph_deserialize(env_, aux_blob_.data(), aux_blob_.size(), &aux_), 0); }, [] {},
         false, true},
        package_load("velkor_nn_load_op_pkg",
                     [this] { return velkor_nn_load_op_pkg(0, package_name_, sizeof package_name_, EXAMPLE_PACKAGE); }),
        package_load("velkor_nn_load_op_pkg_buf",
                     [this] {
                       return velkor_nn_load_op_pkg_buf(0, package_name_, sizeof package_name_, package_image_.data(),
                                                        package_image_.size());
                     }),
        package_load("velkor_nn_load_op_pkg_handle_out",
                     [this] {
                       void* handle = nullptr;
                       return velkor_nn_load_op_pkg_handle_out(package_name_, sizeof package_name_, EXAMPLE_PACKAGE,
                                                               &handle);
                     }),
        package_load("velkor_nn_load_op_pkg_buf_handle_out",
                     [this] {
                       void* handle = nullptr;
                       return velkor_nn_load_op_pkg_buf_handle_out(
                           package_name_, sizeof package_name_, package_image_.data(), package_image_.size(), &handle);
                     }),
        // A signal that times out has a worker of its own from its creation.
        {"signalCreate",
         [this] {
           const VrekSignal_Config_t timing = {.option = VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, .timeoutUs = 1000000};
           const VrekSignal_Config_t* configs[] = {&timing, nullptr};
           return static_cast<int64_t>(api().signalCreate(backend(), configs, &signal_));
         },
         [this] { return api().signalFree(signal_) == 0 ? std::string() : "it is not freed"; }},
        {"gpe_load_apirec_and_update",
         [this] {
           records_are_graphs = true;
           const int32_t status = gpe_load_apirec_and_update(&loaded_, recorded_, nullptr, 0, env_, 0, 0);
           records_are_graphs = false;
           return int64_t{status};
         },
         [this] {
           // A new program, of the graphs of the records, and the one they were recorded from as it was.
           std::string wrong = executes_program(loaded_, 9 + 7 + 5);
           if (gpe_delete(env_, loaded_) != 0) wrong += "; it is not deleted";
           if (const std::string source = executes_program(recorded_); !source.empty()) {
             wrong += "; the program that it was rebuilt from: " + source;
           }
           return wrong;
         },
         [this] { prepare_recorded(); }, [this] { free_recorded(); }},
    };
    // Doors that ask the platform for nothing that it can refuse: they run once, and are checked as the others are.
    std::vector<Change> unasked = {
        {"gpe_init", [this] { return gpe_init(env_, &loaded_, 0, nullptr, 0, 0, 1); },
         [this] { return gpe_delete(env_, loaded_) == 0 ? std::string() : "it is not deleted"; }},
        {"velkor_nn_register_op_pkg",
         [this] {
           opened_package_ = dlopen(EXAMPLE_PACKAGE, RTLD_NOW | RTLD_LOCAL);
           const int32_t status = velkor_nn_register_op_pkg(opened_package_);
           if (status != 0) dlclose(opened_package_);
           return status;
         },
         [this] {
           uint32_t registered = 2;
           velkor_nn_query_op(0, "example::square", &registered);
           std::string wrong = registered == 1 ? "" : "its op is not registered";
           if (velkor_nn_unload_op_pkg(0, "example") != 0) wrong += "; it does not unload";
           velkor_nn_clear_pkg_ops_in_op_maps();
           dlclose(opened_package_);
           return wrong;
         }},
        {"memRegister",
         [this] {
           VrekDaxelMem_Descriptor_t custom = {VREK_DAXEL_MEM_SPILL_FILL, sizeof external_, external_};
           const Vrek_MemDescriptor_t descriptor = {.memType = VREK_MEM_TYPE_CUSTOM, .customInfo = &custom};
           return static_cast<int64_t>(api().memRegister(deferred_, &descriptor, 1, &memory_));
         },
         [this] {
           if (api().contextFinalize(deferred_, nullptr) != 0) return std::string("the context does not finalize");
           std::string wrong = executes_context(deferred_);
           if (api().memDeRegister(&memory_, 1) != 0) wrong += "; it is not deregistered";
           return wrong;
         },
         [this] { prepare_deferred(); }, [this] { free_deferred(); }},
        // Only the first graph that votes for the matrix unit's power starts a thread, and here others vote.
        {"velkor_nn_init", [this] { return velkor_nn_init(env_, &loaded_, 0, nullptr, 0); },
         [this] { return velkor_nn_delete(env_, loaded_) == 0 ? std::string() : "it is not deleted"; }},
        backend_package("backendRegisterOpPackage",
                        [this] {
                          return static_cast<int64_t>(
                              api().backendRegisterOpPackage(backend(), BACKEND_PACKAGE, kProvider, nullptr));
                        }),
        backend_package("backendRegisterOpPackageFromBinary",
                        [this] {
                          return static_cast<int64_t>(api().backendRegisterOpPackageFromBinary(
                              backend(), backend_package_image_.data(), backend_package_image_.size(), kProvider,
                              nullptr));
                        }),
        {"contextCreate",
         [this] { return static_cast<int64_t>(api().contextCreate(backend(), nullptr, nullptr, &created_)); },
         [this] { return api().contextFree(created_, nullptr) == 0 ? std::string() : "it is not freed"; }},
        {"profileCreate",
         [this] { return static_cast<int64_t>(api().profileCreate(backend(), VREK_PROFILE_LEVEL_BASIC, &profile_)); },
         [this] { return api().profileFree(profile_) == 0 ? std::string() : "it is not freed"; }},
        {"logCreate", [this] { return static_cast<int64_t>(api().logCreate(nullptr, VREK_LOG_LEVEL_ERROR, &log_)); },
         [this] { return api().logFree(log_) == 0 ? std::string() : "it is not freed"; }},
        {"deviceCreate", [this] { return static_cast<int64_t>(api().deviceCreate(nullptr, nullptr, &device_)); },
         [this] { return api().deviceFree(device_) == 0 ? std::string() : "it is not freed"; }},
        {"backendCreate",
         [this] { return static_cast<int64_t>(api().backendCreate(nullptr, nullptr, &backend_made_)); },
         [this] { return api().backendFree(backend_made_) == 0 ? std::string() : "it is not freed"; }},
        {"createPowerConfigId", [this] { return static_cast<int64_t>(perf().createPowerConfigId(0, 0, &power_id_)); },
         [this] { return perf().destroyPowerConfigId(power_id_) == 0 ? std::string() : "it is not destroyed"; }},
        // This platform composes no graph, so these refuse whatever they are given.
        refusal(
            "graphCreate",
            [this] { return static_cast<int64_t>(api().graphCreate(client_.context(), "g", nullptr, &composed_)); }),
        refusal("graphCreateSubgraph",
                [this] { return static_cast<int64_t>(api().graphCreateSubgraph(client_.graph(), "s", &composed_)); }),
        refusal("tensorCreateContextTensor",
                [this] {
                  Vrek_Tensor_t tensor = described();
                  return static_cast<int64_t>(api().tensorCreateContextTensor(client_.context(), &tensor));
                }),
        refusal("tensorCreateGraphTensor",
                [this] {
                  Vrek_Tensor_t tensor = described();
                  return static_cast<int64_t>(api().tensorCreateGraphTensor(client_.graph(), &tensor));
                }),
        refusal("graphFinalize",
                [this] { return static_cast<int64_t>(api().graphFinalize(client_.graph(), nullptr, nullptr)); }),
        // Nor does it keep records of the calls that built a graph.
        {"velkor_nn_init_apirec",
         [this] {
           return velkor_nn_init_apirec(env_, &loaded_, 0, adder_blob_.data(), adder_blob_.size(), nullptr, 0);
         },
         [] { return std::string("it was done"); }, [] {}, [] {}, true},
        {"velkor_nn_init_apirec_tee", [] { return int64_t{velkor_nn_init_apirec_tee()}; },
         [] { return std::string("it was done"); }, [] {}, [] {}, true},
        {"velkor_nn_load_replacement_plan",
         [this] { return velkor_nn_load_replacement_plan(env_, patched_, adder_blob_.data(), adder_blob_.size()); },
         [] { return std::string("it was done"); }, [] {}, [] {}, true},
        // This platform signals no load, asks the client for no binary's data and creates no list of contexts.
        {"contextCreateFromBinaryWithSignal",
         [this] {
           return static_cast<int64_t>(api().contextCreateFromBinaryWithSignal(
               backend(), nullptr, nullptr, binary_.data(), binary_.size(), &created_, nullptr, nullptr));
         },
         [] { return std::string("it was done"); }, [] {}, [] {}, true},
        {"contextCreateFromBinaryWithCallback",
         [this] {
           const auto provide = [](Vrek_ContextBinaryDataRequest_t, Vrek_ContextBinaryDmaDataResponse_t*, void*) {
             return Vrek_ErrorHandle_t{VREK_SUCCESS};
           };
           const auto release = [](Vrek_ContextBinaryDmaDataMem_t, void*) { return Vrek_ErrorHandle_t{VREK_SUCCESS}; };
           const Vrek_ContextBinaryCallback_t callbacks = {VREK_CONTEXT_CALLBACK_DMA_BUFFER,
                                                           VREK_CONTEXT_CALLBACK_VERSION_1, provide, release, nullptr};
           return static_cast<int64_t>(api().contextCreateFromBinaryWithCallback(
               backend(), nullptr, nullptr, &callbacks, binary_.data(), binary_.size(), &created_, nullptr, nullptr));
         },
         [] { return std::string("it was done"); }, [] {}, [] {}, true},
        {"contextCreateFromBinaryListAsync",
         [this] {
           const VrekContext_Params_t entry = {
               .version = VREK_CONTEXT_PARAMS_VERSION_1,
               .v1 = {nullptr, binary_.data(), binary_.size(), nullptr, [](auto...) {}, nullptr}};
           const VrekContext_Params_t* entries[] = {&entry, nullptr};
           return static_cast<int64_t>(
               api().contextCreateFromBinaryListAsync(backend(), nullptr, entries, nullptr, nullptr));
         },
         [] { return std::string("it was done"); }, [] {}, [] {}, true},
    };
    for (Change& change : unasked) {
      change.asks_platform = false;
      changes.push_back(std::move(change));
    }
    return changes;
  }

 private:
  static constexpr uint32_t kChecksum = 0x5eed;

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
              const velkor_nn_tagged_arg_t args[] = {
                  {.tag = VELKOR_NN_ARG_TAG_IO_TENSORS_INPUT,
                   .payload = {.tensors = {reinterpret_cast<uintptr_t>(&input), 1}}},
                  {.tag = VELKOR_NN_ARG_TAG_IO_TENSORS_OUTPUT,
                   .payload = {.tensors = {reinterpret_cast<uintptr_t>(&output), 1}}}};
              return int64_t{execute(args, 2)};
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
  VelkorNNGraph *patched_ = nullptr, *patched_program_ = nullptr;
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
};

TEST(Failures, AtEachPointOfTheirPlatformLeaveNothingBehind) {
  Subjects subjects;
  const uint32_t first_id = velkor_nn_get_avail_id(0, 0);
  const auto state = [&] { return state_now(first_id, subjects.amounts()); };
  for (const Change& change : subjects.changes()) {
    SCOPED_TRACE(change.door);
    const auto expect_answer = [&](int64_t status, const char* when) {
      if (change.refused) {
        EXPECT_NE(status, 0) << when;
      } else {
        EXPECT_EQ(status, 0) << when;
      }
      return change.refused == (status != 0);
    };
    uint64_t points = 0;
    {
      const State outside = state();
      change.prepare();
      const State before = state();
      int64_t status = 0;
      {
        const sim::FailurePoint counting;
        status = watched(change.door, change.call);
        points = counting.reached();
      }
      if (!expect_answer(status, "with nothing failing")) continue;
      if (status == 0) {
        EXPECT_EQ(change.check(), "") << "with nothing failing";
      } else {
        EXPECT_EQ(state(), change.uses_up ? outside : before) << "once it was refused";
      }
      change.cleanup();
      EXPECT_EQ(state(), outside) << "once what it made has gone";
    }
    if (change.asks_platform) {
      EXPECT_GT(points, 0u) << "the platform is never asked";
    }
    for (uint64_t point = 1; point <= points; ++point) {
      const State outside = state();
      change.prepare();
      const State before = state();
      std::string failed;
      int64_t status = 0;
      {
        const sim::FailurePoint failing(point);
        status = watched(change.door, change.call);
        failed = failing.failed();
      }
      SCOPED_TRACE("failing at point " + std::to_string(point) + " of " + std::to_string(points) + ", " + failed);
      if (status == 0 && !change.refused) {
        EXPECT_EQ(change.check(), "") << "after the failure was coped with";
      } else {
        EXPECT_NE(status, 0) << "a refused door did it";
        EXPECT_EQ(state(), change.uses_up ? outside : before) << "the call answered " << status;
      }
      change.cleanup();
      EXPECT_EQ(state(), outside) << "the call answered " << status;
      change.prepare();
      ASSERT_TRUE(expect_answer(watched(change.door, change.call), "the next good call"));
      if (!change.refused) {
        EXPECT_EQ(change.check(), "") << "the next good call";
      }
      change.cleanup();
    }
  }
}

// Every door that makes, loads, patches, registers or executes, as the headers declare it, has a driver in the sweep.
TEST(Failures, SweepEveryDoorThatChangesSomething) {
  Subjects subjects;
  std::set<std::string_view> driven;
  for (const Change& change : subjects.changes()) driven.insert(change.door);
  size_t swept = 0;
  for (const declared::Door& door : declared::kDoors) {
    if (!changes_state(door.name)) continue;
    ++swept;
    EXPECT_TRUE(driven.contains(door.name)) << door.name << " has no driver";
  }
  EXPECT_GT(swept, driven.size() / 2);
}

}  // namespace
}  // namespace vrek::testing::failures
