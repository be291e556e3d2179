// Several threads make random calls of the exported functions at once, and so do ops from inside the executions that
// those calls start, and the callbacks of both logs from wherever a line is written, at whatever levels the calls
// set: over a root and two subgraphs loaded under it, two graphs of one VTCM context group, a graph that is only ever
// queued, a graph with deferred compiles, a program, and two environments; the graphs but the queued one are in
// retention mode, those of the context group one at a time. A thread for each graph gives back what it keeps as a host
// does, so that an idle holder keeps the VTCM from the others only until the host's next look. Every call runs under
// the watchdog and must return; one that answers the status of a VTCM timeout, where no timeout is set, is a hand-over
// that was lost; an execution that answers 0 has the right output.
//
// VREK_CONCURRENCY_SEED=n runs that seed alone, and VREK_CONCURRENCY_SECONDS=s runs each seed for s seconds.

#include <velkor/gpe.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <shared_mutex>

#include <fmt/ranges.h>

#include "platform/api_log.h"
#include "testing/writer/program_writer.h"
#include "tests/concurrency/concurrency_fixtures.h"

namespace vrek::testing {
namespace {

constexpr int kThreads = 6;
// Ops and log callbacks that make calls of their own at once, beyond which they make none.
constexpr int kOpsCalling = 4;
// One line in so many has its log callback make a call.
constexpr uint64_t kLinesPerCall = 16;

enum Role : int { kRoot, kDeferring, kFirstSub, kSecondSub, kFirstGrouped, kSecondGrouped, kQueued, kRoles };

struct RoleTraits {
  const char* name;
  // The others are deleted and loaded again; only these are never queued, so that only their executions write to
  // the buffers that they are given, and their outputs can be checked.
  bool permanent;
  bool under_root;
  bool grouped;
  bool deferred;
  bool retained;  // loaded in retention mode, where one of the context group is only while it is the group's choice
};

constexpr std::array<RoleTraits, kRoles> kRolesTraits = {{
    {"R", true, false, false, false, true},
    {"D", true, false, false, true, true},
    {"S1", false, true, false, false, true},
    {"S2", false, true, false, false, true},
    {"G1", false, false, true, false, true},
    {"G2", false, false, true, false, true},
    {"Q", false, false, false, false, false},
}};

// A graph adds 2 and the amount in its replaceable pool, which patches set to one of these.
constexpr std::array<uint8_t, 3> kAmounts = {1, 2, 3};
constexpr int kProgramAdds = 3 + 12;  // its two subgraphs add 1 and 10, each with 2
constexpr uint32_t kProgramId = 7;
// What the test answers for a load under the root while there is none.
constexpr int32_t kNoRoot = -2;

enum Action : int {
  kExecute,
  kExecuteTagged,
  kEnqueue,
  kConfigure,
  kGetOption,
  kGetAllOptions,
  kSetOption,
  kReadRecords,
  kPatch,
  kRecompile,
  kDeferredCompiles,
  kAbort,
  kDelete,
  kLoad,
  kCloseEnvironment,
  kExecuteProgram,
  kLoadProgram,
  kDeleteProgram,
  kCheckYield,
  kReleaseExplicit,
  kDeleteAll,
  kSetLogLevels,
  kRetainOneOfTheGroup,
  kReplaceLogCallbacks,
  kActions,
};

struct ActionTraits {
  const char* name;
  int weight;
};

constexpr std::array<ActionTraits, kActions> kActionsTraits = {{
    {"velkor_nn_execute", 10},
    {"velkor_nn_execute_graph", 4},
    {"velkor_nn_enqueue_subgraph", 4},
    {"velkor_nn_configure_graph", 2},
    {"velkor_nn_get_option", 2},
    {"velkor_nn_get_all_options", 2},
    {"velkor_nn_set_option", 2},
    {"velkor_nn_get_run_info", 2},
    {"velkor_nn_apply_graph_patch", 2},
    {"velkor_nn_trigger_recompile", 2},
    {"velkor_nn_run_deferred_compiles", 1},
    {"velkor_nn_trigger_graph_abort", 1},
    {"velkor_nn_delete", 1},
    {"velkor_nn_deserialize_graph", 2},
    {"velkor_nn_close", 1},
    {"gpe_execute_novalidate", 3},
    {"gpe_deserialize_graph", 1},
    {"gpe_delete", 1},
    {"velkor_nn_check_yield_cached_release", 1},
    {"velkor_nn_cached_release_explicit", 1},
    {"velkor_nn_delete(every graph)", 1},
    {"velkor_nn_set_log_level", 1},
    {"velkor_nn_set_retention_mode", 1},
    {"velkor_nn_set_log_callback", 1},
}};

// The levels of the two logs that the callbacks see, from errors alone to everything.
constexpr int32_t kRuntimeLevels = VELKOR_LOG_DEBUG + 1;
constexpr uint32_t kApiLevels = VREK_LOG_LEVEL_DEBUG;

// The functions that take nothing but the graph.
using GraphOnly = int32_t (*)(velkor_nn_env_t, VelkorNNGraph*);
GraphOnly graph_only(Action action) {
  static constexpr std::pair<Action, GraphOnly> kFunctions[] = {
      {kRecompile, velkor_nn_trigger_recompile},
      {kDeferredCompiles, velkor_nn_run_deferred_compiles},
      {kAbort, velkor_nn_trigger_graph_abort},
      {kCheckYield, velkor_nn_check_yield_cached_release},
      {kReleaseExplicit, velkor_nn_cached_release_explicit},
  };
  return std::ranges::find(kFunctions, action, &std::pair<Action, GraphOnly>::first)->second;
}

struct Settings {
  std::vector<uint64_t> seeds;
  std::chrono::milliseconds duration;
};

Settings settings() {
  Settings chosen{.seeds = {1, 2, 3, 4}, .duration = VREK_THREAD_SANITIZER ? 5s : (VREK_ADDRESS_SANITIZER ? 2s : 1s)};
  if (const char* seed = std::getenv("VREK_CONCURRENCY_SEED")) chosen.seeds = {std::strtoull(seed, nullptr, 0)};
  if (const char* seconds = std::getenv("VREK_CONCURRENCY_SECONDS")) {
    chosen.duration = std::chrono::milliseconds(static_cast<int64_t>(std::strtod(seconds, nullptr) * 1000));
  }
  return chosen;
}

// The buffers of a caller for each graph and for the program. A graph's are only ever bound to that graph, so that
// a queued run that writes to them later is in that graph's turn, as every other use of them is.
struct BufferSet {
  BufferSet() {
    for (auto& bindings : of) bindings = std::make_unique<Bindings>(std::vector{kInput}, std::vector{kCodes});
  }
  std::array<std::unique_ptr<Bindings>, kRoles + 1> of;
  std::atomic<bool> claimed = false;
};

// A graph or the program. Calls that bind buffers to it hold `users` shared, so that they name no graph that is gone
// and whose place a later one has taken; a delete only tries for it. No call of the library is made under `state_`,
// and none waits for `users`, so the test itself makes no thread wait for another.
class Slot {
 public:
  std::shared_mutex users;

  void* current() {
    const std::lock_guard lock(state_);
    return handle_;
  }
  void set(void* handle) { handle_ = handle; }

  // For a delete: the handle, taken out, unless a call that binds buffers uses it or it is changing already.
  void* take() {
    const std::unique_lock no_users(users, std::try_to_lock);
    if (!no_users) return nullptr;
    const std::lock_guard lock(state_);
    if (handle_ == nullptr || changing_) return nullptr;
    changing_ = true;
    return std::exchange(handle_, nullptr);
  }
  // For a delete of every graph, whose caller holds `users` meanwhile, so that no call binds buffers to the graph:
  // begins to change the place once the load or the delete that is changing it has ended, and leaves the handle to
  // the calls that bind none until `take_begun`.
  void begin_when_unchanging() {
    for (;; std::this_thread::yield()) {
      const std::lock_guard lock(state_);
      if (!changing_) {
        changing_ = true;
        return;
      }
    }
  }
  void* take_begun() {
    const std::lock_guard lock(state_);
    return std::exchange(handle_, nullptr);
  }
  // For a load, which a program may have over one that is live.
  bool begin_load(bool over_a_live_one) {
    const std::lock_guard lock(state_);
    if (changing_ || (handle_ != nullptr && !over_a_live_one)) return false;
    changing_ = true;
    return true;
  }
  // Ends what `take` or `begin_load` began; nobody else loads it until then, so that a graph that is being deleted
  // still, and may yet write to the buffers of its place, never meets the one that follows it.
  void finish(void* loaded = nullptr) {
    const std::lock_guard lock(state_);
    if (loaded != nullptr) handle_ = loaded;
    changing_ = false;
  }
  // The same, for a load that leaves `handle`, which may be none, whatever the slot held before.
  void finish_as(void* handle) {
    const std::lock_guard lock(state_);
    handle_ = handle;
    changing_ = false;
  }

 private:
  std::mutex state_;
  void* handle_ = nullptr;
  bool changing_ = false;
};

// What a log callback that the test sets reads at every line.
struct CallbackState {
  std::atomic<uint64_t> lines = 0;
};

struct LogCallbacks {
  std::array<CallbackState*, 2> states{};
  int set = 0;
};

class World {
 public:
  World(uint64_t seed, std::chrono::milliseconds duration);
  ~World();

  void run();
  // Prints how often each function was called and answered 0, and checks that nothing went wrong.
  void check() const;

 private:
  struct Caller {
    std::string where;
    std::mt19937_64& random;
    BufferSet& buffers;
    bool checks;  // the outputs of the executions it makes; ops only make them
  };

  void act(Caller& caller);
  void from_op(const Probe::Call& call, const char* list);
  // The calls that an op or a log callback makes, one in `odds` times it is reached.
  void call_back(uint64_t odds, const std::function<std::string()>& where);
  template <int kWhich>
  static void from_runtime_log(int32_t level, const char* format, va_list args);
  template <int kWhich>
  static void from_api_log(const char* format, uint32_t level, uint64_t timestamp, va_list args);
  // Gives back the VTCM that a graph keeps, as a host does, until `hosting_` ends.
  void host(int role);

  template <typename Call>
  int32_t call(Caller& caller, Action action, const std::string& target, Call&& body);
  void fault(std::string text);

  velkor_nn_env_t environment(std::mt19937_64& random) const {
    return environments_[random() % environments_.size()].load();
  }
  static int pick(std::mt19937_64& random, int count) { return static_cast<int>(random() % count); }
  static int pick_deletable(std::mt19937_64& random) { return kFirstSub + pick(random, kRoles - kFirstSub); }

  int32_t load_graph(int role, velkor_nn_env_t env, VelkorNNGraph** graph);
  int32_t load_program(velkor_nn_env_t env, VelkorNNGraph** program);
  void execute(Caller& caller, bool tagged);
  void enqueue(Caller& caller, bool tagged);
  void load(Caller& caller);
  void remove(Caller& caller);
  void close_environment(Caller& caller);
  void execute_program(Caller& caller);
  void reload_program(Caller& caller);
  void delete_program(Caller& caller);
  void delete_all(Caller& caller);
  // Whether it is long enough since `last_time` to do something that takes a while, which is now the last time.
  static bool now_and_then(std::atomic<int64_t>& last_time);
  void set_log_levels(std::mt19937_64& random);
  // Puts one graph of the context group in retention mode, and takes the other out of it.
  void retain_one_of_the_group(Caller& caller);
  void replace_log_callbacks(Caller& caller);
  void check_output(Caller& caller, const Bindings& io, const std::string& what, const std::vector<int>& amounts);

  const uint64_t seed_;
  const std::chrono::milliseconds duration_;
  const uint64_t generation_;
  const sim::DebugSink previous_sink_;

  const Probe on_main_{[this](const Probe::Call& call) { from_op(call, "main"); }};
  const Probe on_vector_{[this](const Probe::Call& call) { from_op(call, "vector"); }};
  std::vector<SerializedGraph> graphs_;
  const SerializedProgram program_;
  std::array<ByteVector, kAmounts.size()> patches_;

  std::array<std::atomic<velkor_nn_env_t>, 2> environments_;
  std::array<Slot, kRoles> slots_;
  Slot program_slot_;
  std::mutex unclosed_mutex_;
  std::vector<velkor_nn_env_t> unclosed_;
  std::mutex intermediates_mutex_;
  std::deque<ByteVector> intermediates_;  // a program keeps the one that its load was given

  std::array<BufferSet, kThreads> thread_buffers_;
  std::array<BufferSet, 16> op_buffers_;
  std::atomic<bool> armed_ = false;
  std::atomic<int> ops_calling_ = 0;
  std::atomic<uint64_t> streams_ = 0;
  std::atomic<int64_t> last_close_ = 0;
  std::atomic<int64_t> last_delete_all_ = 0;
  std::atomic<int> group_retainer_ = kFirstGrouped;
  std::atomic<bool> hosting_ = false;
  const int32_t previous_runtime_level_;
  const uint32_t previous_api_level_;
  // Each log has two callbacks, each with a state of its own that goes once the callback is replaced or cleared: a
  // callback that is called after its setter returned reads freed memory. Under `log_callbacks_mutex_`: which one is
  // set, or kNoCallback.
  static constexpr int kNoCallback = 2;
  std::mutex log_callbacks_mutex_;
  LogCallbacks runtime_callbacks_;
  LogCallbacks api_callbacks_;

  std::array<std::atomic<uint64_t>, kActions> calls_{};
  std::array<std::atomic<uint64_t>, kActions> successes_{};
  mutable std::mutex faults_mutex_;
  std::vector<std::string> faults_;
  uint64_t fault_count_ = 0;
};

std::atomic<uint64_t> worlds = 0;
// The world whose calls the log callbacks make.
std::atomic<World*> calling_world = nullptr;
// A host's own lines make no calls: the host must stay free to give back what idle graphs keep, which the calls that
// its callbacks would make could wait for.
thread_local bool on_a_host = false;

SerializedProgram two_graph_program() {
  ProgramWriter program;
  const uint32_t between = program.intermediate(kCodes);
  program.node(adds_and_two(1), {program.input(kCodes)}, {between});
  program.node(adds_and_two(10), {between}, {program.output(kCodes)});
  return program.serialize();
}

World::World(uint64_t seed, std::chrono::milliseconds duration)
    : seed_(seed),
      duration_(duration),
      generation_(++worlds),
      previous_sink_(sim::set_debug_sink([](const sim::DebugLine&) {})),
      program_(two_graph_program()),
      previous_runtime_level_(GetLogPriorityLevel()),
      previous_api_level_(getCurrentLogLevel()) {
  for (int role = 0; role < kRoles; ++role) {
    graphs_.push_back(adds_and_two(kAmounts[role % kAmounts.size()], [&](GraphWriter& g) {
      on_main_.add_to(g, role);
      on_vector_.add_to(g, role, kOnVector);
    }));
  }
  for (size_t i = 0; i < kAmounts.size(); ++i) patches_[i] = patch_to_add(graphs_[0], kAmounts[i]);
  for (auto& environment : environments_) {
    velkor_nn_env_t handle = 0;
    EXPECT_EQ(velkor_nn_open(nullptr, &handle), 0);
    environment = handle;
  }
  for (int role = 0; role < kRoles; ++role) {
    VelkorNNGraph* graph = nullptr;
    EXPECT_EQ(load_graph(role, environments_[0], &graph), 0) << kRolesTraits[role].name;
    slots_[role].set(graph);
  }
  VelkorNNGraph* program = nullptr;
  EXPECT_EQ(load_program(environments_[0], &program), 0);
  program_slot_.set(program);
  std::mt19937_64 levels(seed);
  set_log_levels(levels);
  calling_world = this;
  runtime_callbacks_.states[0] = new CallbackState;
  api_callbacks_.states[0] = new CallbackState;
  velkor_nn_set_log_callback(from_runtime_log<0>);
  setCurrentLogCallback(from_api_log<0>);
}

World::~World() {
  armed_ = false;
  velkor_nn_set_log_callback(nullptr);
  setCurrentLogCallback(nullptr);
  for (LogCallbacks* callbacks : {&runtime_callbacks_, &api_callbacks_}) {
    if (callbacks->set != kNoCallback) delete callbacks->states[callbacks->set];
  }
  calling_world = nullptr;
  velkor_nn_set_log_level(0, previous_runtime_level_);
  setCurrentLogLevel(previous_api_level_);
  const velkor_nn_env_t env = environments_[0];
  for (int role = kRoles - 1; role >= 0; --role) {
    if (void* graph = slots_[role].current()) {
      EXPECT_EQ(watched(fmt::format("velkor_nn_delete({}) at the end", kRolesTraits[role].name),
                        [&] { return velkor_nn_delete(env, static_cast<VelkorNNGraph*>(graph)); }),
                0);
    }
  }
  if (void* program = program_slot_.current()) {
    EXPECT_EQ(watched("gpe_delete at the end", [&] { return gpe_delete(env, static_cast<VelkorNNGraph*>(program)); }),
              0);
  }
  for (const velkor_nn_env_t environment : unclosed_) {
    EXPECT_EQ(watched("velkor_nn_close at the end", [&] { return velkor_nn_close(environment); }), 0);
  }
  for (const auto& environment : environments_) {
    EXPECT_EQ(watched("velkor_nn_close at the end", [&] { return velkor_nn_close(environment); }), 0);
  }
  sim::set_debug_sink(previous_sink_);
}

int32_t World::load_graph(int role, velkor_nn_env_t env, VelkorNNGraph** graph) {
  const RoleTraits& traits = kRolesTraits[role];
  std::vector<optionpair> options = {kNoVtcmTimeout};
  if (traits.grouped) options.push_back(kVtcmGroup3);
  if (traits.deferred) options.push_back({"deferred_compiles", "1"});
  std::vector<velkor_nn_tagged_arg_t> args;
  // Only a delete of every graph deletes the root, and it deletes those loaded under it too. The caller skips the
  // load where the root is gone.
  std::shared_lock<std::shared_mutex> root_users;
  if (traits.under_root) {
    root_users = std::shared_lock(slots_[kRoot].users, std::try_to_lock);
    void* const root = slots_[kRoot].current();
    if (!root_users || root == nullptr) return kNoRoot;
    args.push_back({.tag = VELKOR_NN_ARG_TAG_ROOT_GRAPH, .payload = {.iovec = {reinterpret_cast<uintptr_t>(root)}}});
  }
  const ByteVector& bytes = graphs_[role].graph;
  const int32_t status = velkor_nn_deserialize_graph(env, graph, 0, bytes.data(), bytes.size(), options.data(),
                                                     options.size(), args.data(), static_cast<int32_t>(args.size()));
  // In an environment that a close has taken meanwhile, the graph is loaded but not retained.
  if (status == 0 && traits.retained && (!traits.grouped || role == group_retainer_)) {
    velkor_nn_set_retention_mode(env, *graph, 1);
  }
  return status;
}

int32_t World::load_program(velkor_nn_env_t env, VelkorNNGraph** program) {
  uint8_t* intermediate = nullptr;
  {
    const std::lock_guard lock(intermediates_mutex_);
    intermediate = intermediates_.emplace_back(program_.buffer_size + 64, kPoison).data();
  }
  return gpe_deserialize_graph(env, program, kProgramId, program_.blob.data(), program_.blob.size(), &kNoVtcmTimeout, 1,
                               nullptr, 0, intermediate);
}

void World::fault(std::string text) {
  const std::lock_guard lock(faults_mutex_);
  ++fault_count_;
  if (faults_.size() < 20) faults_.push_back(std::move(text));
}

template <typename Call>
int32_t World::call(Caller& caller, Action action, const std::string& target, Call&& body) {
  const std::string label = fmt::format("{}: {}({})", caller.where, kActionsTraits[action].name, target);
  const int32_t status = watched(label, std::forward<Call>(body));
  ++calls_[action];
  if (status == 0) ++successes_[action];
  if (is_vtcm_timeout(status)) {
    fault(fmt::format("{} answered {}, the status of a VTCM timeout, with none set", label, status));
  }
  return status;
}

void World::check_output(Caller& caller, const Bindings& io, const std::string& what, const std::vector<int>& amounts) {
  try {
    const ByteVector got = io.read_outputs()[0].storage();
    for (const int amount : amounts) {
      if (got == input_plus(amount)) return;
    }
    fault(fmt::format("{}: {} answered 0 with an output that is not the input with a constant added", caller.where,
                      what));
  } catch (const std::exception& error) {
    fault(fmt::format("{}: {}: {}", caller.where, what, error.what()));
  }
}

void World::execute(Caller& caller, bool tagged) {
  const int role = pick(caller.random, kRoles);
  Slot& slot = slots_[role];
  const std::shared_lock users(slot.users, std::try_to_lock);
  auto* const graph = static_cast<VelkorNNGraph*>(slot.current());
  if (!users || graph == nullptr) return;
  const bool checks = caller.checks && kRolesTraits[role].permanent;
  Bindings& io = *caller.buffers.of[role];
  if (checks) std::memset(io.outputs[0].data, kPoison, io.outputs[0].data_len);
  const velkor_nn_env_t env = environment(caller.random);
  const Action action = tagged ? kExecuteTagged : kExecute;
  const int32_t status = call(caller, action, kRolesTraits[role].name, [&] {
    if (!tagged) return velkor_nn_execute(env, graph, io.inputs.data(), 1, io.outputs.data(), 1);
    const TaggedIo args(io);
    return velkor_nn_execute_graph(env, graph, args.args.data(), args.count());
  });
  if (checks && status == 0) {
    check_output(caller, io, fmt::format("{}({})", kActionsTraits[action].name, kRolesTraits[role].name),
                 {kAmounts[0] + 2, kAmounts[1] + 2, kAmounts[2] + 2});
  }
}

void World::enqueue(Caller& caller, bool tagged) {
  const int parent = pick(caller.random, kRoles);
  const int sub = pick_deletable(caller.random);
  const std::shared_lock parent_users(slots_[parent].users, std::try_to_lock);
  std::shared_lock<std::shared_mutex> sub_users;
  if (sub != parent) sub_users = std::shared_lock(slots_[sub].users, std::try_to_lock);
  auto* const graph = static_cast<VelkorNNGraph*>(slots_[parent].current());
  auto* const subgraph = static_cast<VelkorNNGraph*>(slots_[sub].current());
  if (!parent_users || (sub != parent && !sub_users) || graph == nullptr || subgraph == nullptr) return;
  Bindings& io = *caller.buffers.of[sub];
  const velkor_nn_env_t env = environment(caller.random);
  const std::string target = fmt::format("{}, {}", kRolesTraits[parent].name, kRolesTraits[sub].name);
  if (tagged) {
    const TaggedIo args(io, subgraph);
    call(caller, kConfigure, target,
         [&] { return velkor_nn_configure_graph(env, graph, args.args.data(), args.count()); });
  } else {
    const uint32_t iterations = 1 + caller.random() % 2;
    call(caller, kEnqueue, target, [&] {
      return velkor_nn_enqueue_subgraph(env, graph, subgraph, iterations, io.inputs.data(), 1, io.outputs.data(), 1);
    });
  }
}

// Of any graph whose place is empty, those that a delete of every graph took included.
void World::load(Caller& caller) {
  const int role = pick(caller.random, kRoles);
  Slot& slot = slots_[role];
  if (!slot.begin_load(false)) return;
  VelkorNNGraph* graph = nullptr;
  const velkor_nn_env_t env = environment(caller.random);
  if (kRolesTraits[role].under_root && slots_[kRoot].current() == nullptr) return slot.finish();
  const int32_t status = call(caller, kLoad, kRolesTraits[role].name, [&] { return load_graph(role, env, &graph); });
  slot.finish(status == 0 ? graph : nullptr);
}

void World::remove(Caller& caller) {
  const int role = pick_deletable(caller.random);
  Slot& slot = slots_[role];
  auto* const graph = static_cast<VelkorNNGraph*>(slot.take());
  if (graph == nullptr) return;
  const velkor_nn_env_t env = environment(caller.random);
  // A delete that is refused, as from a thread that may not wait for the graph's calls, leaves it where it was.
  const bool deleted =
      call(caller, kDelete, kRolesTraits[role].name, [&] { return velkor_nn_delete(env, graph); }) == 0;
  slot.finish(deleted ? nullptr : graph);
}

bool World::now_and_then(std::atomic<int64_t>& last_time) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch() / 1ms;
  int64_t last = last_time;
  return now - last >= (VREK_THREAD_SANITIZER ? 200 : 20) && last_time.compare_exchange_strong(last, now);
}

void World::close_environment(Caller& caller) {
  // Each environment has threads of its own, which take a while to start and to stop.
  if (!now_and_then(last_close_)) return;
  const size_t which = caller.random() % environments_.size();
  velkor_nn_env_t fresh = 0;
  if (watched(caller.where + ": velkor_nn_open", [&] { return velkor_nn_open(nullptr, &fresh); }) != 0) {
    return fault(caller.where + ": velkor_nn_open failed");
  }
  const velkor_nn_env_t old = environments_[which].exchange(fresh);
  if (call(caller, kCloseEnvironment, fmt::format("environment {}", which), [&] { return velkor_nn_close(old); }) !=
      0) {
    const std::lock_guard lock(unclosed_mutex_);
    unclosed_.push_back(old);  // as from an op of an execution that holds it
  }
}

void World::execute_program(Caller& caller) {
  const std::shared_lock users(program_slot_.users, std::try_to_lock);
  auto* const program = static_cast<VelkorNNGraph*>(program_slot_.current());
  if (!users || program == nullptr) return;
  Bindings& io = *caller.buffers.of[kRoles];
  if (caller.checks) std::memset(io.outputs[0].data, kPoison, io.outputs[0].data_len);
  const velkor_nn_env_t env = environment(caller.random);
  const int32_t status = call(caller, kExecuteProgram, "the program", [&] {
    return gpe_execute_novalidate(env, program, io.inputs.data(), 1, io.outputs.data(), 1);
  });
  if (caller.checks && status == 0) check_output(caller, io, "gpe_execute_novalidate", {kProgramAdds});
}

// Over a live program, too, as the same blob, so that an execution that meets it may fail but never answers another
// result.
void World::reload_program(Caller& caller) {
  if (!program_slot_.begin_load(true)) return;
  VelkorNNGraph* program = nullptr;
  const velkor_nn_env_t env = environment(caller.random);
  auto* const before = static_cast<VelkorNNGraph*>(program_slot_.current());
  const int32_t status = call(caller, kLoadProgram, before != nullptr ? "the program, again" : "the program",
                              [&] { return load_program(env, &program); });
  if (status == 0) return program_slot_.finish_as(program);
  // A load that fails once it has begun to replace the program, as in an environment that is closing, leaves its id
  // empty; one that was refused leaves the program as it was.
  uint32_t id = 0;
  const bool kept = before != nullptr && gpe_get_id_from_graph(0, &id, before) == 0 && id == kProgramId;
  program_slot_.finish_as(kept ? before : nullptr);
}

void World::delete_program(Caller& caller) {
  auto* const program = static_cast<VelkorNNGraph*>(program_slot_.take());
  if (program == nullptr) return;
  const velkor_nn_env_t env = environment(caller.random);
  const bool deleted = call(caller, kDeleteProgram, "the program", [&] { return gpe_delete(env, program); }) == 0;
  program_slot_.finish(deleted ? nullptr : program);
}

// While nobody binds buffers to a graph, nor loads or deletes one: the handles of the places are all taken out first.
// The program keeps its subgraphs. Only a thread of the test's own makes it, for it waits for the calls that use the
// graphs, which an op or a log callback may be part of; and only the threads of the test's own wait for `users`, which
// they hold only around a call of the library, and never while they hold any other.
void World::delete_all(Caller& caller) {
  // Every graph is loaded again afterwards, which takes a while.
  if (!caller.checks || !now_and_then(last_delete_all_)) return;
  // The handles stay where the hosts find them until nothing is waited for any more: the calls and the loads and
  // deletes that are under way may wait for the VTCM that an idle graph keeps.
  std::array<std::unique_lock<std::shared_mutex>, kRoles> no_users;
  for (int role = 0; role < kRoles; ++role) no_users[role] = std::unique_lock(slots_[role].users);
  for (Slot& slot : slots_) slot.begin_when_unchanging();
  std::array<void*, kRoles> taken{};
  for (int role = 0; role < kRoles; ++role) taken[role] = slots_[role].take_begun();
  const velkor_nn_env_t env = environment(caller.random);
  const bool deleted = call(caller, kDeleteAll, "every graph", [&] { return velkor_nn_delete(env, nullptr); }) == 0;
  for (int role = 0; role < kRoles; ++role) slots_[role].finish(deleted ? nullptr : taken[role]);
}

void World::set_log_levels(std::mt19937_64& random) {
  velkor_nn_set_log_level(0, static_cast<int32_t>(random() % kRuntimeLevels));
  setCurrentLogLevel(VREK_LOG_LEVEL_ERROR + random() % kApiLevels);
}

void World::retain_one_of_the_group(Caller& caller) {
  const int chosen = kFirstGrouped + pick(caller.random, 2);
  const int other = chosen == kFirstGrouped ? kSecondGrouped : kFirstGrouped;
  group_retainer_ = chosen;
  const velkor_nn_env_t env = environment(caller.random);
  const auto set = [&](int role, uint32_t retain) {
    auto* const graph = static_cast<VelkorNNGraph*>(slots_[role].current());
    call(caller, kRetainOneOfTheGroup, kRolesTraits[role].name,
         [&] { return velkor_nn_set_retention_mode(env, graph, retain); });
  };
  set(other, 0);
  set(chosen, 1);
}

// Sets the other callback of each log, with a new state, or none, and frees the state of the one that was set once its
// setter has returned. Only the test's own threads do, which hold nothing that the calls of the callback under way
// could wait for, so that the setter waits for those.
void World::replace_log_callbacks(Caller& caller) {
  if (!caller.checks) return;
  const std::unique_lock lock(log_callbacks_mutex_, std::try_to_lock);
  if (!lock) return;
  const auto replace = [&](LogCallbacks& callbacks, auto set, auto first, auto second) {
    const int next = (callbacks.set + 1 + static_cast<int>(caller.random() % 2)) % (kNoCallback + 1);
    if (next != kNoCallback) callbacks.states[next] = new CallbackState;
    set(next == 0 ? first : next == 1 ? second : nullptr);
    if (callbacks.set != kNoCallback) delete callbacks.states[callbacks.set];
    callbacks.set = next;
  };
  call(caller, kReplaceLogCallbacks, "both logs", [&] {
    replace(runtime_callbacks_, velkor_nn_set_log_callback, from_runtime_log<0>, from_runtime_log<1>);
    replace(api_callbacks_, setCurrentLogCallback, from_api_log<0>, from_api_log<1>);
    return 0;
  });
}

void World::host(int role) {
  std::mt19937_64 random(seed_ * 1'000'003 + kThreads + kRoles * 7 + role);
  BufferSet unbound;
  Caller caller{fmt::format("the host of {}", kRolesTraits[role].name), random, unbound, false};
  on_a_host = true;
  while (hosting_) {
    auto* const graph = static_cast<VelkorNNGraph*>(slots_[role].current());
    const velkor_nn_env_t env = environment(random);
    if (graph != nullptr) {
      call(caller, kCheckYield, kRolesTraits[role].name,
           [&] { return velkor_nn_check_yield_cached_release(env, graph); });
      // A client that gave the VTCM up to this graph may wait without asking for it again, and one of another
      // environment does not count at the end of the graph's executions: the host gives it back at will too.
      call(caller, kReleaseExplicit, kRolesTraits[role].name,
           [&] { return velkor_nn_cached_release_explicit(env, graph); });
    }
    std::this_thread::sleep_for(1ms);
  }
}

void World::act(Caller& caller) {
  static constexpr int kTotalWeight = [] {
    int total = 0;
    for (const ActionTraits& traits : kActionsTraits) total += traits.weight;
    return total;
  }();
  int left = static_cast<int>(caller.random() % kTotalWeight);
  int chosen = 0;
  while (left >= kActionsTraits[chosen].weight) left -= kActionsTraits[chosen++].weight;
  const auto action = static_cast<Action>(chosen);

  // The calls that bind no buffers may name a graph that is being deleted meanwhile.
  const int role = pick(caller.random, kRoles);
  auto* const graph = static_cast<VelkorNNGraph*>(slots_[role].current());
  const char* const name = kRolesTraits[role].name;
  const velkor_nn_env_t env = environment(caller.random);
  switch (action) {
    case kExecute:
    case kExecuteTagged:
      return execute(caller, action == kExecuteTagged);
    case kEnqueue:
    case kConfigure:
      return enqueue(caller, action == kConfigure);
    case kGetOption: {
      char value[16];
      call(caller, action, name, [&] { return velkor_nn_get_option(env, graph, "chkpt_check", value, sizeof value); });
      return;
    }
    case kGetAllOptions: {
      call(caller, action, name, [&] {
        uint32_t size = 0;
        if (const int32_t status = velkor_nn_get_all_options_size(env, graph, &size)) return status;
        std::string text(size, '\0');
        return velkor_nn_get_all_options(env, graph, text.data(), size);
      });
      return;
    }
    case kSetOption: {
      const char* const value = caller.random() % 2 ? "1" : "0";
      call(caller, action, name, [&] { return velkor_nn_set_option(env, graph, "chkpt_check", value); });
      return;
    }
    case kReadRecords: {
      call(caller, action, name, [&] {
        uint32_t runs = 0, yields = 0;
        if (const int32_t status = velkor_nn_get_run_info_size(env, graph, &runs, &yields)) return status;
        std::vector<velkor_nn_run_record_t> run_records(runs);
        std::vector<velkor_nn_yield_record_t> yield_records(yields);
        if (const int32_t status = velkor_nn_get_run_info(env, graph, run_records.data(), runs, yield_records.data(),
                                                          yields, caller.random() % 2)) {
          return status;
        }
        uint64_t value = 0;
        return velkor_nn_get_perf_item(env, graph, &value);
      });
      return;
    }
    case kPatch: {
      const ByteVector& patch = patches_[caller.random() % patches_.size()];
      call(caller, action, name, [&] { return velkor_nn_apply_graph_patch(env, graph, patch.data(), patch.size()); });
      return;
    }
    case kRecompile:
    case kDeferredCompiles:
    case kAbort:
    case kCheckYield:
    case kReleaseExplicit:
      call(caller, action, name, [&] { return graph_only(action)(env, graph); });
      return;
    case kDelete:
      return remove(caller);
    case kLoad:
      return load(caller);
    case kCloseEnvironment:
      return close_environment(caller);
    case kExecuteProgram:
      return execute_program(caller);
    case kLoadProgram:
      return reload_program(caller);
    case kDeleteProgram:
      return delete_program(caller);
    case kDeleteAll:
      return delete_all(caller);
    case kRetainOneOfTheGroup:
      return retain_one_of_the_group(caller);
    case kSetLogLevels:
      set_log_levels(caller.random);
      ++calls_[action];
      ++successes_[action];
      return;
    case kReplaceLogCallbacks:
      return replace_log_callbacks(caller);
    case kActions:
      break;
  }
}

void World::from_op(const Probe::Call& call, const char* list) {
  call_back(3, [&] { return fmt::format("an op of {} on the {} list", kRolesTraits.at(call.tag).name, list); });
}

template <int kWhich>
void World::from_runtime_log(int32_t level, const char* /*format*/, va_list /*args*/) {
  if (World* world = calling_world) {
    ++world->runtime_callbacks_.states[kWhich]->lines;
    world->call_back(kLinesPerCall, [&] { return fmt::format("the runtime log's callback at level {}", level); });
  }
}

template <int kWhich>
void World::from_api_log(const char* /*format*/, uint32_t level, uint64_t /*timestamp*/, va_list /*args*/) {
  if (World* world = calling_world) {
    ++world->api_callbacks_.states[kWhich]->lines;
    world->call_back(kLinesPerCall, [&] { return fmt::format("the backend log's callback at level {}", level); });
  }
}

void World::call_back(uint64_t odds, const std::function<std::string()>& where) {
  if (!armed_ || on_a_host) return;
  // What an op or a callback calls makes no calls, nor does one beyond the few that are making them.
  thread_local int depth = 0;
  thread_local struct {
    uint64_t generation = 0;
    std::mt19937_64 random;
  } stream;
  if (depth != 0) return;
  if (stream.generation != generation_) {
    stream.generation = generation_;
    stream.random.seed(seed_ * 1'000'003 + kThreads + streams_++);
  }
  if (stream.random() % odds != 0) return;
  if (ops_calling_++ >= kOpsCalling) {
    --ops_calling_;
    return;
  }
  BufferSet* buffers = nullptr;
  for (BufferSet& set : op_buffers_) {
    bool free = false;
    if (set.claimed.compare_exchange_strong(free, true)) {
      buffers = &set;
      break;
    }
  }
  if (buffers != nullptr) {
    ++depth;
    Caller caller{where(), stream.random, *buffers, false};
    act(caller);
    --depth;
    buffers->claimed = false;
  }
  --ops_calling_;
}

void World::run() {
  armed_ = true;
  hosting_ = true;
  const auto until = std::chrono::steady_clock::now() + duration_;
  std::vector<std::thread> hosts;
  for (int role = 0; role < kRoles; ++role) hosts.emplace_back([this, role] { host(role); });
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([this, index, until] {
      std::mt19937_64 random(seed_ * 1'000'003 + index);
      Caller caller{fmt::format("thread {}", index), random, thread_buffers_[index], true};
      while (std::chrono::steady_clock::now() < until) act(caller);
    });
  }
  for (std::thread& thread : threads) thread.join();
  armed_ = false;
  // Only now: an execution may wait for what an idle graph keeps until the end.
  hosting_ = false;
  for (std::thread& thread : hosts) thread.join();
}

void World::check() const {
  std::string text;
  for (int action = 0; action < kActions; ++action) {
    text += fmt::format("  {:<32} {:>8} calls, {:>8} answered 0\n", kActionsTraits[action].name, calls_[action].load(),
                        successes_[action].load());
  }
  std::printf("%s", text.c_str());
  const std::lock_guard lock(faults_mutex_);
  EXPECT_EQ(fault_count_, 0u) << fmt::format("{}", fmt::join(faults_, "\n"));
  EXPECT_GT(successes_[kExecute], 0u);
}

class RandomCalls : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomCalls, AllReturnAndExecutionsThatSucceedAreRight) {
  const Settings chosen = settings();
  std::printf("random calls: seed %llu for %.1f s on %d threads (VREK_CONCURRENCY_SEED, VREK_CONCURRENCY_SECONDS)\n",
              static_cast<unsigned long long>(GetParam()), chosen.duration.count() / 1000.0, kThreads);
  World world(GetParam(), chosen.duration);
  world.run();
  world.check();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomCalls, ::testing::ValuesIn(settings().seeds),
                         [](const ::testing::TestParamInfo<uint64_t>& seed) {
                           return fmt::format("seed_{}", seed.param);
                         });

}  // namespace
}  // namespace vrek::testing
