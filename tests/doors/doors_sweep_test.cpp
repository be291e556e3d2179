// Every door of the library, as the public headers declare it: the velkor_nn_ and gpe_ functions and the entries of the
// backend API's table and of the power functions that it hands out, called with each argument in turn at the edges of
// its kind while the others are good. An enumeration takes its largest value + 1, 2^31 and 2^32 - 1; any other number
// 2^31 and 2^32 - 1, with the array that it counts null; a handle takes null, one that names nothing, a freed one where
// the table can tell, and one of every other kind. (A graph's handle is its address, which the next graph may take, so
// a deleted one is not swept.) Each call gives one answer; one that its argument's kind cannot take is never 0; a
// refusal changes nothing; and the graphs, the program, the auxiliary graphs and the backend's graph still run right
// after it.
#include <gmock/gmock.h>
#include <velkor/gpe.h>
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backend/profile/profile.h"
#include "backend/provider/provider.h"
#include "runtime_api/programs/aux_holders.h"
#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

using Bits = std::vector<uint64_t>;
// The call's status, where its door answers one; void functions and those that answer a value do not.
using Caller = std::function<std::optional<uint64_t>(const Bits&)>;

struct Parameter {
  std::string_view type;
  std::string_view name;
};

struct Door {
  std::string_view name;
  Caller call;
  std::vector<bool> records;  // for each parameter, whether it is a record passed by value
  std::vector<Parameter> parameters;
};

struct Enumeration {
  std::string_view type;
  std::vector<uint64_t> values;
};

const VrekInterface_Functions_t& table() {
  static const VrekInterface_Functions_t* const functions = [] {
    const VrekInterface_t** providers = nullptr;
    uint32_t count = 0;
    VrekInterface_getProviders(&providers, &count);
    return &providers[0]->functions;
  }();
  return *functions;
}

// A word as the parameter's own type: a number cut to its width, a pointer as an address, and a record by value, which
// the sweep does not vary, as an empty one. A callback is never called on a word that is no function.
template <typename T>
T as(uint64_t bits) {
  if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    return nullptr;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(static_cast<uintptr_t>(bits));
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<T>(bits);
  } else {
    return T{};
  }
}

template <typename R, typename... P, size_t... I>
std::optional<uint64_t> invoke(R (*function)(P...), const Bits& bits, std::index_sequence<I...>) {
  if constexpr (std::is_same_v<R, int32_t> || std::is_same_v<R, Vrek_ErrorHandle_t>) {
    return static_cast<uint64_t>(function(as<P>(bits[I])...));
  } else {
    function(as<P>(bits[I])...);
    return std::nullopt;
  }
}

template <typename R, typename... P>
Caller caller_for(R (*function)(P...)) {
  return [function](const Bits& bits) { return invoke(function, bits, std::index_sequence_for<P...>()); };
}

template <auto function>
Caller caller_of() {
  return caller_for(function);
}

// The power functions that the backend hands out.
const VrekDaxelPerf_Infrastructure_t& perf_table() {
  const VrekDaxelDevice_Infrastructure_t* infrastructure = nullptr;
  table().deviceGetInfrastructure(&infrastructure);
  return infrastructure->perf;
}

// Where each table of functions is found. A table that the headers add fails to compile here until it has a way in.
template <typename Entry>
const VrekInterface_Functions_t& instance_of(Entry VrekInterface_Functions_t::*) {
  return table();
}
template <typename Entry>
const VrekDaxelPerf_Infrastructure_t& instance_of(Entry VrekDaxelPerf_Infrastructure_t::*) {
  return perf_table();
}

template <auto entry>
Caller caller_of_entry() {
  return [](const Bits& bits) { return caller_for(instance_of(entry).*entry)(bits); };
}

template <typename R, typename... P>
std::vector<bool> records_of(R (*)(P...)) {
  return {std::is_class_v<P>...};
}
template <typename Table, typename R, typename... P>
std::vector<bool> records_of(R (*Table::*)(P...)) {
  return {std::is_class_v<P>...};
}

#include "doors.inc"

// ---- The kinds of value, as the declarations give them ----

enum class Kind { Env, Graph, Aux, Handle, Enumerated, Number, Pointer, Record };

const Enumeration* enumeration_of(std::string_view type) {
  for (const Enumeration& enumeration : kEnumerations) {
    if (enumeration.type == type) return &enumeration;
  }
  return nullptr;
}

// What an enumeration holds: its largest value below the mark that some put at 2^31 - 1, for none or for the end.
uint64_t largest(const Enumeration& enumeration) {
  uint64_t largest = 0;
  for (const uint64_t value : enumeration.values) {
    if (value != 0x7FFFFFFF) largest = std::max(largest, value);
  }
  return largest;
}

Kind kind_of(std::string_view door, const Parameter& parameter, bool record) {
  if (record) return Kind::Record;
  if (parameter.type == "velkor_nn_env_t") return Kind::Env;
  if (parameter.type == "VelkorNNGraph*")
    return door.starts_with("gpe_") && parameter.name == "aux" ? Kind::Aux : Kind::Graph;
  if (parameter.type.starts_with("Vrek_") && parameter.type.ends_with("Handle_t")) return Kind::Handle;
  if (enumeration_of(parameter.type)) return Kind::Enumerated;
  if (parameter.type.find('*') != std::string_view::npos) return Kind::Pointer;
  return Kind::Number;
}

// The handle kind that a parameter of the backend's table names: "Graph" for Vrek_GraphHandle_t, and "" for any.
std::string_view handle_kind(std::string_view type) {
  type.remove_prefix(std::string_view("Vrek_").size());
  type.remove_suffix(std::string_view("Handle_t").size());
  return type;
}

// Handles of the backend carry no kind, and each kind numbers its own from 1: whether a number names a live object of
// the kind, as one of another kind may.
bool names_live(std::string_view kind, uint64_t bits) {
  const std::shared_ptr<daxel::Bundle> bundle = daxel::DaxelProvider::getInstance().getBundle();
  const auto id = static_cast<uint32_t>(std::min<uint64_t>(bits, UINT32_MAX));
  if (kind == "Backend") return bundle->backends.findBackend(id) != nullptr;
  if (kind == "Context") return bundle->contexts.contains(id);
  if (kind == "Device") return bundle->devices.contains(id);
  if (kind == "Graph") return bundle->graphs.contains(id);
  if (kind == "Log") return bundle->logger.handles.isLogHandleValid(id);
  if (kind == "Signal") return bundle->signals.contains(id);
  if (kind == "Profile") return daxel::findDaxelProfile(reinterpret_cast<Vrek_ProfileHandle_t>(bits)) != nullptr;
  return false;
}

// One argument at one edge, and whether its door may not take it.
struct Edge {
  uint64_t bits;
  std::string what;
  bool out_of_range;
  bool clears_the_array_before = false;
};

// ---- What the doors work on ----

// The program's subgraphs each add their constant, so that a program of three adds 111.
class Subjects {
 public:
  Subjects() {
    velkor_nn_use_dual_barrier(0, 0);
    EXPECT_EQ(velkor_nn_open(nullptr, &env_), 0);
    EXPECT_EQ(velkor_nn_open(nullptr, &closed_env_), 0);
    EXPECT_EQ(velkor_nn_close(closed_env_), 0);
    EXPECT_EQ(
        velkor_nn_deserialize_graph(env_, &graph_, 0, graph_blob_.data(), graph_blob_.size(), nullptr, 0, nullptr, 0),
        0);
    intermediate_.resize(program_.buffer_size);
    EXPECT_EQ(gpe_deserialize_graph(env_, &program_handle_, 0, program_.blob.data(), program_.blob.size(), nullptr, 0,
                                    nullptr, 0, intermediate_.data()),
              0);
    EXPECT_EQ(gpe_aux_graph_deserialize(env_, aux_blob_.data(), aux_blob_.size(), &aux_), 0);
    subgraph_ = GPEProgram::from_handle(program_handle_)->chain()[1].graph();

    ContextContents contents;
    contents.addGraph("network", adder(5).serialize());
    binary_ = makeContextBinary(contents);
    EXPECT_EQ(client_.load(binary_, "network"), 0u);
    const VrekInterface_Functions_t& api = table();
    EXPECT_EQ(api.logCreate(nullptr, VREK_LOG_LEVEL_ERROR, &log_), 0u);
    EXPECT_EQ(api.profileCreate(client_.backend(), VREK_PROFILE_LEVEL_BASIC, &profile_), 0u);
    EXPECT_EQ(api.signalCreate(client_.backend(), nullptr, &signal_), 0u);
    EXPECT_EQ(api.deviceCreate(nullptr, nullptr, &device_), 0u);
    Vrek_LogHandle_t log = nullptr;
    EXPECT_EQ(api.logCreate(nullptr, VREK_LOG_LEVEL_ERROR, &log), 0u);
    EXPECT_EQ(api.logFree(log), 0u);
    Vrek_SignalHandle_t signal = nullptr;
    EXPECT_EQ(api.signalCreate(client_.backend(), nullptr, &signal), 0u);
    EXPECT_EQ(api.signalFree(signal), 0u);
    handles_ = {{"Backend", client_.backend()},
                {"Context", client_.context()},
                {"Device", device_},
                {"Graph", client_.graph()},
                {"Log", log_},
                {"Profile", profile_},
                {"Signal", signal_}};
    dead_handles_ = {{"Log", log}, {"Signal", signal}};
  }

  ~Subjects() {
    const VrekInterface_Functions_t& api = table();
    api.signalFree(signal_);
    api.profileFree(profile_);
    api.deviceFree(device_);
    api.logFree(log_);
    gpe_delete_aux_graphs(env_, nullptr, aux_);
    gpe_delete(env_, program_handle_);
    velkor_nn_delete(env_, graph_);
    velkor_nn_close(env_);
    velkor_nn_set_log_level(0, VELKOR_LOG_ERROR);
  }

  // A zeroed buffer for the parameter at `at`, wider than anything that a door writes or reads of it while its counts
  // are 0, and apart from the others' buffers. Zeroed again for every call, so that what one door wrote is never read
  // as a list of pointers by the next.
  uint64_t room(size_t at) {
    const std::span<uint8_t> slice = std::span(room_).subspan(at * kRoom, kRoom);
    std::ranges::fill(slice, 0);
    return reinterpret_cast<uintptr_t>(slice.data());
  }

  uint64_t good(Kind kind, const Parameter& parameter, size_t at) {
    switch (kind) {
      case Kind::Env:
        return env_;
      case Kind::Graph:
        return reinterpret_cast<uintptr_t>(graph_);
      case Kind::Aux:
        return reinterpret_cast<uintptr_t>(aux_);
      case Kind::Handle: {
        const auto found = handles_.find(std::string(handle_kind(parameter.type)));
        return found != handles_.end() ? reinterpret_cast<uintptr_t>(found->second) : 0;
      }
      case Kind::Pointer:
        return room(at);
      default:
        return 0;
    }
  }

  std::vector<Edge> edges(std::string_view door, Kind kind, const Parameter& parameter) const {
    const auto address = [](const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); };
    switch (kind) {
      case Kind::Env:
        return {{0, "no environment", false},
                {closed_env_, "a closed environment", true},
                {0x5A5A0000, "an environment never opened", true}};
      case Kind::Graph:
      case Kind::Aux: {
        const bool programs = door.starts_with("gpe_");
        std::vector<Edge> edges{{0, "null", false},
                                {address(room_.data()), "no graph's", true},
                                {address(subgraph_), "a program's subgraph", false},
                                {address(program_handle_), "a program", !programs || kind == Kind::Aux},
                                {address(aux_), "auxiliary graphs", kind != Kind::Aux}};
        return edges;
      }
      case Kind::Handle: {
        const std::string own(handle_kind(parameter.type));
        std::vector<Edge> edges{{0, "null", false}};
        for (const auto& [name, handle] : handles_) {
          if (name != own && !own.empty()) edges.push_back({address(handle), "a handle of a " + name, true});
        }
        if (dead_handles_.contains(own)) edges.push_back({address(dead_handles_.at(own)), "a freed one", true});
        edges.push_back({0x0F00FFFF, "a handle of no kind", !own.empty()});
        return edges;
      }
      case Kind::Enumerated: {
        const uint64_t past = largest(*enumeration_of(parameter.type)) + 1;
        return {{past, "one past the largest value", true}, {0x80000000, "2^31", true}, {0xFFFFFFFF, "2^32 - 1", true}};
      }
      case Kind::Number:
        return {{0x80000000, "2^31", false, true}, {0xFFFFFFFF, "2^32 - 1", false, true}};
      case Kind::Pointer:
        return {{0, "null", false}};
      case Kind::Record:
        return {};
    }
    return {};
  }

  // What a refusal must leave as it was.
  struct State {
    int graphs;
    size_t aux_holders;
    int32_t runtime_log_level;
    // Those of the backend: its objects of each kind, and the level of the log.
    std::array<size_t, 5> objects;
    uint32_t log_level;

    bool operator==(const State&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const State& state) {
      out << state.graphs << " graphs, " << state.aux_holders << " holders of auxiliary graphs, runtime log level "
          << state.runtime_log_level << ", backend objects";
      for (const size_t count : state.objects) out << " " << count;
      return out << ", log level " << state.log_level;
    }
  };
  State state() const {
    const LogCapture quiet;
    int graphs = 0;
    VelkorNNGraph* graph = nullptr;
    for (uint32_t id = velkor_nn_get_avail_id(0, 0); id > first_graph_id_; --id) {
      graphs += velkor_nn_get_graph_from_id(0, &graph, id) == 0;
    }
    int32_t level = -1;
    velkor_nn_get_log_level(0, &level);
    const std::shared_ptr<daxel::Bundle> bundle = daxel::DaxelProvider::getInstance().getBundle();
    const std::optional<daxel::LogSettings> log = bundle->logger.handles.getLogSettings(toId(log_));
    return {graphs,
            kivra::gpe::AuxHolders::instance().size(),
            level,
            {bundle->backends.getAllBackends().size(), bundle->contexts.size(), bundle->devices.size(),
             bundle->graphs.size(), bundle->signals.size()},
            log ? log->maxLevel : 0};
  }

  // What each of them adds to its input, or nothing where it answers an error or a wrong sum.
  std::string runs_right() const {
    std::string wrong;
    const auto check = [&](const char* what, int32_t status, const Bindings& io, double amount) {
      if (status != 0) return wrong += std::string(what) + " answers " + std::to_string(status) + "; ";
      const std::vector<double> codes = io.read_outputs()[0].codes();
      if (codes != std::vector<double>{amount, amount + 1, amount + 2, amount + 3})
        wrong += std::string(what) + " adds wrong; ";
      return wrong;
    };
    Bindings graph_io = bind(), program_io = bind();
    check("the graph", velkor_nn_execute(env_, graph_, graph_io.inputs.data(), 1, graph_io.outputs.data(), 1), graph_io,
          1);
    check("the program",
          gpe_execute_novalidate(env_, program_handle_, program_io.inputs.data(), 1, program_io.outputs.data(), 1),
          program_io, 111);
    std::array<uint8_t, 4> in{0, 1, 2, 3}, out{};
    ClientTensor input{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, 4}, std::as_writable_bytes(std::span(in))};
    ClientTensor output{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, 4}, std::as_writable_bytes(std::span(out))};
    if (const Vrek_ErrorHandle_t status = client_.execute(input, output)) {
      wrong += "the backend's graph answers " + std::to_string(status) + "; ";
    } else if (out != std::array<uint8_t, 4>{5, 6, 7, 8}) {
      wrong += "the backend's graph adds wrong; ";
    }
    return wrong;
  }

  // The auxiliary graphs are used up by the run.
  std::string aux_runs_right() {
    const ByteVector inputs = write_aux_inputs({{0, 1, 2, 3}, {0, 1, 2, 3}});
    ByteVector output(8);
    const uint64_t sizes[] = {4, 4};
    const int32_t status =
        gpe_aux_graph_execute(env_, aux_, inputs.data(), inputs.size(), output.data(), output.size(), sizes, 2);
    if (status != 0) return "the auxiliary graphs answer " + std::to_string(status);
    return output == ByteVector{1, 2, 3, 4, 10, 11, 12, 13} ? "" : "the auxiliary graphs add wrong";
  }

 private:
  static Bindings bind() { return {{HostTensor::from_codes(kCodes, {0, 1, 2, 3})}, {kCodes}}; }

  const LogCapture quiet_;
  uint32_t first_graph_id_ = velkor_nn_get_avail_id(0, 0);
  const ByteVector graph_blob_ = adder(1).serialize().graph;
  const SerializedProgram program_ = three_adders().serialize();
  const ByteVector aux_blob_ = write_aux_blob({adder(1).serialize().graph, adder(10).serialize().graph});
  ByteVector intermediate_;
  static constexpr size_t kRoom = 4096;
  alignas(64) std::array<uint8_t, 16 * kRoom> room_{};
  velkor_nn_env_t env_ = 0, closed_env_ = 0;
  VelkorNNGraph *graph_ = nullptr, *program_handle_ = nullptr, *aux_ = nullptr, *subgraph_ = nullptr;

  std::vector<uint8_t> binary_;
  ApiClient client_;
  Vrek_LogHandle_t log_ = nullptr;
  Vrek_ProfileHandle_t profile_ = nullptr;
  Vrek_SignalHandle_t signal_ = nullptr;
  Vrek_DeviceHandle_t device_ = nullptr;
  std::map<std::string, Vrek_Handle_t> handles_, dead_handles_;
};

// The old ones go first: a graph's handle is its address, and a new graph may take the address of one that a call
// deleted, which the old ones' teardown would then delete.
bool renew(std::unique_ptr<Subjects>& subjects) {
  subjects.reset();
  try {
    subjects = std::make_unique<Subjects>();
    return true;
  } catch (const std::exception& failure) {
    ADD_FAILURE() << "nothing works after the call: " << failure.what();
    return false;
  }
}

TEST(Doors, EveryArgumentAtTheEdgesOfItsKindIsTakenForWhatItIs) {
  auto subjects = std::make_unique<Subjects>();
  ASSERT_EQ(subjects->runs_right(), "");
  int calls = 0;
  for (const Door& door : kDoors) {
    // The parameters as read from the header, against those that the compiler sees.
    if (door.records.size() != door.parameters.size()) {
      ADD_FAILURE() << door.name << " has " << door.records.size() << " parameters, not " << door.parameters.size();
      continue;
    }
    std::vector<Kind> kinds;
    for (size_t i = 0; i < door.parameters.size(); ++i) {
      kinds.push_back(kind_of(door.name, door.parameters[i], door.records[i]));
    }
    // An execution of auxiliary graphs uses them up, also where it refuses them.
    const bool uses_up =
        std::ranges::count(kinds, Kind::Aux) != 0 && door.name.find("execute") != std::string_view::npos;
    for (size_t at = 0; at < door.parameters.size(); ++at) {
      const Parameter& parameter = door.parameters[at];
      // The good arguments, with this one at the edge: handles are those of the subjects as they are now.
      const auto arguments = [&](size_t edge_index, bool none) {
        const Edge edge = subjects->edges(door.name, kinds[at], parameter)[edge_index];
        Bits bits;
        for (size_t i = 0; i < kinds.size(); ++i) bits.push_back(subjects->good(kinds[i], door.parameters[i], i));
        bits[at] = none ? 0 : edge.bits;
        if (edge.clears_the_array_before && at > 0 && kinds[at - 1] == Kind::Pointer) bits[at - 1] = 0;
        return bits;
      };
      const size_t edge_count = subjects->edges(door.name, kinds[at], parameter).size();
      for (size_t e = 0; e < edge_count; ++e) {
        const Edge edge = subjects->edges(door.name, kinds[at], parameter)[e];
        SCOPED_TRACE(std::string(door.name) + "(" + std::string(parameter.name) + ": " + edge.what + ")");
        // A handle of another kind whose number names a live one of this kind is that one.
        if (kinds[at] == Kind::Handle && edge.bits != 0 && names_live(handle_kind(parameter.type), edge.bits)) {
          continue;
        }
        // A count of a null array counts what is not there.
        const bool counts_nothing = edge.clears_the_array_before && at > 0 && kinds[at - 1] == Kind::Pointer;
        const bool out_of_range = edge.out_of_range || counts_nothing;
        // A slot that takes null (or a null array, 0) for none may take what names nothing for none too, and then
        // does what none does.
        std::optional<uint64_t> with_none;
        std::optional<Subjects::State> after_none;
        if (out_of_range && kinds[at] != Kind::Enumerated) {
          const Subjects::State before = subjects->state();
          with_none = door.call(arguments(e, true));
          if (with_none != 0 && !uses_up && subjects->state() != before) {
            ADD_FAILURE() << "a refusal of null changed the state";
          }
          if (with_none == 0) {
            after_none = subjects->state();
            if (!renew(subjects)) return;
          }
        }
        const Subjects::State before = subjects->state();
        const std::optional<uint64_t> status = door.call(arguments(e, false));
        ++calls;
        if (status == 0) {
          EXPECT_FALSE(out_of_range && with_none != 0) << "answered 0 for what its kind cannot take";
          if (out_of_range && after_none) {
            EXPECT_EQ(subjects->state(), *after_none) << "took what names nothing for none, and did otherwise";
          }
          if (!renew(subjects)) return;
          continue;
        }
        if (status && !uses_up) {
          EXPECT_EQ(subjects->state(), before) << "the refusal changed what it refused";
        }
        const std::string wrong = subjects->runs_right();
        EXPECT_EQ(wrong, "");
        if ((!wrong.empty() || !status || uses_up) && !renew(subjects)) return;
      }
    }
  }
  EXPECT_EQ(subjects->aux_runs_right(), "");
  EXPECT_GT(calls, 1000);
}

}  // namespace
}  // namespace vrek::testing
