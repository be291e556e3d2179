// Frees of every kind of handle race creations on other owners, which take the freed numbers at once. The kinds come
// from the tables of handles that exist, so a new table fails this test until a race for its kind is written here.
//
// Two races for each kind, where the kind allows them:
// - an owner's own free (a backend's, a context's, a log's) takes its objects while another thread frees some of
//   them and at once creates objects on another owner: those must all be there afterwards;
// - two threads free each object of one owner while a third creates objects on another: every free that answers 0
//   has removed one object, and no other. Where no handle was reused meanwhile, exactly one of the two answers 0.
// Every call, and every round, runs under the watchdog. VREK_FREE_RACE_SEED=n runs that seed.
//
// The graphs of the graph runtime have owners that share the process too: the client of the C functions, a backend's
// contexts, a program and a holder of auxiliary graphs. Their frees race, with the client's deletes of every graph
// that it can name and the creations of a program under one id while a load of that id fails: each answer is checked
// against the owner of the graph that it names, and every owner's graphs must still be there until their owner frees
// them.

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <velkor/gpe.h>

#include "backend/handles/handle_kinds.h"
#include "device_fixture.h"
#include "platform/sanitizers.h"
#include "runtime_api/programs/aux_holders.h"
#include "runtime_api/programs/program_registry.h"
#include "testing/watchdog.h"
#include "testing/writer/program_writer.h"

namespace vrek::daxel {
namespace {

using Handle = Vrek_Handle_t;

constexpr bool kSanitized = VREK_ADDRESS_SANITIZER || VREK_THREAD_SANITIZER;
constexpr int kRounds = kSanitized ? 16 : 40;
constexpr int kObjects = 6;
constexpr int kOptions = 100;

void discardLine(const char*, VrekLog_Level_t, uint64_t, va_list) {}

// How the client makes and frees the objects of one kind. A kind that has no owner takes a null one, whose free frees
// nothing.
struct Kind {
  std::function<Handle()> newOwner = [] { return Handle{}; };
  std::function<Status(Handle owner)> freeOwner = [](Handle) { return VREK_SUCCESS; };  // and the owner's objects
  std::function<Handle(Handle owner)> create;                                           // null when it fails
  std::function<Status(Handle object)> free;  // empty where the client cannot free one alone
};

class FreeRaceTest : public DeviceTest {
 protected:
  FreeRaceTest() {
    const char* seed = std::getenv("VREK_FREE_RACE_SEED");
    seed_ = seed ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : std::random_device()();
    random_.seed(seed_);
  }

  template <typename Call>
  static auto onThread(std::string label, Call call) {
    return std::async(std::launch::async,
                      [label = std::move(label), call = std::move(call)] { return testing::watched(label, call); });
  }

  // Counts the creations that took a handle of the freed objects: the races mean something only where some did.
  template <typename Created, typename Freed>
  void countReused(const Created& created, const Freed& freed) {
    for (const auto& handle : created) reused_ += std::ranges::count(freed, handle) != 0 ? 1 : 0;
  }

  std::vector<Handle> shuffled(std::vector<Handle> handles) {
    std::ranges::shuffle(handles, random_);
    return handles;
  }

  Vrek_BackendHandle_t newBackend() const { return createBackend(); }
  Vrek_ContextHandle_t newContext() const {
    Vrek_ContextHandle_t context = nullptr;
    EXPECT_EQ(api_.contextCreate(backend_, nullptr, listOf(Configs{}).data(), &context), 0);
    return context;
  }

  // The owner's free takes its objects, while another thread frees some of them and creates one on another owner
  // after each.
  void raceOwnersFree(const Kind& kind) {
    const Handle freed = kind.newOwner(), other = kind.newOwner();
    std::vector<Handle> objects;
    for (int index = 0; index < kObjects; ++index) objects.push_back(kind.create(freed));

    auto freeing = onThread("the owner's free", [&] { return kind.freeOwner(freed); });
    auto creating = onThread("frees and creations", [&, victims = shuffled(objects)] {
      std::vector<Handle> created;
      for (const Handle victim : victims) {
        // A handle that this thread has been given is the other owner's now, and not to be freed.
        if (kind.free && std::ranges::find(created, victim) == created.end()) kind.free(victim);
        created.push_back(kind.create(other));
      }
      return created;
    });
    EXPECT_EQ(freeing.get(), 0);
    const std::vector<Handle> created = creating.get();
    countReused(created, objects);
    for (const Handle object : created) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(kind.free(object), 0) << "the other owner's object " << object << " has gone";
    }
    EXPECT_EQ(kind.freeOwner(other), 0);
  }

  // Two threads free each object, while a third creates objects on another owner.
  void raceTwoFrees(const Kind& kind) {
    const Handle owner = kind.newOwner(), other = kind.newOwner();
    std::vector<Handle> objects;
    for (int index = 0; index < kObjects; ++index) objects.push_back(kind.create(owner));

    std::mutex mutex;
    std::map<Handle, int> done;  // the frees of each handle that answered 0
    const auto freeAll = [&](const std::vector<Handle>& order) {
      for (const Handle object : order) {
        if (kind.free(object) != 0) continue;
        const std::lock_guard lock(mutex);
        ++done[object];
      }
      return 0;
    };
    auto first = onThread("the first frees", [&, order = shuffled(objects)] { return freeAll(order); });
    auto second = onThread("the second frees", [&, order = shuffled(objects)] { return freeAll(order); });
    auto creating = onThread("creations", [&] {
      std::vector<Handle> created;
      for (int index = 0; index < kObjects; ++index) created.push_back(kind.create(other));
      return created;
    });
    first.get();
    second.get();
    const std::vector<Handle> created = creating.get();
    countReused(created, objects);
    std::map<Handle, int> createdUnder;  // how often the other owner was given each handle
    for (const Handle object : created) ++createdUnder[object];

    // A free that reached an object of the other owner removed that one; one more free of its handle tells whether it
    // is still there. Each handle's objects that went are the frees that answered 0 for it, less the owner's own.
    for (const auto& [object, count] : createdUnder) {
      const int gone = count - (kind.free(object) == 0 ? 1 : 0);
      const bool owners = std::ranges::find(objects, object) != objects.end();
      EXPECT_EQ(done[object], gone + (owners ? 1 : 0)) << "the frees of " << object;
    }
    for (const Handle object : objects) {
      if (!createdUnder.contains(object)) {
        EXPECT_EQ(done[object], 1) << "the frees of " << object;
      }
    }
    EXPECT_EQ(kind.freeOwner(owner), 0);
    EXPECT_EQ(kind.freeOwner(other), 0);
  }

  // A log's free lets go of the backends made with it, while a log that takes its handle gets one of its own.
  void raceLogsFree() {
    Vrek_LogHandle_t freed = nullptr;
    ASSERT_EQ(api_.logCreate(discardLine, VREK_LOG_LEVEL_ERROR, &freed), 0);
    std::vector<Vrek_BackendHandle_t> detached;
    for (int index = 0; index < kObjects; ++index) detached.push_back(createBackend(freed));

    auto freeing = onThread("logFree", [&] { return api_.logFree(freed); });
    auto creating = onThread("logCreate and backendCreate", [&] {
      std::vector<std::pair<Vrek_LogHandle_t, Vrek_BackendHandle_t>> made;
      for (int index = 0; index < kObjects; ++index) {
        Vrek_LogHandle_t log = nullptr;
        EXPECT_EQ(api_.logCreate(discardLine, VREK_LOG_LEVEL_ERROR, &log), 0);
        made.emplace_back(log, createBackend(log));
      }
      return made;
    });
    EXPECT_EQ(freeing.get(), 0);
    const auto made = creating.get();
    for (const auto& [log, backend] : made) reused_ += log == freed ? 1 : 0;
    for (const auto& [log, backend] : made) {
      EXPECT_EQ(bundle_->backends.findBackend(toId(backend))->logHandle, toId(log)) << "the backend lost its log";
      EXPECT_EQ(api_.backendFree(backend), 0);
      EXPECT_EQ(api_.logFree(log), 0);
    }
    for (const Vrek_BackendHandle_t backend : detached) {
      EXPECT_EQ(bundle_->backends.findBackend(toId(backend))->logHandle, 0u);
      EXPECT_EQ(api_.backendFree(backend), 0);
    }
  }

  // A backend's free takes the default devices of its contexts, while a client frees them too once their contexts have
  // gone, and makes devices of its own after each.
  void raceDefaultDevicesFree() {
    const Vrek_BackendHandle_t freed = createBackend();
    for (int index = 0; index < kObjects / 2; ++index) {
      Vrek_ContextHandle_t context = nullptr;
      ASSERT_EQ(api_.contextCreate(freed, nullptr, listOf(Configs{}).data(), &context), 0);
    }
    std::vector<Handle> defaults;
    for (const auto& [device, madeByDefault] : bundle_->backends.findBackend(toId(freed))->members.copy().devices) {
      defaults.push_back(toHandle(device));
    }
    auto freeing = onThread("backendFree", [&] { return api_.backendFree(freed); });
    auto creating = onThread("deviceFree and deviceCreate", [&, victims = shuffled(defaults)] {
      std::vector<Handle> made;
      for (const Handle victim : victims) {
        if (std::ranges::find(made, victim) == made.end()) api_.deviceFree(victim);
        Vrek_DeviceHandle_t device = nullptr;
        EXPECT_EQ(api_.deviceCreate(nullptr, nullptr, &device), 0);
        made.push_back(device);
      }
      return made;
    });
    EXPECT_EQ(freeing.get(), 0);
    const std::vector<Handle> made = creating.get();
    countReused(made, defaults);
    for (const Handle device : made) EXPECT_EQ(api_.deviceFree(device), 0) << "the client's device has gone";
  }

  // A context's free takes its graphs, while other contexts are loaded, whose graphs take the handles.
  void raceContextsGraphsFree() {
    if (binary_.empty()) binary_ = makeContextBinary(twoGraphs());
    const auto loadOne = [this] {
      Vrek_ContextHandle_t context = nullptr;
      EXPECT_EQ(
          api_.contextCreateFromBinary(backend_, nullptr, nullptr, binary_.data(), binary_.size(), &context, nullptr),
          0);
      return context;
    };
    const Vrek_ContextHandle_t freed = loadOne();
    const std::set<uint32_t> graphs = bundle_->contexts.get(toId(freed))->graphHandles.copy();
    auto freeing = onThread("contextFree", [&] { return free(freed); });
    auto loading = onThread("contextCreateFromBinary", [&] {
      std::vector<Vrek_ContextHandle_t> loaded;
      for (int index = 0; index < kObjects / 2; ++index) loaded.push_back(loadOne());
      return loaded;
    });
    EXPECT_EQ(freeing.get(), 0);
    const std::vector<Vrek_ContextHandle_t> loaded = loading.get();
    for (const Vrek_ContextHandle_t context : loaded)
      countReused(bundle_->contexts.get(toId(context))->graphHandles.copy(), graphs);
    for (const Vrek_ContextHandle_t context : loaded) {
      EXPECT_EQ(run(1, context), 0) << "the other context's graphs are there and run";
      EXPECT_EQ(run(5, context), 0);
      EXPECT_EQ(free(context), 0);
    }
  }

  std::map<std::string, Kind> kinds() {
    Kind signals = {
        .newOwner = [this] { return newBackend(); },
        .freeOwner = api_.backendFree,
        .create =
            [this](Handle backend) {
              // Some with a worker, which a free has to end.
              const VrekSignal_Config_t timed = {.option = VREK_SIGNAL_CONFIG_OPTION_TIMEOUT, .timeoutUs = 100'000};
              const bool withWorker = std::uniform_int_distribution(0, 1)(random_) == 1;
              Vrek_SignalHandle_t signal = nullptr;
              // The races free numbers that were freed already, as a client that keeps handles past their objects
              // does: one that a creation has just taken again may be freed while the creation still configures its
              // signal, which then answers that the signal is in use. The account of frees counts that signal gone.
              const Status created =
                  api_.signalCreate(backend, withWorker ? listOf(std::vector{timed}).data() : nullptr, &signal);
              EXPECT_TRUE(created == 0 || (withWorker && created == VREK_SIGNAL_ERROR_SIGNAL_IN_USE)) << created;
              return signal;
            },
        .free = api_.signalFree,
    };
    Kind profiles = {
        .newOwner = [this] { return newBackend(); },
        .freeOwner = api_.backendFree,
        .create =
            [this](Handle backend) {
              Vrek_ProfileHandle_t profile = nullptr;
              EXPECT_EQ(api_.profileCreate(backend, VREK_PROFILE_LEVEL_BASIC, &profile), 0);
              return profile;
            },
        .free = api_.profileFree,
    };
    Kind contexts = {
        .newOwner = [this] { return newBackend(); },
        .freeOwner = api_.backendFree,
        .create =
            [this](Handle backend) {
              Vrek_ContextHandle_t context = nullptr;
              EXPECT_EQ(api_.contextCreate(backend, nullptr, listOf(Configs{}).data(), &context), 0);
              return context;
            },
        .free = [this](Handle context) { return api_.contextFree(context, nullptr); },
    };
    Kind memory = {
        .newOwner = [this] { return newContext(); },
        .freeOwner = [this](Handle context) { return api_.contextFree(context, nullptr); },
        .create =
            [this](Handle context) {
              const Vrek_MemDescriptor_t plain = {};
              Vrek_MemHandle_t handle = nullptr;
              EXPECT_EQ(api_.memRegister(context, &plain, 1, &handle), 0);
              return handle;
            },
        .free = [this](Handle handle) { return api_.memDeRegister(&handle, 1); },
    };
    Kind backends = {
        .create = [this](Handle) { return Handle(createBackend()); },
        .free = api_.backendFree,
    };
    Kind devices = {
        .create =
            [this](Handle) {
              Vrek_DeviceHandle_t device = nullptr;
              EXPECT_EQ(api_.deviceCreate(nullptr, nullptr, &device), 0);
              return device;
            },
        .free = api_.deviceFree,
    };
    Kind logs = {
        .create =
            [this](Handle) {
              Vrek_LogHandle_t log = nullptr;
              EXPECT_EQ(api_.logCreate(discardLine, VREK_LOG_LEVEL_ERROR, &log), 0);
              return log;
            },
        .free = api_.logFree,
    };
    // Graphs come from binaries here, and go with their contexts.
    Kind graphs = {};
    return {{"signal", signals}, {"profile", profiles}, {"context", contexts}, {"memory registration", memory},
            {"graph", graphs},   {"backend", backends}, {"device", devices},   {"log", logs}};
  }

  // The races of each kind. Where what frees the objects with it is not the kind's owner, the race is written out; a
  // backend's is the process, whose end frees them all.
  void race(const std::string& kind, const Kind& objects) {
    if (kind == "log") {
      raceLogsFree();
    } else if (kind == "device") {
      raceDefaultDevicesFree();
    } else if (kind == "graph") {
      raceContextsGraphsFree();
    } else if (kind != "backend") {
      raceOwnersFree(objects);
    }
    if (objects.free) raceTwoFrees(objects);
  }

  // The ids of the graphs that a program, a holder or a context keeps, by their handles.
  static std::map<uint32_t, VelkorNNGraph*> idsOf(const std::vector<VelkorNNGraph*>& graphs) {
    std::map<uint32_t, VelkorNNGraph*> ids;
    for (VelkorNNGraph* graph : graphs) {
      uint32_t id = 0;
      EXPECT_EQ(velkor_nn_get_id_from_graph(0, &id, graph), 0);
      ids.emplace(id, graph);
    }
    return ids;
  }
  static bool stillThere(const std::map<uint32_t, VelkorNNGraph*>& graphs) {
    return std::ranges::all_of(graphs, [](const auto& entry) {
      VelkorNNGraph* found = nullptr;
      return velkor_nn_get_graph_from_id(0, &found, entry.first) == 0 && found == entry.second;
    });
  }

  // A program of two graphs under an id of the registry's choice, a holder of two auxiliary graphs, a context of a
  // backend's, and the client's own graphs; the client deletes whatever it can name, of one id or all at once, while
  // the owners use and free theirs, and a creation of another program under one id meets a load of it that fails.
  void raceOwnersOfGraphs() {
    const std::vector<uint8_t> plus2 = addingGraph(2).serialize().graph;
    testing::ProgramWriter writer;
    const testing::TensorSpec codes{"fB", {1, 1, 1, kCodeCount}};
    const uint32_t between = writer.intermediate(codes);
    const uint32_t input = writer.input(codes);
    writer.node(addingGraph(1).serialize(), {input}, {between}, 3);
    writer.node(addingGraph(10).serialize(), {between}, {writer.output(codes)}, 1);
    const testing::SerializedProgram program = writer.serialize();
    testing::ProgramWriter broken = writer;
    broken.nodes.back().graph.resize(200);
    const testing::SerializedProgram damaged = broken.serialize();
    std::vector<uint8_t> buffer(program.buffer_size);
    const std::vector<uint8_t> aux = testing::write_aux_blob({plus2, addingGraph(3).serialize().graph});

    if (binary_.empty()) binary_ = makeContextBinary(twoGraphs());
    Vrek_ContextHandle_t context = nullptr;
    ASSERT_EQ(
        api_.contextCreateFromBinary(backend_, nullptr, nullptr, binary_.data(), binary_.size(), &context, nullptr), 0);
    std::vector<VelkorNNGraph*> cores;
    for (const uint32_t graph : bundle_->contexts.get(toId(context))->graphHandles.copy()) {
      cores.push_back(Router::core(*bundle_->graphs.get(graph)));
    }
    const velkor_nn_env_t env = bundle_->graphEnvs.getDefaultRemoteHandle();
    VelkorNNGraph* loaded = nullptr;
    ASSERT_EQ(gpe_deserialize_graph(env, &loaded, 0, program.blob.data(), program.blob.size(), nullptr, 0, nullptr, 0,
                                    buffer.data()),
              0);
    std::vector<VelkorNNGraph*> subgraphs;
    for (const auto& node : kivra::gpe::GPEProgram::from_handle(loaded)->nodes_with_graphs()) {
      subgraphs.push_back(node.graph());
    }
    VelkorNNGraph* holder = nullptr;
    ASSERT_EQ(gpe_aux_graph_deserialize(env, aux.data(), aux.size(), &holder), 0);
    std::vector<VelkorNNGraph*> held;
    for (const auto& graph : static_cast<kivra::gpe::AuxHolder*>(holder)->graphs()) held.push_back(graph.graph.get());
    const std::map<uint32_t, VelkorNNGraph*> programs = idsOf(subgraphs), holders = idsOf(held),
                                             backends = idsOf(cores);
    std::vector<uint32_t> named;  // the ids that the client tries, its own among them once it has some
    for (const auto* owner : {&programs, &holders, &backends}) {
      for (const auto& entry : *owner) named.push_back(entry.first);
    }
    std::ranges::shuffle(named, random_);
    const uint32_t rebuilt = kivra::gpe::ProgramRegistry::kAnyId + 900 + std::uniform_int_distribution(0, 99)(random_);
    const int deleteAllAt = std::uniform_int_distribution(0, static_cast<int>(named.size()))(random_);

    auto client = onThread("the client's deletes", [&] {
      std::set<VelkorNNGraph*> own;
      for (int index = 0; index <= static_cast<int>(named.size()); ++index) {
        VelkorNNGraph* graph = nullptr;
        EXPECT_EQ(velkor_nn_deserialize_graph(env, &graph, 0, plus2.data(), plus2.size(), nullptr, 0, nullptr, 0), 0);
        own.insert(graph);
        if (index == deleteAllAt) {
          EXPECT_EQ(velkor_nn_delete(env, nullptr), 0);
          own.clear();
        }
        if (index == static_cast<int>(named.size())) break;
        VelkorNNGraph* found = nullptr;
        if (velkor_nn_get_graph_from_id(env, &found, named[index]) != 0) continue;  // its owner freed it
        // The id may be the client's own by now, once its owner has freed it.
        const bool owned = own.erase(found) != 0;
        EXPECT_EQ(velkor_nn_delete(env, found), owned ? 0 : -1) << "the graph of id " << named[index];
      }
      for (VelkorNNGraph* graph : own) EXPECT_EQ(velkor_nn_delete(env, graph), 0);
      return 0;
    });
    auto backend = onThread("the backend's executions and free", [&] {
      EXPECT_EQ(run(1, context), 0);
      EXPECT_EQ(run(5, context), 0);
      EXPECT_TRUE(stillThere(backends)) << "a context's core graphs";
      return free(context);
    });
    auto holders_ = onThread("the holder's delete", [&] {
      EXPECT_TRUE(stillThere(holders)) << "the holder's graphs";
      EXPECT_EQ(gpe_delete_aux_graphs(env, nullptr, holder), 0);
      return gpe_delete_aux_graphs(env, nullptr, holder) == -1 ? 0 : 1;
    });
    // Enough options that the creations are caching them for most of the time that the loads take.
    std::vector<std::string> names;
    for (int index = 0; index < kOptions; ++index) names.push_back("option " + std::to_string(index));
    std::vector<optionpair> options;
    for (const std::string& name : names) options.push_back({name.c_str(), "3"});
    std::atomic<bool> loading = true;
    auto creating = onThread("gpe_init", [&] {
      while (loading) {
        VelkorNNGraph* made = nullptr;
        const int32_t created = gpe_init(env, &made, rebuilt, options.data(), options.size(), 0, 1);
        EXPECT_TRUE(created == 0 || created == -1) << created;
        std::this_thread::yield();
      }
      return 0;
    });
    auto failing = onThread("a load that fails", [&] {
      for (int index = 0; index < kObjects; ++index) {
        VelkorNNGraph* made = nullptr;
        EXPECT_NE(gpe_deserialize_graph(env, &made, rebuilt, damaged.blob.data(), damaged.blob.size(), nullptr, 0,
                                        nullptr, 0, buffer.data()),
                  0);
      }
      loading = false;
      return 0;
    });
    EXPECT_EQ(client.get(), 0);
    EXPECT_EQ(backend.get(), 0);
    EXPECT_EQ(holders_.get(), 0);
    creating.get();
    failing.get();

    EXPECT_TRUE(stillThere(programs)) << "the program's subgraphs";
    EXPECT_EQ(gpe_delete(env, loaded), 0);
    EXPECT_FALSE(stillThere(programs));
    // The program of the creations is there where one came last, whole.
    VelkorNNGraph* left = nullptr;
    if (const kivra::gpe::ProgramHold found = kivra::gpe::ProgramRegistry::instance().find(rebuilt)) {
      EXPECT_EQ(found->cached_option("option " + std::to_string(kOptions - 1)), "3");
      left = found.get();
    }
    if (left != nullptr) {
      EXPECT_EQ(gpe_delete(env, left), 0);
    }
  }

  uint32_t seed_;
  std::mt19937 random_;
  int reused_ = 0;
};

TEST_F(FreeRaceTest, OwnersOfGraphsThatShareTheProcessFreeOnlyTheirOwn) {
  SCOPED_TRACE("VREK_FREE_RACE_SEED=" + std::to_string(seed_));
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    testing::watched("a round of races of the owners of graphs", [&] { raceOwnersOfGraphs(); });
  }
}

TEST_F(FreeRaceTest, FreesOfEveryKindOfHandleTouchOnlyTheirOwnObjects) {
  SCOPED_TRACE("VREK_FREE_RACE_SEED=" + std::to_string(seed_));
  const std::map<std::string, Kind> races = kinds();
  const std::set<std::string> live = HandleKinds::live();
  ASSERT_FALSE(live.empty());
  for (const std::string& kind : live) {
    SCOPED_TRACE("handles of kind " + kind);
    const auto found = races.find(kind);
    ASSERT_NE(found, races.end()) << "no race is written for this kind of handle";
    // A kind's rounds stop at its first failure, and the next kinds run all theirs.
    const bool clean = !HasFailure();
    reused_ = 0;
    for (int round = 0; round < kRounds && !(clean && HasFailure()); ++round) {
      testing::watched("a round of races of " + kind, [&] { race(kind, found->second); });
    }
    // A profile's handle is its address, which the allocator may or may not hand out again (the address sanitizer
    // never does); the numbered handles are reused smallest first, so their races must have met a reused one.
    if (kind != "profile") {
      EXPECT_GT(reused_, 0) << "no creation took a freed handle, so the races showed nothing";
    }
  }
}

}  // namespace
}  // namespace vrek::daxel
