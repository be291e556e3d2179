// Every call that makes or changes something, made to fail in each way that a caller can bring about rather than the
// platform: a closed environment, a call from an op of an execution that holds the graph, a blob whose end is cut or
// damaged, a refused option among good ones, an abort of the ids that a load has reserved (or of a context's creation)
// at each line that the load logs, and another owner, the client, loading a graph of its own under such an id at each
// of those lines. Each kind reaches the doors that their parameters name, as the headers declare them; a door that a
// kind reaches has a driver for it or is named with why it cannot meet it. A call that fails leaves the state as it
// found it, whatever it had made by then, and the next good call gives the right bytes; a call that copes with the
// failure gives them at once.
#include <gmock/gmock.h>
#include <velkor/gpe.h>
#include <velkor/velkor_nn.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scope_guard.h"
#include "tests/doors/failure_subjects.h"

namespace vrek::testing::failures {
namespace {

// Counts the lines that both logs write, at their most detailed, while it lives, and runs `action` once at the
// `at`-th of them (never for 0), on the thread that writes it and before the call that writes it goes on. The lines of
// a load mark its stages. One lives at a time.
class AtLine {
 public:
  explicit AtLine(uint64_t at = 0, std::function<void()> action = {}) : at_(at), action_(std::move(action)) {
    current_ = this;
    velkor_nn_set_log_callback([](int32_t, const char*, va_list) { current_->see(); });
    setCurrentLogCallback([](const char*, VrekLog_Level_t, uint64_t, va_list) { current_->see(); });
    SetLogPriorityLevel(VELKOR_LOG_DEBUG);
    setCurrentLogLevel(VREK_LOG_LEVEL_DEBUG);
  }
  AtLine(const AtLine&) = delete;
  ~AtLine() {
    SetLogPriorityLevel(previous_runtime_level_);
    setCurrentLogLevel(previous_api_level_);
    velkor_nn_set_log_callback(previous_runtime_callback_);
    setCurrentLogCallback(previous_api_callback_);
  }

  uint64_t lines() const { return seen_; }

 private:
  void see() {
    if (++seen_ != at_) return;
    std::function<void()> action;
    {
      const std::lock_guard lock(mutex_);
      action = std::exchange(action_, nullptr);
    }
    if (action) action();
  }

  static inline AtLine* current_ = nullptr;
  const uint64_t at_;
  std::atomic<uint64_t> seen_ = 0;  // other threads log too
  std::mutex mutex_;
  std::function<void()> action_;
  const velkor_nn_log_callback_t previous_runtime_callback_ = velkor_nn_get_log_callback();
  const LogCallback previous_api_callback_ = getCurrentLogCallback();
  const int previous_runtime_level_ = GetLogPriorityLevel();
  const uint32_t previous_api_level_ = getCurrentLogLevel();
};

std::function<bool(const declared::Door&)> takes(std::function<bool(const declared::Parameter&)> parameter) {
  return [parameter](const declared::Door& door) { return std::ranges::any_of(door.parameters, parameter); };
}

// Whether the headers declare `door` with a parameter of that sort.
bool declares(std::string_view door, const std::function<bool(const declared::Parameter&)>& parameter) {
  return std::ranges::any_of(declared::kDoors, [&](const declared::Door& declared) {
    return declared.name == door && std::ranges::any_of(declared.parameters, parameter);
  });
}

bool is_number(std::string_view type) {
  return type == "uint32_t" || type == "uint64_t" || type == "int32_t" || type == "size_t";
}

// A blob: bytes from an address, with their length next.
bool takes_blob(const declared::Door& door) {
  for (size_t i = 0; i + 1 < door.parameters.size(); ++i) {
    if (door.parameters[i].type == "const void*" && is_number(door.parameters[i + 1].type)) return true;
  }
  return false;
}

// The same bytes cut short or with their last word damaged, which a reader meets last.
std::vector<std::pair<std::string, ByteVector>> damaged(const ByteVector& good) {
  ByteVector flipped = good;
  for (size_t i = flipped.size() - std::min<size_t>(4, flipped.size()); i < flipped.size(); ++i) flipped[i] ^= 0xA5;
  return {{"cut by its last byte", ByteVector(good.begin(), good.end() - 1)},
          {"cut in half", ByteVector(good.begin(), good.begin() + good.size() / 2)},
          {"cut to a quarter", ByteVector(good.begin(), good.begin() + good.size() / 4)},
          {"with its last word damaged", std::move(flipped)}};
}

}  // namespace

std::vector<Kind> Subjects::kinds() {
  velkor_nn_env_t closed = 0;
  EXPECT_EQ(velkor_nn_open(nullptr, &closed), 0);
  EXPECT_EQ(velkor_nn_close(closed), 0);

  // The standing graphs and programs, each of which reaches the probe, and what each adds.
  struct Standing {
    const char* name;
    VelkorNNGraph* graph;
    bool program;
    int64_t adds;  // or -1 where a patch may have changed it
  };
  const std::vector<Standing> standing = {{"the graph", graph_, false, 1},
                                          {"the program", program_handle_, true, 111},
                                          {"the graph that patches change", patched_, false, -1},
                                          {"the program that patches change", patched_program_, true, -1}};

  // The call made from the probe of a standing graph while that graph's execution holds it.
  const auto from_op = [this](const Standing& busy, const std::function<int64_t()>& call) {
    int64_t inner = 0;
    bool reached = false;
    in_op_ = [&] {
      reached = true;
      inner = call();
    };
    Bindings io = adder_io();
    const int32_t outer = busy.program
                              ? gpe_execute_novalidate(env_, busy.graph, io.inputs.data(), 1, io.outputs.data(), 1)
                              : velkor_nn_execute(env_, busy.graph, io.inputs.data(), 1, io.outputs.data(), 1);
    in_op_ = nullptr;
    EXPECT_EQ(outer, 0) << "the execution that made the call";
    if (outer == 0 && busy.adds >= 0) {
      EXPECT_EQ(adds(io, static_cast<double>(busy.adds)), "") << busy.name;
    }
    EXPECT_TRUE(reached) << busy.name << " never reached its probe";
    return inner;
  };

  // Each kind of damage to the blob that `load` is given, made of `good`.
  const auto blobs = [](const ByteVector& good, std::function<int64_t(const ByteVector&)> load, bool cut_must_fail) {
    std::vector<Failure> failures;
    for (auto& [how, bytes] : damaged(good)) {
      const bool cut = how.starts_with("cut");
      failures.push_back({how, [load, bytes = std::make_shared<ByteVector>(std::move(bytes))] { return load(*bytes); },
                          cut && (cut_must_fail || how == "cut to a quarter")});
    }
    return failures;
  };

  // A creation of a context from `binary` with `configs` by `door`, contextCreateFromBinary or one of its kinds.
  const auto create_context = [this](std::string_view door, std::shared_ptr<ByteVector> binary,
                                     const VrekContext_Config_t** configs) -> int64_t {
    if (door == "contextCreateFromBinaryWithSignal") {
      return api().contextCreateFromBinaryWithSignal(backend(), nullptr, configs, binary->data(), binary->size(),
                                                     &created_, nullptr, nullptr);
    }
    if (door == "contextCreateFromBinaryWithCallback") {
      const auto provide = [](Vrek_ContextBinaryDataRequest_t, Vrek_ContextBinaryDmaDataResponse_t*, void*) {
        return Vrek_ErrorHandle_t{VREK_SUCCESS};
      };
      const auto release = [](Vrek_ContextBinaryDmaDataMem_t, void*) { return Vrek_ErrorHandle_t{VREK_SUCCESS}; };
      const Vrek_ContextBinaryCallback_t callbacks = {VREK_CONTEXT_CALLBACK_DMA_BUFFER, VREK_CONTEXT_CALLBACK_VERSION_1,
                                                      provide, release, nullptr};
      return api().contextCreateFromBinaryWithCallback(backend(), nullptr, configs, &callbacks, binary->data(),
                                                       binary->size(), &created_, nullptr, nullptr);
    }
    if (configs == nullptr) return client_.load(*binary, "network");
    return api().contextCreateFromBinary(backend(), nullptr, configs, binary->data(), binary->size(), &created_,
                                         nullptr);
  };

  // A context binary whose last graph is damaged, after one good one.
  const auto binary_with_last_graph = [](ByteVector last) {
    ContextContents contents;
    contents.addGraph("network", adder(5).serialize());
    SerializedGraph damaged_graph = adder(6).serialize();
    damaged_graph.graph = std::move(last);
    contents.addGraph("last", damaged_graph);
    return std::make_shared<ByteVector>(makeContextBinary(contents));
  };

  // A failure at each line that a good run of `call` writes, and one before the first: `at_line` is what happens
  // there, given the line's number (0 before the call).
  const auto at_each_line = [](const Change& change, const std::string& what, std::function<int64_t()> call,
                               std::function<void(uint64_t)> at_line, std::function<std::string()> after,
                               bool first_must_fail = true) {
    uint64_t lines = 0;
    change.prepare();
    {
      const AtLine counting;
      if (call() == 0) {
        EXPECT_EQ(change.check(), "") << "with nothing failing";
      }
      lines = counting.lines();
    }
    change.cleanup();
    std::vector<Failure> failures;
    for (uint64_t line = 0; line <= lines; ++line) {
      failures.push_back({what + (line == 0 ? " before it begins" : " at line " + std::to_string(line)),
                          [=] {
                            if (line == 0) at_line(0);
                            const AtLine at(line, [=] { at_line(line); });
                            return call();
                          },
                          line == 0 && first_must_fail, after});
    }
    return failures;
  };

  // The runs of ids that were reserved while a call ran, whoever for, as far as it has come: `watching` makes the
  // call, and `since` answers the runs that are new since it began (none before it begins or once it has ended).
  using Runs = std::vector<kivra::GraphRegistry::Reservation>;
  const auto runs_before = std::make_shared<std::optional<Runs>>();
  const auto watching = [runs_before](std::function<int64_t()> call) {
    return [runs_before, call] {
      *runs_before = kivra::GraphRegistry::instance().reservations();
      const kivra::ScopeGuard done([&] { runs_before->reset(); });
      return call();
    };
  };
  const auto since = [runs_before] {
    Runs runs;
    if (!*runs_before) return runs;
    for (const auto& run : kivra::GraphRegistry::instance().reservations()) {
      if (std::ranges::find(**runs_before, run) == (*runs_before)->end()) runs.push_back(run);
    }
    return runs;
  };

  // The loads, which read a blob and hand out what they made, and those that load what a context or host gave before.
  const auto is_load = [](const declared::Door& door) {
    return takes_blob(door) && std::ranges::any_of(door.parameters, [](const declared::Parameter& p) {
             return p.type.ends_with("**") || p.type.ends_with("Handle_t*");
           });
  };
  const auto loads = [is_load](std::string_view door) {
    return door == "contextFinalize" || door.starts_with("the transport's") ||
           std::ranges::any_of(declared::kDoors, [&](const declared::Door& d) { return d.name == door && is_load(d); });
  };

  // What no execution holds, so that a call from an op of one is done, and right.
  const std::map<std::string_view, const char*> not_held = {
      {"gpe_load_apirec_and_update",
       "it reads the template of the program that it rebuilds from, which no execution holds: from an op of that "
       "program's own execution it rebuilds it right"}};

  // The loads that no abort or other owner can reach, and why.
  const std::map<std::string_view, const char*> no_abort = {
      {"velkor_nn_load_op_pkg_buf_handle_out", "a package's load reserves no graph id, which an abort would name"}};
  const std::map<std::string_view, const char*> no_other_owner = {
      {"velkor_nn_deserialize_graph", "the ids that it reserves are the client's, which no other owner names"},
      {"velkor_nn_init_apirec", "this build refuses it before it reserves an id"},
      {"velkor_nn_load_op_pkg_buf_handle_out", "a package's load reserves no graph id"},
      {"velkor_nn_init", "the ids that it reserves are the client's, which no other owner names"},
      {"gpe_init", "a program's id is the program registry's own, which no other owner names"},
      {"createPowerConfigId", "it issues the id and registers it under one hold, so no call comes between"}};

  // A graph of the client's, which adds 7, loaded under an id that another owner has reserved for a load under way;
  // and the check that it stays whole, and is deleted then.
  const ByteVector adds_seven = adder(7).serialize().graph;
  const auto taker = std::make_shared<VelkorNNGraph*>(nullptr);
  const auto client_takes = [this, adds_seven, taker](uint32_t id) {
    *taker = nullptr;
    velkor_nn_deserialize_graph(env_, taker.get(), id, adds_seven.data(), adds_seven.size(), nullptr, 0, nullptr, 0);
  };
  const auto client_keeps = [this, taker] {
    if (*taker == nullptr) return std::string();
    std::string wrong = executes(env_, *taker, 7);
    if (!wrong.empty()) wrong = "the client's graph: " + wrong;
    if (velkor_nn_delete(env_, *taker) != 0) wrong += "; the client's graph is not deleted";
    *taker = nullptr;
    return wrong;
  };

  const optionpair refused_options[] = {{"O", "3"}, {"sorvik_threads", "99"}};
  const velkor_nn_tagged_arg_t unknown_argument = {.tag = 0x7FFF, .reserved = 0, .payload = {}};

  return {
      {"a closed environment",
       takes([](const declared::Parameter& p) { return p.type == "velkor_nn_env_t"; }),
       [this, closed](const Change& change) -> std::vector<Failure> {
         if (!declares(change.door, [](const declared::Parameter& p) { return p.type == "velkor_nn_env_t"; })) {
           return {};
         }
         return {{"with an environment that was closed", [this, closed, &change] {
                    const velkor_nn_env_t open = std::exchange(env_, closed);
                    const kivra::ScopeGuard back([&] { env_ = open; });
                    return change.call();
                  }}};
       },
       {}},

      {"a graph that an execution holds",
       takes([](const declared::Parameter& p) { return p.type == "VelkorNNGraph*"; }),
       [this, standing, from_op, not_held](const Change& change) {
         std::vector<Failure> failures;
         if (not_held.contains(change.door) ||
             !declares(change.door, [](const declared::Parameter& p) { return p.type == "VelkorNNGraph*"; })) {
           return failures;
         }
         for (const Standing& busy : standing) {
           failures.push_back(
               {std::string("from an op of ") + busy.name, [=, &change] { return from_op(busy, change.call); }, false});
         }
         if (std::string_view(change.door) == "gpe_aux_graph_execute") {
           // The holder that the call names is the one whose execution makes it, which has used the holder up.
           failures.push_back(
               {"from an op of its own holder's execution", [this, &change] {
                  int64_t inner = 0;
                  bool reached = false;
                  in_op_ = [&] {
                    reached = true;
                    inner = change.call();
                  };
                  const ByteVector inputs = write_aux_inputs({{0, 1, 2, 3}, {0, 1, 2, 3}});
                  ByteVector output(8);
                  const uint64_t sizes[] = {4, 4};
                  const int32_t outer = gpe_aux_graph_execute(env_, aux_, inputs.data(), inputs.size(), output.data(),
                                                              output.size(), sizes, 2);
                  in_op_ = nullptr;
                  EXPECT_EQ(outer, 0) << "the execution that made the call";
                  EXPECT_EQ(output, (ByteVector{1, 2, 3, 4, 10, 11, 12, 13})) << "the holder's execution";
                  EXPECT_TRUE(reached) << "the holder's graph never reached its probe";
                  return inner;
                }});
         }
         return failures;
       },
       not_held},

      {"a damaged blob",
       takes_blob,
       [this, blobs, binary_with_last_graph, create_context](const Change& change) -> std::vector<Failure> {
         const std::string_view door = change.door;
         if (door == "velkor_nn_deserialize_graph") {
           return blobs(
               adder_blob_,
               [this](const ByteVector& b) {
                 return velkor_nn_deserialize_graph(env_, &loaded_, 0, b.data(), b.size(), nullptr, 0, nullptr, 0);
               },
               true);
         }
         if (door == "velkor_nn_init_apirec") {
           return blobs(
               adder_blob_,
               [this](const ByteVector& b) {
                 return velkor_nn_init_apirec(env_, &loaded_, 0, b.data(), b.size(), nullptr, 0);
               },
               true);
         }
         if (door == "velkor_nn_load_replacement_plan") {
           return blobs(
               adder_blob_,
               [this](const ByteVector& b) {
                 return velkor_nn_load_replacement_plan(env_, patched_, b.data(), b.size());
               },
               true);
         }
         if (door == "gpe_deserialize_graph") {
           return blobs(
               program_.blob,
               [this](const ByteVector& b) {
                 loaded_intermediate_.assign(program_.buffer_size, 0);
                 return gpe_deserialize_graph(env_, &loaded_, 0, b.data(), b.size(), nullptr, 0, nullptr, 0,
                                              loaded_intermediate_.data());
               },
               true);
         }
         if (door == "gpe_aux_graph_deserialize") {
           return blobs(
               aux_blob_,
               [this](const ByteVector& b) { return gpe_aux_graph_deserialize(env_, b.data(), b.size(), &aux_); },
               true);
         }
         if (door == "gpe_aux_graph_execute") {
           std::vector<Failure> failures = blobs(
               write_aux_inputs({{0, 1, 2, 3}, {0, 1, 2, 3}}),
               [this](const ByteVector& b) {
                 aux_output_.assign(8, 0);
                 const uint64_t sizes[] = {4, 4};
                 return gpe_aux_graph_execute(env_, aux_, b.data(), b.size(), aux_output_.data(), aux_output_.size(),
                                              sizes, 2);
               },
               true);
           // The end of its inputs is data like any other, so only a cut is a failure.
           std::erase_if(failures, [](const Failure& failure) { return !failure.how.starts_with("cut"); });
           return failures;
         }
         if (door == "velkor_nn_apply_graph_patch") {
           return blobs(
               graph_patch(2),
               [this](const ByteVector& b) {
                 return velkor_nn_apply_graph_patch(env_, patched_, b.data(), static_cast<uint32_t>(b.size()));
               },
               true);
         }
         if (door == "gpe_apply_graph_patch") {
           // The last subgraph's patch is the one damaged, after two good ones.
           return blobs(
               program_patch(2, 30, 200),
               [this](const ByteVector& b) {
                 return gpe_apply_graph_patch(env_, patched_program_, b.data(), b.size());
               },
               true);
         }
         if (door == "velkor_nn_load_op_pkg_buf" || door == "velkor_nn_load_op_pkg_buf_handle_out") {
           // The end of an image holds only what a loader never reads, so only a cut into what it loads must fail.
           const bool handle_out = door == "velkor_nn_load_op_pkg_buf_handle_out";
           std::vector<Failure> failures = blobs(
               ByteVector(package_image_.begin(), package_image_.end()),
               [this, handle_out](const ByteVector& b) {
                 void* handle = nullptr;
                 return handle_out
                            ? velkor_nn_load_op_pkg_buf_handle_out(package_name_, sizeof package_name_, b.data(),
                                                                   b.size(), &handle)
                            : velkor_nn_load_op_pkg_buf(env_, package_name_, sizeof package_name_, b.data(), b.size());
               },
               false);
           return failures;
         }
         if (door.starts_with("contextCreateFromBinary")) {
           const auto create = [create_context, door](const std::shared_ptr<ByteVector>& binary) {
             return create_context(door, binary, nullptr);
           };
           std::vector<Failure> failures;
           for (auto& [how, bytes] : damaged(binary_)) {
             failures.push_back(
                 {"its binary " + how,
                  [create, binary = std::make_shared<ByteVector>(std::move(bytes))] { return create(binary); },
                  how.starts_with("cut")});
           }
           for (auto& [how, bytes] : damaged(adder(6).serialize().graph)) {
             failures.push_back({"its last graph " + how,
                                 [create, binary = binary_with_last_graph(std::move(bytes))] { return create(binary); },
                                 how.starts_with("cut")});
           }
           return failures;
         }
         if (door == "backendRegisterOpPackageFromBinary") {
           return blobs(
               ByteVector(backend_package_image_.begin(), backend_package_image_.end()),
               [this](const ByteVector& b) {
                 return static_cast<int64_t>(
                     api().backendRegisterOpPackageFromBinary(backend(), b.data(), b.size(), kProvider, nullptr));
               },
               false);
         }
         if (door == "the transport's context load") {
           std::vector<Failure> failures;
           for (auto& [how, bytes] : damaged(adder_blob_)) {
             failures.push_back({"its last graph " + how,
                                 [this, last = std::make_shared<ByteVector>(std::move(bytes))] {
                                   return int64_t{host::ContextRequest{.contextId = 3,
                                                                       .metadata = host::metadataOf(2),
                                                                       .graphs = {{1, adder_blob_}, {2, *last}}}
                                                      .load()};
                                 },
                                 how.starts_with("cut")});
           }
           return failures;
         }
         if (door == "the transport's graph load") {
           return blobs(
               adder_blob_,
               [](const ByteVector& b) { return int64_t{host::GraphRequest{.contextId = 4, .blob = b}.load()}; }, true);
         }
         return {};
       },
       {}},

      {"a refused option",
       takes([](const declared::Parameter& p) {
         return p.type.find("optionpair") != std::string_view::npos ||
                p.type.find("_Config_t") != std::string_view::npos ||
                p.type.find("tagged_arg_t") != std::string_view::npos;
       }),
       [this, refused_options, unknown_argument, create_context](const Change& change) -> std::vector<Failure> {
         const std::string_view door = change.door;
         const auto refusing = [&](std::function<int64_t()> call) {
           return std::vector<Failure>{{"given a refused option after a good one", std::move(call)}};
         };
         const auto alone = [&](std::function<int64_t()> call) {
           return std::vector<Failure>{{"given a refused option", std::move(call)}};
         };
         if (door == "velkor_nn_deserialize_graph") {
           return {{"given a refused option after a good one",
                    [this, refused_options] {
                      return velkor_nn_deserialize_graph(env_, &loaded_, 0, adder_blob_.data(), adder_blob_.size(),
                                                         refused_options, 2, nullptr, 0);
                    }},
                   {"given an argument of no known kind", [this, unknown_argument] {
                      return velkor_nn_deserialize_graph(env_, &loaded_, 0, adder_blob_.data(), adder_blob_.size(),
                                                         nullptr, 0, &unknown_argument, 1);
                    }}};
         }
         if (door == "gpe_deserialize_graph") {
           const auto load = [this](const optionpair* options, uint32_t option_count,
                                    const velkor_nn_tagged_arg_t* args, int32_t arg_count) {
             loaded_intermediate_.assign(program_.buffer_size, 0);
             return gpe_deserialize_graph(env_, &loaded_, 0, program_.blob.data(), program_.blob.size(), options,
                                          option_count, args, arg_count, loaded_intermediate_.data());
           };
           return {{"given a refused option after a good one",
                    [load, refused_options] { return load(refused_options, 2, nullptr, 0); }},
                   {"given an argument of no known kind",
                    [load, unknown_argument] { return load(nullptr, 0, &unknown_argument, 1); }}};
         }
         if (door == "velkor_nn_init_apirec") {
           return refusing([this, refused_options] {
             return velkor_nn_init_apirec(env_, &loaded_, 0, adder_blob_.data(), adder_blob_.size(), refused_options,
                                          2);
           });
         }
         if (door.starts_with("velkor_nn_execute_graph")) {
           return {{"given an argument of no known kind after its tensors", [this, unknown_argument, &change] {
                      extra_args_ = {unknown_argument};
                      const kivra::ScopeGuard back([&] { extra_args_.clear(); });
                      return change.call();
                    }}};
         }
         // An option that no version of the interface has, after a good one where the kind has another.
         constexpr uint32_t kNoSuchOption = 0x7FFFFFF0;
         if (door == "backendCreate") {
           return alone([this] {
             const VrekBackend_Config_t unknown = {.option = kNoSuchOption};
             const VrekBackend_Config_t* configs[] = {&unknown, nullptr};
             return static_cast<int64_t>(api().backendCreate(nullptr, configs, &backend_made_));
           });
         }
         if (door == "deviceCreate") {
           return alone([this] {
             const VrekDevice_Config_t unknown = {.option = kNoSuchOption};
             const VrekDevice_Config_t* configs[] = {&unknown, nullptr};
             return static_cast<int64_t>(api().deviceCreate(nullptr, configs, &device_));
           });
         }
         if (door == "signalCreate") {
           return alone([this] {
             const VrekSignal_Config_t unknown = {.option = kNoSuchOption};
             const VrekSignal_Config_t* configs[] = {&unknown, nullptr};
             return static_cast<int64_t>(api().signalCreate(backend(), configs, &signal_));
           });
         }
         const VrekContext_Config_t priority = {.option = VREK_CONTEXT_CONFIG_OPTION_PRIORITY,
                                                .priority = VREK_PRIORITY_HIGH};
         const VrekContext_Config_t unknown = {.option = kNoSuchOption};
         if (door == "contextCreate") {
           return refusing([this, priority, unknown] {
             const VrekContext_Config_t* configs[] = {&priority, &unknown, nullptr};
             return static_cast<int64_t>(api().contextCreate(backend(), nullptr, configs, &created_));
           });
         }
         if (door == "contextCreateFromBinaryListAsync") {
           return refusing([this, priority, unknown] {
             const VrekContext_Config_t* configs[] = {&priority, &unknown, nullptr};
             const VrekContext_Params_t entry = {
                 .version = VREK_CONTEXT_PARAMS_VERSION_1,
                 .v1 = {nullptr, binary_.data(), binary_.size(), nullptr, [](auto...) {}, nullptr}};
             const VrekContext_Params_t* entries[] = {&entry, nullptr};
             return static_cast<int64_t>(
                 api().contextCreateFromBinaryListAsync(backend(), nullptr, entries, configs, nullptr));
           });
         }
         if (door.starts_with("contextCreateFromBinary")) {
           return refusing([this, priority, unknown, door, create_context] {
             const VrekContext_Config_t* configs[] = {&priority, &unknown, nullptr};
             return create_context(door, std::make_shared<ByteVector>(binary_.begin(), binary_.end()), configs);
           });
         }
         if (door == "graphCreate") {
           return alone([this] {
             const VrekGraph_Config_t refused = {.option = kNoSuchOption};
             const VrekGraph_Config_t* configs[] = {&refused, nullptr};
             return static_cast<int64_t>(api().graphCreate(client_.context(), "g", configs, &composed_));
           });
         }
         return {};
       },
       {{"velkor_nn_init", "it makes an empty graph whatever its options, which are judged as the graph is composed"},
        {"gpe_init", "it makes an empty program whatever its options, which are judged as it is composed"}}},

      {"an abort at each stage", is_load,
       [this, at_each_line, watching, since, loads, no_abort](const Change& change) -> std::vector<Failure> {
         if (!loads(change.door) || no_abort.contains(change.door)) return {};
         // Each id that the load has reserved by then is aborted.
         std::vector<Failure> failures = at_each_line(
             change, "the ids that it reserved aborted", watching(change.call),
             [this, since](uint64_t) {
               for (const auto& run : since()) {
                 for (uint64_t id = run.first; id < run.end; ++id) {
                   velkor_nn_trigger_graph_init_abort(env_, static_cast<uint32_t>(id));
                 }
               }
             },
             [] { return std::string(); }, false);
         if (std::string_view(change.door) == "the transport's context load") {
           // A host aborts the creation of its context.
           const host::Request abort = host::Request(FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT).cells(3);
           std::vector<Failure> aborted = at_each_line(
               change, "its creation aborted by the host",
               [this] {
                 return int64_t{host::ContextRequest{.contextId = 3,
                                                     .metadata = host::metadataOf(2),
                                                     .graphs = {{1, adder_blob_}, {2, adder_blob_}},
                                                     .abortable = true}
                                    .load()};
               },
               [abort](uint64_t) { host::run(abort); }, [] { return std::string(); }, false);
           failures.insert(failures.end(), aborted.begin(), aborted.end());
         }
         return failures;
       },
       no_abort},

      {"another owner taking the id",
       [is_load](const declared::Door& door) {
         return is_load(door) || std::ranges::any_of(door.parameters, [](const declared::Parameter& p) {
                  return p.name == "id" || p.name.ends_with("Id");
                });
       },
       [at_each_line, watching, since, loads, client_takes, client_keeps,
        no_other_owner](const Change& change) -> std::vector<Failure> {
         if (!loads(change.door) || no_other_owner.contains(change.door)) return {};
         return at_each_line(
             change, "the client loading under the id that it reserved", watching(change.call),
             [since, client_takes](uint64_t) {
               for (const auto& run : since()) {
                 if (run.owner != kivra::GraphOwner::Client) return client_takes(run.first);
               }
             },
             client_keeps, false);
       },
       no_other_owner},
  };
}

namespace {

TEST(FailureKinds, LeaveNothingBehindAndTheNextGoodCallRight) {
  Subjects subjects;
  const uint32_t first_id = velkor_nn_get_avail_id(0, 0);
  const auto state = [&] { return subjects.state(first_id); };
  std::vector<Change> changes = subjects.changes();
  for (const Kind& kind : subjects.kinds()) {
    SCOPED_TRACE(kind.name);
    for (const Change& change : changes) {
      SCOPED_TRACE(change.door);
      size_t met = 0;
      const std::vector<Failure> failures = kind.failures(change);
      for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.how);
        const State outside = state();
        change.prepare();
        const State before = state();
        const int64_t status = watched(change.door, failure.call);
        if (status == 0 && !change.refused) {
          EXPECT_FALSE(failure.must_fail) << "it answered 0";
          EXPECT_EQ(change.check(), "") << "after the failure was coped with";
        } else {
          ++met;
          EXPECT_NE(status, 0) << "a refused door did it";
        }
        EXPECT_EQ(failure.after(), "") << "the call answered " << status;
        if (status != 0) {
          EXPECT_EQ(state(), change.uses_up ? outside : before) << "the call answered " << status;
        }
        change.cleanup();
        EXPECT_EQ(state(), outside) << "the call answered " << status;

        change.prepare();
        const int64_t good = watched(change.door, change.call);
        if (change.refused) {
          EXPECT_NE(good, 0) << "the next good call";
        } else {
          ASSERT_EQ(good, 0) << "the next good call";
          EXPECT_EQ(change.check(), "") << "the next good call";
        }
        change.cleanup();
      }
      if (!failures.empty()) {
        EXPECT_GT(met, 0u) << "none of its failures was ever met";
      }
    }
  }
}

// Every door that a kind of failure reaches, by its declared parameters, has a driver for that kind, or the kind says
// why it cannot meet it. (A door that the platform's sweep has no driver for is named by that sweep's guard.)
TEST(FailureKinds, ReachEveryDoorThatTheirParametersName) {
  Subjects subjects;
  std::map<std::string_view, Change> changes;
  for (Change& change : subjects.changes()) changes.emplace(change.door, std::move(change));
  for (const Kind& kind : subjects.kinds()) {
    SCOPED_TRACE(kind.name);
    size_t reached = 0;
    for (const declared::Door& door : declared::kDoors) {
      if (!changes_state(door.name) || !kind.reaches(door)) continue;
      ++reached;
      const bool cannot = kind.cannot_meet.contains(door.name);
      const auto change = changes.find(door.name);
      if (change == changes.end()) continue;
      const bool driven = !kind.failures(change->second).empty();
      EXPECT_TRUE(driven || cannot) << door.name << " has no driver for " << kind.name;
      EXPECT_FALSE(driven && cannot) << door.name << " is driven after all";
    }
    EXPECT_GT(reached, kind.cannot_meet.size());
    for (const auto& [door, why] : kind.cannot_meet) {
      const bool declared = std::ranges::any_of(declared::kDoors, [&](const declared::Door& d) {
        return d.name == door && changes_state(d.name) && kind.reaches(d);
      });
      EXPECT_TRUE(declared) << door << " is not a door that " << kind.name << " reaches";
    }
  }
}

}  // namespace
}  // namespace vrek::testing::failures
