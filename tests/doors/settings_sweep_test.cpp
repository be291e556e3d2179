// Every setting that the library's doors change, at the edges of its range and past them: each graph option, as its
// declaration types it, on a graph and on a program; and the environment's thread counts, core and log level. A refusal
// leaves the value as it was, and the graph and the program still execute as before; a value that was taken can be
// set back, after which they execute as before too.
#include <gmock/gmock.h>
#include <velkor/gpe.h>
#include <velkor/velkor_nn.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "options/graph_options.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing::settings {
namespace {

// Every option with the kind of value that its declaration gives it.
struct Declared {
  std::string_view name;
  std::string_view type;
};
constexpr Declared kDeclared[] = {
#define VREK_OPTION(Type, name, ...) {#name, #Type},
#include "options/option_list.inc"
#undef VREK_OPTION
};

// The texts at the edges of a kind's range and past them. A number past its type keeps the low bits that fit.
std::vector<std::string> edges_of(std::string_view type) {
  if (type == "bool") return {"0", "1", "2", "-1"};
  if (type == "int32_t") {
    return {"-2147483648", "-1", "0", "1", "2147483647", "2147483648", "-2147483649", "4294967296", "4294967297"};
  }
  if (type == "uint32_t") return {"0", "1", "4294967295", "4294967296", "-1"};
  if (type == "int64_t") return {"-9223372036854775808", "-1", "0", "9223372036854775807", "18446744073709551616"};
  if (type == "double" || type == "float") return {"0", "-1", "1e38", "1e39", "-1e309", "nan", "inf"};
  return {"", ",", ",,1,,2,", std::string(4096, 'x')};
}

// A graph and a program in one environment, the graph adding 1 and the program's three subgraphs 111.
class Subjects {
 public:
  Subjects() {
    EXPECT_EQ(velkor_nn_open(nullptr, &env_), 0);
    EXPECT_EQ(load(graph_), 0);
    intermediate_.resize(program_.buffer_size);
    EXPECT_EQ(gpe_deserialize_graph(env_, &program_handle_, 0, program_.blob.data(), program_.blob.size(), nullptr, 0,
                                    nullptr, 0, intermediate_.data()),
              0);
  }
  ~Subjects() {
    gpe_delete(env_, program_handle_);
    velkor_nn_delete(env_, graph_);
    velkor_nn_close(env_);
  }

  velkor_nn_env_t env() const { return env_; }
  VelkorNNGraph* graph() const { return graph_; }
  VelkorNNGraph* program() const { return program_handle_; }

  int32_t load(VelkorNNGraph*& graph) const {
    return velkor_nn_deserialize_graph(env_, &graph, 0, graph_blob_.data(), graph_blob_.size(), nullptr, 0, nullptr, 0);
  }

  // What goes wrong when the graph and the program execute, or nothing.
  std::string runs_right() const { return runs_right(graph_, 1) + runs_right(program_handle_, 111); }

  // The same of a graph that is loaded into the environment now and deleted again.
  std::string loads_and_runs() const {
    VelkorNNGraph* graph = nullptr;
    if (const int32_t status = load(graph)) return "a load answers " + std::to_string(status) + "; ";
    std::string wrong = runs_right(graph, 1);
    velkor_nn_delete(env_, graph);
    return wrong;
  }

 private:
  std::string runs_right(VelkorNNGraph* handle, double amount) const {
    Bindings io{{HostTensor::from_codes(kCodes, {0, 1, 2, 3})}, {kCodes}};
    const int32_t status = watched("an execution after a change of setting", [&] {
      return gpe_execute_novalidate(env_, handle, io.inputs.data(), 1, io.outputs.data(), 1);
    });
    const std::string what = amount == 1 ? "the graph" : "the program";
    if (status != 0) return what + " answers " + std::to_string(status) + "; ";
    const std::vector<double> codes = io.read_outputs()[0].codes();
    if (codes != std::vector<double>{amount, amount + 1, amount + 2, amount + 3}) return what + " adds wrong; ";
    return "";
  }

  velkor_nn_env_t env_ = 0;
  const ByteVector graph_blob_ = adder(1).serialize().graph;
  const SerializedProgram program_ = three_adders().serialize();
  ByteVector intermediate_;
  VelkorNNGraph* graph_ = nullptr;
  VelkorNNGraph* program_handle_ = nullptr;
};

// One setting: how it is read, and how it is set to a value given as text.
struct Setting {
  std::string what;
  std::function<std::string()> read;
  std::function<int32_t(const std::string&)> set;
};

// Sets each value in turn and checks what the setting and the subjects are left with. `usable` is what must hold while
// a value that was taken is in force, beside what holds once the old one is back.
void sweep(
    const Subjects& subjects, const Setting& setting, const std::vector<std::string>& values,
    const std::function<std::string()>& usable = [] { return std::string(); }) {
  const std::string old = setting.read();
  for (const std::string& value : values) {
    SCOPED_TRACE(setting.what + " = " + value.substr(0, 32));
    if (setting.set(value) != 0) {
      EXPECT_EQ(setting.read(), old) << "the refusal changed the setting";
      EXPECT_EQ(subjects.runs_right(), "") << "after the refusal";
      continue;
    }
    EXPECT_EQ(usable(), "") << "with the value that was taken";
    ASSERT_EQ(setting.set(old), 0) << "the old value " << old << " is refused";
    EXPECT_EQ(subjects.runs_right(), "") << "with the old value back";
  }
}

Setting option_of(const Subjects& subjects, VelkorNNGraph* handle, std::string_view name) {
  const std::string text(name);
  return {std::string(handle == subjects.graph() ? "the graph's " : "the program's ") + text,
          [&subjects, handle, text] {
            std::array<char, 8192> value{};
            const int32_t status = gpe_get_option(subjects.env(), handle, text.c_str(), value.data(), value.size());
            return status == 0 ? std::string(value.data()) : "unread: " + std::to_string(status);
          },
          [&subjects, handle, text](const std::string& value) {
            return gpe_set_option(subjects.env(), handle, text.c_str(), value.c_str());
          }};
}

// Values that the environment's threads, its vector contexts or memory cannot serve are refused as they are set, and
// leave the graph and the program to execute as before, also once the old value is set again.
TEST(Settings, ARefusedOptionLeavesTheGraphAndTheProgramToExecuteAsBefore) {
  const LogCapture quiet;
  const Subjects subjects;
  const std::pair<const char*, const char*> kRefused[] = {{"sorvik_threads", "100"},
                                                          {"fennor_threads", "50"},
                                                          {"dulmar_bg_threads", "77"},
                                                          {"vxu", "99"},
                                                          {"run_trace_size", "2147483647"}};
  for (const auto& [name, value] : kRefused) {
    for (VelkorNNGraph* handle : {subjects.graph(), subjects.program()}) {
      const Setting option = option_of(subjects, handle, name);
      SCOPED_TRACE(option.what + " = " + value);
      const std::string old = option.read();
      EXPECT_EQ(option.set(value), -1);
      EXPECT_EQ(option.read(), old);
      EXPECT_EQ(subjects.runs_right(), "");
      EXPECT_EQ(option.set(old), 0);
      EXPECT_EQ(subjects.runs_right(), "");
    }
  }
}

// A core id is below the count of cores, and below the cores that the platform has; a refused one leaves the core
// that loads used before.
TEST(Settings, ACoreThatTheCountOrThePlatformLacksIsRefused) {
  const LogCapture quiet;
  const Subjects subjects;
  const std::array<uint32_t, 2> kRefused[] = {{9, 2}, {3, 1}, {8, 9}, {0, 0}};
  for (const auto& [core, count] : kRefused) {
    SCOPED_TRACE(std::to_string(core) + " of " + std::to_string(count));
    EXPECT_EQ(velkor_nn_set_mc_info(subjects.env(), 1, core, count, 0), -1);
    uint32_t kept = 99;
    EXPECT_EQ(velkor_nn_get_core_id(subjects.env(), &kept), 0);
    EXPECT_EQ(kept, 0u);
    EXPECT_EQ(subjects.loads_and_runs(), "");
  }
  EXPECT_EQ(velkor_nn_set_mc_info(subjects.env(), 1, 7, 8, 0), 0);
  EXPECT_EQ(subjects.loads_and_runs(), "");
}

TEST(Settings, EveryOptionAtAndPastTheEdgesOfItsTypeOnAGraphAndAProgram) {
  const LogCapture quiet;
  const Subjects subjects;
  ASSERT_EQ(subjects.runs_right(), "");
  for (const Declared& option : kDeclared) {
    for (VelkorNNGraph* handle : {subjects.graph(), subjects.program()}) {
      sweep(subjects, option_of(subjects, handle, option.name), edges_of(option.type));
    }
  }
}

TEST(Settings, EveryThreadCountCoreAndLogLevelOfTheEnvironmentAtAndPastItsEdges) {
  const LogCapture quiet;
  const Subjects subjects;
  const velkor_nn_env_t env = subjects.env();
  const auto number = [](const std::string& text) { return static_cast<uint32_t>(std::stoull(text)); };
  const std::vector<std::string> wide = {"0", "1", "2147483648", "4294967295"};

  for (uint32_t kind = 0; kind < 4; ++kind) {
    uint32_t most = 0;
    velkor_nn_get_thread_count(env, kind, &most);
    std::vector<std::string> counts = wide;
    counts.insert(counts.end(), {std::to_string(most), std::to_string(most + 1), "8", "9"});
    sweep(subjects,
          {"thread count of kind " + std::to_string(kind),
           [=] {
             uint32_t count = 0;
             const int32_t status = velkor_nn_get_thread_count(env, kind, &count);
             return status == 0 ? std::to_string(count) : "unread";
           },
           [&](const std::string& count) { return velkor_nn_set_thread_count(env, kind, number(count)); }},
          counts);
  }

  // The core and the count of cores, as "core/count"; a taken one must let a graph load and execute.
  const auto core_setting = [&](uint32_t enabled) {
    return Setting{"core, enabled " + std::to_string(enabled),
                   [=] {
                     uint32_t core = 0;
                     return velkor_nn_get_core_id(env, &core) == 0 ? std::to_string(core) : "unread";
                   },
                   [=](const std::string& text) {
                     const size_t slash = text.find('/');
                     const uint32_t core = static_cast<uint32_t>(std::stoull(text.substr(0, slash)));
                     const uint32_t count = slash == std::string::npos
                                                ? core + 1
                                                : static_cast<uint32_t>(std::stoull(text.substr(slash + 1)));
                     return velkor_nn_set_mc_info(env, enabled, core, count, 0);
                   }};
  };
  for (const uint32_t enabled : {0u, 1u}) {
    sweep(subjects, core_setting(enabled),
          {"0/0", "0/1", "1/1", "1/2", "2/2", "3/1", "7/8", "8/9", "9/2", "0/4294967295", "4294967295/4294967295"},
          [&] { return subjects.loads_and_runs(); });
  }

  sweep(subjects,
        {"the runtime's log level",
         [=] {
           int32_t level = -1;
           return velkor_nn_get_log_level(env, &level) == 0 ? std::to_string(level) : "unread";
         },
         [=](const std::string& level) { return velkor_nn_set_log_level(env, std::stoi(level)); }},
        {"-2147483648", "-1", "0", std::to_string(VELKOR_LOG_ERROR), std::to_string(VELKOR_LOG_DEBUG),
         std::to_string(VELKOR_LOG_DEBUG + 1), "2147483647"});
}

}  // namespace
}  // namespace vrek::testing::settings
