// Every field that the library reads of a host's request, on every road, found by the reader itself: a good request is
// served once while the reader reports each field that it takes, with what the field's description says it takes, and
// each of those fields is then set to the edges of what its cell can hold, in a fresh request each time. A new field
// or a new record is swept as soon as a road reads it. Each request gets one answer; a value that the description
// refuses is answered with 1004 (a magic word with the command's own failure) and leaves everything as it was; a
// request cut short anywhere gets an answer too.
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "backend/power/power_settings.h"
#include "sim/soc.h"
#include "skel/state/loaded_graph.h"
#include "testing/writer/patch_writer.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host::request_sweep {
namespace {

using Shape = FieldRange::Shape;

constexpr uint32_t kRefused = VREK_COMMON_ERROR_INVALID_ARGUMENT;

// A field as the reader reports it: the host's address of the words that it lies in (0 for a message), where in them,
// and what it takes.
struct SeenField {
  uint64_t origin;
  uint64_t offset;
  uint64_t width;
  FieldRange range;
};

// A host that rewrites one word of its memory just after the library has read it: the host's address of the word, where
// the test holds it, and what the host writes there.
struct Rewrite {
  uint64_t address;
  std::span<uint8_t> bytes;
  uint64_t value;
};

// Collects what the reader reports, from whichever thread serves the request, and plays the host of a rewrite.
class FieldLog final : public FieldObserver {
 public:
  explicit FieldLog(std::optional<Rewrite> rewrite = std::nullopt) : rewrite_(rewrite) { observeFields(this); }
  ~FieldLog() { observeFields(nullptr); }
  FieldLog(const FieldLog&) = delete;
  FieldLog& operator=(const FieldLog&) = delete;

  void seen(uint64_t origin, uint64_t offset, uint64_t width, FieldRange range) override {
    const std::lock_guard lock(mutex_);
    fields_.push_back({origin, offset, width, range});
    if (rewrite_ && origin != 0 && origin + offset == rewrite_->address) {
      std::memcpy(rewrite_->bytes.data(), &rewrite_->value, std::min<uint64_t>(rewrite_->bytes.size(), 8));
      rewrite_.reset();
    }
  }

  std::vector<SeenField> fields() {
    const std::lock_guard lock(mutex_);
    return fields_;
  }

 private:
  std::mutex mutex_;
  std::optional<Rewrite> rewrite_;
  std::vector<SeenField> fields_;
};

// The words of the host's memory that were read more than once, each by the host's address of the words that it lies
// in and its offset there. A message, or the words of a call, are the library's own once they have come, and the
// reader knows them all by the same place.
std::string readTwice(const std::vector<SeenField>& seen) {
  std::map<std::pair<uint64_t, uint64_t>, int> reads;
  for (const SeenField& field : seen) {
    if (field.origin != 0) ++reads[{field.origin, field.offset}];
  }
  std::ostringstream twice;
  for (const auto& [where, count] : reads) {
    if (count > 1) twice << " 0x" << std::hex << where.first << std::dec << "+" << where.second << " (" << count << ")";
  }
  return twice.str();
}

// The bytes of a request by the host's address at which the library sees them; 0 for the message itself.
struct Region {
  uint64_t address;
  std::span<uint8_t> bytes;
};

// One request, made afresh: what it is made of, how it is sent, and whether it did anything.
struct Attempt {
  std::vector<Region> regions;  // the first is the message, which a sweep may cut short
  std::function<uint32_t(std::span<const uint8_t> message)> send;
  std::function<bool()> didWork = [] { return false; };
  std::shared_ptr<void> keep;  // what the regions lie in
};

using MakeAttempt = std::function<Attempt()>;
// Undoes what a request has done, whatever it answered.
using CleanUp = std::function<void(std::span<const uint8_t> message)>;

// A field that a sweep sets, by its place in an attempt.
struct Target {
  size_t region;
  uint64_t offset;
  uint64_t width;
  FieldRange range;
};

uint64_t valueAt(std::span<const uint8_t> bytes, const Target& target) {
  uint64_t value = 0;
  std::memcpy(&value, &bytes[target.offset], std::min<uint64_t>(target.width, sizeof value));
  return value;
}

void setValue(std::span<uint8_t> bytes, const Target& target, uint64_t value) {
  std::memcpy(&bytes[target.offset], &value, std::min<uint64_t>(target.width, sizeof value));
}

// The fields of the first attempt, by region, each once.
std::vector<Target> targetsOf(const std::vector<SeenField>& seen, const Attempt& attempt) {
  std::vector<Target> targets;
  for (const SeenField& field : seen) {
    for (size_t region = 0; region < attempt.regions.size(); ++region) {
      const Region& where = attempt.regions[region];
      const bool inside = where.address == 0
                              ? field.origin == 0
                              : field.origin >= where.address && field.origin < where.address + where.bytes.size();
      if (!inside) continue;
      const uint64_t offset = field.origin - where.address + field.offset;
      if (offset + std::min<uint64_t>(field.width, 8) > where.bytes.size()) continue;
      const bool known = std::ranges::any_of(
          targets, [&](const Target& target) { return target.region == region && target.offset == offset; });
      if (!known) targets.push_back({region, offset, field.width, field.range});
    }
  }
  return targets;
}

// The edges of what a cell of its width can hold, and those of the good value.
std::vector<uint64_t> edgesOf(const Target& target, uint64_t good, uint64_t regionSize) {
  constexpr uint64_t k31 = uint64_t{1} << 31, k32 = uint64_t{1} << 32, k63 = uint64_t{1} << 63;
  std::vector<uint64_t> edges;
  if (target.width >= 8) {
    edges = {0, 1, k31 - 1, k31, k32 - 1, k32, k32 + good, k63, UINT64_MAX, regionSize};
  } else if (target.width == 4) {
    edges = {0, 1, k31, k32 - 1};
  } else {
    edges = {0, 1, 0x80, 0xFF};
  }
  edges.insert(edges.end(), {good + 1, good - 1});
  if (target.range.shape == Shape::Exact || target.range.shape == Shape::Section) edges.push_back(target.range.value);
  return edges;
}

bool outOfRange(FieldRange range, uint64_t value) {
  switch (range.shape) {
    case Shape::Upto:
      return value > range.value;
    case Shape::Signed:
      return value > UINT32_MAX && value < ~uint64_t{INT32_MAX};
    case Shape::Exact:
      return value != range.value;
    case Shape::Section:
      return value != range.value && static_cast<uint32_t>(value) == static_cast<uint32_t>(range.value);
    case Shape::Any:
      return false;
  }
  return false;
}

// What a refused request must leave as it was.
struct State {
  size_t graphs;
  int contexts;
  sim::WindowUse window;
  bool operator==(const State&) const = default;
};

State stateNow() {
  return {daxel::skel::getLoadedGraphTable().size(), sim::resource_use().contexts, sim::window_use()};
}

// Graph 1's, which the aborts name.
constexpr uint64_t kRegistrySlot = 9;

class RequestSweep : public SkelTest {
 protected:
  void SetUp() override {
    setCurrentLogLevel(VREK_LOG_LEVEL_VERBOSE);
    ASSERT_EQ(loadAdder({.registrySlot = kRegistrySlot}), 0u);
  }

  // Serves the good request, then each field that it read at each of its edges, held still and rewritten by the host
  // just after the library has read it, then the message cut at every length. `cleanUp` runs after each request,
  // whatever it answered. No request reads a word twice.
  void sweep(const char* name, const MakeAttempt& make, uint32_t answer, const CleanUp& cleanUp) {
    SCOPED_TRACE(name);
    const State atStart = stateNow();
    std::vector<Target> targets;
    {
      const Attempt good = make();
      std::vector<SeenField> seen;
      EXPECT_EQ(send(good, false, Shape::Any, cleanUp, std::nullopt, &seen), answer) << "to the request as it is";
      targets = targetsOf(seen, good);
    }
    EXPECT_FALSE(targets.empty()) << "no field was read";
    std::optional<Attempt> probe = make();
    // The good values, as the probe holds them before a later attempt writes into memory that it shares with them.
    std::vector<ByteVector> good;
    for (size_t region = 0; region < probe->regions.size(); ++region) {
      const std::span<const uint8_t> bytes = probe->regions[region].bytes;
      good.emplace_back(bytes.begin(), bytes.end());
      const bool reached = std::ranges::any_of(targets, [&](const Target& target) { return target.region == region; });
      EXPECT_TRUE(reached || bytes.empty()) << "no field was read in region " << region;
    }
    for (const Target& target : targets) {
      const std::span<const uint8_t> goodBytes = good[target.region];
      for (const uint64_t value : edgesOf(target, valueAt(goodBytes, target), goodBytes.size())) {
        SCOPED_TRACE(::testing::Message() << "region " << target.region << ", offset " << target.offset << ", width "
                                          << target.width << ", set to " << value);
        Attempt attempt = make();
        setValue(attempt.regions[target.region].bytes, target, value);
        const uint32_t held = send(attempt, outOfRange(target.range, value), target.range.shape, cleanUp);
        if (HasFatalFailure()) return;
        // A message is the library's own once it has come; the host can rewrite only its memory.
        if (target.region == 0) continue;
        SCOPED_TRACE("rewritten just after it was read");
        Attempt rewritten = make();
        const Region& region = rewritten.regions[target.region];
        const Rewrite rewrite{region.address + target.offset,
                              region.bytes.subspan(target.offset, std::min<uint64_t>(target.width, 8)), value};
        const uint32_t status = send(rewritten, false, Shape::Any, cleanUp, rewrite);
        EXPECT_TRUE(status == answer || status == held)
            << "answers " << status << ", where the value held still answers " << held << " and the good one "
            << answer;
        if (HasFatalFailure()) return;
      }
    }
    for (size_t size = 0; size < probe->regions.front().bytes.size(); size += 4) {
      SCOPED_TRACE(::testing::Message() << "cut to " << size << " bytes");
      Attempt attempt = make();
      attempt.regions.front().bytes = attempt.regions.front().bytes.first(size);
      send(attempt, false, Shape::Any, cleanUp);
      if (HasFatalFailure()) return;
    }
    probe.reset();
    cleanUp({});
    EXPECT_EQ(stateNow(), atStart) << "after all of its requests";
  }

  // Answers the request's status.
  uint32_t send(const Attempt& attempt, bool refused, Shape shape, const CleanUp& cleanUp,
                std::optional<Rewrite> rewrite = std::nullopt, std::vector<SeenField>* seen = nullptr) {
    const State before = stateNow();
    log_.clear();
    const std::span<const uint8_t> message = attempt.regions.front().bytes;
    uint32_t status = 0;
    {
      FieldLog fields(rewrite);
      status = attempt.send(message);
      const std::vector<SeenField> read = fields.fields();
      const std::string twice = readTwice(read);
      EXPECT_TRUE(twice.empty()) << "words read twice:" << twice << "\n" << log_.text();
      if (seen) *seen = read;
    }
    if (refused) {
      if (shape == Shape::Exact) {
        EXPECT_NE(status, 0u) << "a magic word that is not its own";
      } else {
        EXPECT_EQ(status, kRefused) << "a value that its field cannot take\n" << log_.text();
      }
      EXPECT_FALSE(attempt.didWork()) << "a refused request ran";
    }
    if (status != 0) {
      EXPECT_EQ(stateNow(), before) << "refused with " << status;
    }
    freeWhatWasLoaded();
    cleanUp(message);
    expectFreshLoadRuns();
    return status;
  }

  // The graph of the test still runs, and another loads and runs beside it.
  void expectFreshLoadRuns() {
    if (amountAdded() != 7) {
      freeContext(1, {1});
      ASSERT_EQ(loadAdder({.registrySlot = kRegistrySlot}), 0u) << log_.text();
    }
    ASSERT_EQ(loadAdder({.graphId = 3}), 0u) << log_.text();
    EXPECT_EQ(amountAdded({.graphId = 3}), 7);
    EXPECT_EQ(freeContext(1, {3}), 0u);
    EXPECT_EQ(amountAdded(), 7);
  }
};

// ---- The commands ----

// A command's request, with the in/out area that it takes.
MakeAttempt command(
    std::function<Request()> request, std::function<ByteVector()> inouts = [] { return ByteVector(); }) {
  return [request = std::move(request), inouts = std::move(inouts)] {
    struct Held {
      ByteVector request;
      ByteVector inouts;
      ByteVector response = ByteVector(256);
    };
    const auto held = std::make_shared<Held>(Held{request(), inouts()});
    std::vector<Region> regions = {{0, held->request}};
    // The call holds the in/out area where the host has it, and the library knows it by that place.
    if (!held->inouts.empty()) regions.push_back({reinterpret_cast<uintptr_t>(held->inouts.data()), held->inouts});
    return Attempt{
        .regions = std::move(regions),
        .send = [held](std::span<const uint8_t> message) { return run(message, held->inouts, held->response); },
        .keep = held};
  };
}

// The log level and the log callback as the fixture set them, which a request may have changed.
void restoreLogging(velkor_nn_log_callback_t callback) {
  velkor_nn_set_log_callback(callback);
  setCurrentLogLevel(VREK_LOG_LEVEL_VERBOSE);
}

// With the optional tensor lists and registry slot, or without.
Request& graphRecord(Request& request, uint64_t graphId, bool withLists, bool withSlot) {
  request.cells(1, Request::kGraphMagic, graphId).string("graph" + std::to_string(graphId));
  // Priority, two thread counts, VTCM size and offset; compression, two carried bytes, DMA bypass; cache mode, VTCM
  // kept, clamping; and the counts of inputs and outputs.
  request.cells(100, 1001, 1001, 0, 0, 0, 0, 0, 1, 0, 0, 0);
  if (withLists) {
    request.cells(1, 1, 0xBE990034).cells(1, 2, 3, 4).list({5}).cells(6, 7, 8, 9).list({});
  } else {
    request.cells(0, 0);
  }
  if (withSlot) request.cells(0xBE990035, kRegistrySlot + 1);
  return request;
}

Request graphConfig() { return Request(FLAT_DATA_TYPE_GRAPH_SET_CONFIG).cells(1, 1, 100, 0, 4, 1001, 0, 0, 0, 0, 0); }

Request inference(uint32_t command) { return Request(command).cells(1, Request::kGraphMagic, 1, kRegistrySlot, 5, 0); }

// The lists of a context's own reserved weights, as command 15 names them: whether the context has such weights, their
// count, and whether the request leaves them out. None follow here.
struct OwnWeightLists {
  bool present = false;
  uint64_t count = 0;
  bool leftOut = false;
};

// A context of one graph, from a binary, as ContextRequest writes it, with the optional registry slots or without.
Request contextLoad(std::span<const uint8_t> metadata, std::span<const uint8_t> blob, bool withSlots,
                    OwnWeightLists own = {}) {
  Request request(FLAT_DATA_TYPE_CONTEXT_BIN);
  request.cells(false, false, 0, 2, false).block(metadata).cells(1).block(blob);
  const sim::Soc soc = sim::soc();
  ByteString target;
  target.u32({soc.vtcm_bytes / 1024, 75, soc.hardware_threads, 1, soc.vector_units, 1}).padTo(42).u8({1, 0});
  request.cells(false).padded(target);
  request.cells(true, 0, false, 1).string("0");  // concurrency, for one graph
  // No reserved buffer for the shared weights
  request.cells(0, 1).list({}).cells(0, UINT64_MAX, 0, 0, false);
  request.cells(own.present, false, false);           // own reserved weights, deferred, near memory
  request.cells(0, 1, 0, own.count, own.leftOut);     // core, cores, variant, own weights' list
  request.cells(0, 0, 0, 0);                          // the graph's spill-fill buffers
  request.cells(0, 0, UINT64_MAX, true, UINT32_MAX);  // VTCM, replaceable weights
  request.cells(true, 0, 0);                          // intermediate buffers
  request.cells(1, 0, 1, 0, false);                   // weights
  if (withSlots) request.cells(0xBE990035, 1, 0);
  return request;
}

// A message of a queue that answers on its own terms: each road is told to answer what it has before, by a message
// whose answer says that the road has dealt with it, and the status is that of the last other answer, or ~0 for none.
struct Answers {
  std::function<void(std::span<const uint8_t> message)> post;
  std::function<uint64_t()> postProbe;  // answers the id of the probe's reply
  std::function<std::optional<Reply>()> next;

  uint32_t send(std::span<const uint8_t> message) const {
    post(message);
    const uint64_t probe = postProbe();
    uint32_t status = ~0u;
    for (std::optional<Reply> reply; (reply = next()) && reply->id != probe;) status = reply->status;
    return status;
  }
};

TEST_F(RequestSweep, FindsEachFieldOfEveryCommandAndReadsItForWhatItIs) {
  const MappedBuffer patch(PatchWriter(0).replace_pool(1, ByteVector{7}).serialize());
  const MappedBuffer auxBlob(addsSeven_);
  const MappedBuffer auxInput(ByteVector{1, 2, 3, 4});
  const MappedBuffer auxOutput(4);
  const ByteVector metadata = metadataOf(1);
  const sim::HostQueue coreQueue;
  const uint32_t priority = freshPriority();
  freshPriority();  // one above it
  const velkor_nn_log_callback_t callback = velkor_nn_get_log_callback();

  // Auxiliary graphs are numbered in turn, and each is used up by a run. Those that requests load are found by their
  // numbers, and the rest by the loads that the sweep makes.
  uint64_t lastAux = 0;
  std::set<uint64_t> loadedAux;
  const auto runAux = [&](uint64_t id) {
    const uint32_t status =
        run(Request(FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE).cells(id, auxInput.address(), 4, auxOutput.address(), 4));
    if (status == 0) loadedAux.erase(id);
    return status;
  };
  const auto loadAux = [&] {
    ByteVector response(8);
    EXPECT_EQ(run(Request(FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE).cells(auxBlob.size(), auxBlob.address()), {}, response),
              0u);
    lastAux = fieldAt(response, 0);
    loadedAux.insert(lastAux);
    return lastAux;
  };
  const auto useUpLoadedAux = [&](std::span<const uint8_t>) {
    while (runAux(lastAux + 1) == 0) ++lastAux;
    for (const uint64_t id : std::set(loadedAux)) runAux(id);
  };
  ASSERT_EQ(runAux(loadAux()), 0u);
  const auto auxRun = [&](bool withSizes) {
    return command([&, withSizes] {
      Request request(FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE);
      request.cells(loadAux(), auxInput.address(), 4, auxOutput.address(), 4);
      return withSizes ? request.list({4}) : request;
    });
  };
  // A profile record of each kind with its profiling off, and one with it on.
  const auto profiled = [] { return loadProfile(VREK_PROFILE_LEVEL_BASIC, 1); };
  const auto load = [&](
                        bool withLists, bool withSlot,
                        std::function<ByteVector()> profile = [] { return loadProfile(); }) {
    return command(
        [&, withLists, withSlot] {
          Request request(FLAT_DATA_TYPE_LOAD_CONTEXT);
          request.cells(0, 0, 0, 0, 0, 0);
          return graphRecord(request, 2, withLists, withSlot).block(addsSeven_).cells(1, 0);
        },
        std::move(profile));
  };
  const auto contextFromBinary = [&](
                                     bool withSlots,
                                     std::function<ByteVector()> profile = [] { return loadProfile(); }) {
    return command([&, withSlots] { return contextLoad(metadata, addsSeven_, withSlots); }, std::move(profile));
  };
  const auto freeOfGraphOne = [](std::function<ByteVector()> profile) {
    return command(
        [] { return Request(FLAT_DATA_TYPE_CONTEXT_FREE).cells(1, Request::kGraphListMagic).list({1}).cells(1); },
        std::move(profile));
  };
  // A context load that the fast queue carries, whose request and profile lie in buffers of their own.
  FastQueue fast;
  fast.catchUp();
  constexpr uint32_t kMessageTag = 0x40000000;  // far from the queue's own tags
  const Answers fastAnswers{.post =
                                [&](std::span<const uint8_t> sent) {
                                  fast.send(sim::Packet{{sent.begin(), sent.end()}});
                                },
                            .postProbe = [&] { return fast.post(FastQueue::kHandshake); },
                            .next = [&] { return fast.nextReply(); }};
  const auto fastLoad = [&](std::function<ByteVector()> profile) {
    return [&, profile] {
      struct Held {
        MappedBuffer request;
        MappedBuffer profile;
        ByteString message;
      };
      auto held = std::make_shared<Held>(
          Held{MappedBuffer(contextLoad(metadata, addsSeven_, true)), MappedBuffer(profile()), {}});
      held->message =
          fast.message(FastQueue::kLoadContext, {held->request.area(), held->profile.area(), {}}, kMessageTag);
      return Attempt{.regions = {{0, held->message},
                                 {held->request.address(), held->request.bytes()},
                                 {held->profile.address(), held->profile.bytes()}},
                     .send = [&fastAnswers](std::span<const uint8_t> sent) { return fastAnswers.send(sent); },
                     .keep = held};
    };
  };
  const auto none = [](std::span<const uint8_t>) {};
  // Undoes what a request has done to what its cell at `offset` names, if it holds one.
  const auto withCell = [](size_t offset, std::function<void(uint64_t)> undo) {
    return [offset, undo](std::span<const uint8_t> message) {
      if (const auto value = loadAt<uint64_t>(message, offset)) undo(*value);
    };
  };
  const auto withWord = [](size_t offset, std::function<void(uint32_t)> undo) {
    return [offset, undo](std::span<const uint8_t> message) {
      if (const auto value = loadAt<uint32_t>(message, offset)) undo(*value);
    };
  };

  const struct {
    const char* name;
    uint32_t answer;
    MakeAttempt make;
    CleanUp cleanUp;
  } kCommands[] = {
      {"free", 0, freeOfGraphOne([] { return freeProfile(); }), none},
      {"free with a profile", 0, freeOfGraphOne([] { return freeProfile(VREK_PROFILE_LEVEL_BASIC, 1); }), none},
      {"context config", 0, command([] {
         return Request(FLAT_DATA_TYPE_CONTEXT_SET_CONFIG).cells(1, 150, Request::kGraphListMagic).list({1});
       }),
       none},
      {"graph config", 0, command(graphConfig), [](std::span<const uint8_t>) { run(graphConfig()); }},
      {"package registration", 0, command([] {
         return Request(FLAT_DATA_TYPE_OPPACKAGE_REGISTER).string(EXAMPLE_PACKAGE).string("scripted_provider");
       }),
       [](std::span<const uint8_t>) { run(Request(FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER)); }},
      {"load", 0, load(false, true), none},
      {"load without a registry slot", 0, load(false, false), none},
      {"load with tensor lists", 0, load(true, false), none},
      {"load with a profile", 0, load(false, true, profiled), none},
      {"context load", 0, contextFromBinary(true), [](std::span<const uint8_t>) { freeContext(2, {1}); }},
      {"context load without registry slots", 0, contextFromBinary(false),
       [](std::span<const uint8_t>) { freeContext(2, {1}); }},
      {"context load with a profile", 0, contextFromBinary(true, profiled),
       [](std::span<const uint8_t>) { freeContext(2, {1}); }},
      {"context load by the fast queue", 0, fastLoad(profiled), [](std::span<const uint8_t>) { freeContext(2, {1}); }},
      {"context load by the fast queue with its profiling off", 0,
       fastLoad([] { return loadProfile(VREK_PROFILE_LEVEL_OFF, 1); }),
       [](std::span<const uint8_t>) { freeContext(2, {1}); }},
      {"log level", 0, command([] { return Request(FLAT_DATA_TYPE_LOG_LEVEL).cells(VREK_LOG_LEVEL_VERBOSE, 1); }),
       [&](std::span<const uint8_t>) { restoreLogging(callback); }},
      {"queue setup", kRefused, command([&] {
         return Request(FLAT_DATA_TYPE_DAXEL_ASYNC_EXECUTE_SETUP).list({0}).list({priority}).cells(0, 1, 6, 1);
       }),
       none},
      {"abort", 0, command([] {
         Request request(FLAT_DATA_TYPE_GRAPH_ABORT);
         return graphRecord(request, 1, false, false);
       }),
       none},
      {"asynchronous abort", 0, command([] { return inference(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC); }), none},
      {"aborts after a restart", 0, command([] {
         return inference(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC_SSR).list({1, 2}).list({1});
       }),
       none},
      {"abort status", VREK_COMMON_ERROR_GENERAL, command([] { return inference(FLAT_DATA_TYPE_CHECK_ABORT_STATUS); }),
       none},
      {"deferred compiles", VREK_COMMON_ERROR_GENERAL,
       command([] { return Request(FLAT_DATA_TYPE_RUN_DEFERRED_COMPILES).cells(1, 1); }), none},
      {"abort of a load", 0, command([] { return Request(FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT).cells(1); }), none},
      {"physical address", 0,
       command([&] { return Request(FLAT_DATA_TYPE_GET_PHYSICAL_ADDRESS_FROM_FD).cells(patch.fd()); }), none},
      {"patch", 0,
       command([&] { return Request(FLAT_DATA_TYPE_APPLY_PATCH).cells(1, 1, patch.address(), patch.size()); }), none},
      {"core's queue", 0,
       command([&] { return Request(FLAT_DATA_TYPE_MC_QUEUE_IMPORT).cells(7, coreQueue.id(), 0, 0, 0); }),
       withCell(8, [](uint64_t contextId) { run(Request(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).cells(contextId)); })},
      {"close of a core's queue", VREK_COMMON_ERROR_GENERAL,
       command([] { return Request(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).cells(7); }), none},
      {"auxiliary graph", 0,
       command([&] { return Request(FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE).cells(auxBlob.size(), auxBlob.address()); }),
       useUpLoadedAux},
      {"run of an auxiliary graph", 0, auxRun(false), useUpLoadedAux},
      {"run of an auxiliary graph with the sizes of its pools", 0, auxRun(true), useUpLoadedAux},
      {"environment", 0, command([] {
         Request request(FLAT_DATA_TYPE_CREATE_ENV);
         request.u32({200});
         return request;
       }),
       withWord(8,
                [](uint32_t priority) {
                  Request request(FLAT_DATA_TYPE_DESTROY_ENV);
                  run(request.u32({priority}));
                })},
      {"power", 0, command([] {
         const daxel::PowerRequest votes[] = {{5, {.option = VREK_DAXEL_POWER_DCVS_V3}}};
         Request request(FLAT_DATA_TYPE_PERF_SETTING);
         request.u32({1, 1}).append(votes);
         return request;
       }),
       withWord(16,
                [](uint32_t id) {
                  Request request(FLAT_DATA_TYPE_DESTROY_PERF_CONTEXT);
                  run(request.u32({id}));
                })},
      {"device cache", 0, command([] { return Request(FLAT_DATA_TYPE_DAXEL_REMOVE_DEVICE_CACHE).cells(0).list({1}); }),
       none},
  };
  for (const auto& [name, answer, make, cleanUp] : kCommands) {
    sweep(name, make, answer, cleanUp);
    if (HasFatalFailure()) return;
  }
}

// The count of a context's own reserved-weight lists counts lists only where the context has such weights and the
// request holds the lists; otherwise it is a value that the host carries, which takes any value of 32 bits.
TEST_F(RequestSweep, TakesTheCountOfOwnReservedWeightListsAsACountOnlyWhereListsFollow) {
  const ByteVector metadata = metadataOf(1);
  constexpr uint64_t kLargest = UINT32_MAX;
  const struct {
    OwnWeightLists own;
    uint32_t answer;
  } kCases[] = {
      {{.count = INT32_MAX}, 0},
      {{.count = kLargest}, 0},
      {{.count = kLargest + 1}, kRefused},
      {{.present = true, .count = kLargest, .leftOut = true}, 0},
      {{.present = true, .count = kLargest + 1, .leftOut = true}, kRefused},
      {{.present = true, .count = kLargest}, kRefused},
  };
  for (const auto& [own, answer] : kCases) {
    SCOPED_TRACE(::testing::Message() << "own weights " << own.present << ", count " << own.count << ", left out "
                                      << own.leftOut);
    const Attempt attempt =
        command([&] { return contextLoad(metadata, addsSeven_, true, own); }, [] { return loadProfile(); })();
    EXPECT_EQ(send(attempt, answer == kRefused, Shape::Upto, [](std::span<const uint8_t>) { freeContext(2, {1}); }),
              answer);
    if (HasFatalFailure()) return;
  }
}

// Commands that read nothing answer once and change nothing when they refuse.
TEST_F(RequestSweep, AnswersEveryCommandNumberOnceAndChangesNothingWhenItRefuses) {
  const velkor_nn_log_callback_t callback = velkor_nn_get_log_callback();
  for (uint32_t number = 0; number <= 300; ++number) {
    SCOPED_TRACE(number);
    const Attempt attempt = command([number] { return Request(number); }, [] { return loadProfile(); })();
    send(attempt, false, Shape::Any, [&](std::span<const uint8_t>) { restoreLogging(callback); });
    if (HasFatalFailure()) return;
  }
}

// ---- The roads of execution ----

bool ran(const Execution& execution) {
  return std::ranges::any_of(execution.output<uint8_t>(), [](uint8_t code) { return code != 0; });
}

// One execution's areas, as regions, and a road that takes them.
MakeAttempt execution(ExecutionPlan plan, std::function<uint32_t(const Areas&)> road) {
  return [plan = std::move(plan), road = std::move(road)] {
    const auto held = std::make_shared<Execution>(prepare(plan));
    const auto [inputs, inouts, outputs] = held->areas();
    return Attempt{.regions = {{0, {}},
                               {inputs.address, held->inputsArea()},
                               {inouts.address, held->profile()},
                               {outputs.address, held->outputsArea()}},
                   .send = [held, road](std::span<const uint8_t>) { return road(held->areas()); },
                   .didWork = [held] { return ran(*held); },
                   .keep = held};
  };
}

// The areas of method 7, whose words are the message.
MakeAttempt methodSeven(ExecutionPlan plan) {
  return [plan = std::move(plan)] {
    struct Held {
      Execution execution;
      std::vector<uint64_t> words;
    };
    auto held = std::make_shared<Held>(Held{prepare(plan), {}});
    const auto [inputs, inouts, outputs] = held->execution.areas();
    held->words = {0, inputs.address, inputs.size, inouts.address, inouts.size, outputs.address, outputs.size, 0, 100};
    const std::span<uint8_t> message(reinterpret_cast<uint8_t*>(held->words.data()), held->words.size() * 8);
    return Attempt{.regions = {{0, message},
                               {inputs.address, held->execution.inputsArea()},
                               {inouts.address, held->execution.profile()},
                               {outputs.address, held->execution.outputsArea()}},
                   .send =
                       [held](std::span<const uint8_t> message) {
                         return executeDmaHandles(std::span(held->words).first(message.size() / 8));
                       },
                   .didWork = [held] { return ran(held->execution); },
                   .keep = held};
  };
}

// A core's packet, which is the message, for the areas of `cores` cores that all name the same execution. The queue's
// core takes its addresses from a table unless it is the first.
MakeAttempt packet(MultiCoreQueue& queue, size_t cores) {
  return [&queue, cores] {
    struct Held {
      Execution execution = prepare();
      MappedBuffer data = MappedBuffer(ByteVector(4, 50));
      MappedBuffer table = MappedBuffer(ByteString().u64({data.address()}));
      std::optional<MappedBuffer> inputs;
      ByteString packet;
    };
    auto held = std::make_shared<Held>();
    Areas areas = held->execution.areas();
    const std::span usual = held->execution.inputsArea();
    if (cores > 1) {
      ByteString slots;
      for (size_t core = 1; core < cores; ++core) slots.u64({held->table.address()});
      held->inputs.emplace(ByteString()
                               .append(usual.first(area_places::kInputCount))
                               .append(slots)
                               .append(usual.subspan(area_places::kInputCount)));
      setField<uint64_t>(held->inputs->bytes(), /*core count*/ 0, cores);
      areas.inputs = held->inputs->area();
    }
    held->packet = MultiCoreQueue::packet(std::vector<Areas>(cores, areas));
    std::vector<Region> regions = {{0, held->packet},
                                   {areas.inputs.address, held->inputs ? held->inputs->bytes() : usual},
                                   {areas.inouts.address, held->execution.profile()},
                                   {areas.outputs.address, held->execution.outputsArea()}};
    if (cores > 1) regions.push_back({held->table.address(), held->table.bytes()});
    return Attempt{.regions = std::move(regions),
                   .send =
                       [&queue](std::span<const uint8_t> packet) {
                         queue.post(sim::Packet{{packet.begin(), packet.end()}});
                         const std::optional<Reply> reply = queue.nextReply();
                         return reply ? reply->status : ~0u;
                       },
                   .didWork = [held] { return ran(held->execution); },
                   .keep = held};
  };
}

// The message of a queue that names the areas of an execution.
MakeAttempt message(std::function<ByteString(const Areas&)> write, Answers answers) {
  return [write = std::move(write), answers = std::move(answers)] {
    struct Held {
      Execution execution = prepare();
      ByteString message;
    };
    auto held = std::make_shared<Held>();
    held->message = write(held->execution.areas());
    const auto [inputs, inouts, outputs] = held->execution.areas();
    return Attempt{.regions = {{0, held->message},
                               {inputs.address, held->execution.inputsArea()},
                               {inouts.address, held->execution.profile()},
                               {outputs.address, held->execution.outputsArea()}},
                   .send = [answers](std::span<const uint8_t> sent) { return answers.send(sent); },
                   .didWork = [held] { return ran(held->execution); },
                   .keep = held};
  };
}

TEST_F(RequestSweep, FindsEachFieldOfEveryRoadOfExecutionAndReadsItForWhatItIs) {
  const ByteVector metadata = metadataOf(1);
  ASSERT_EQ((ContextRequest{.contextId = 2, .metadata = metadata, .graphs = {{1, addsSeven_}}}.load()), 0u);
  PriorityQueue queue(freshPriority());
  Polling polling;
  FastQueue fast;
  MultiCoreQueue firstCore;
  MultiCoreQueue thirdCore(2);
  const auto byPriorityQueue = [&](const Areas& areas) { return queue.execute(areas); };
  const auto byFastQueue = [&](const Areas& areas) { return fast.execute(areas); };
  const auto abortable = [&](const Areas& areas) {
    queue.post(areas, {.id = 3, .abortable = true});
    return queue.response().status;
  };

  // The fast queue's tags count from 1, and its messages' own tag lies far from them.
  constexpr uint32_t kMessageTag = 0x40000000;
  fast.catchUp();
  const Answers fastAnswers{.post =
                                [&](std::span<const uint8_t> sent) {
                                  fast.send(sim::Packet{{sent.begin(), sent.end()}});
                                },
                            .postProbe = [&] { return fast.post(FastQueue::kHandshake); },
                            .next = [&] { return fast.nextReply(); }};
  const auto fastMessage = [&](const Areas& areas) { return fast.message(FastQueue::kExecute, areas, kMessageTag); };
  // A probe of the priority queues runs an execution of its own.
  constexpr uint64_t kProbeId = 0x7E57;
  const Execution probe = prepare();
  const Answers priorityAnswers{.post =
                                    [&](std::span<const uint8_t> sent) {
                                      queue.send(sim::Packet{{sent.begin(), sent.end()}});
                                    },
                                .postProbe =
                                    [&] {
                                      queue.post(probe.areas(), {.id = kProbeId});
                                      return kProbeId;
                                    },
                                .next = [&] { return queue.nextReply(); }};
  const auto priorityMessage = [&](const Areas& areas) { return PriorityQueue::message(areas, {.id = 0x51}); };
  // A patch that the fast queue carries, whose request lies in a buffer of its own.
  const MappedBuffer patch(PatchWriter(0).replace_pool(1, ByteVector{7}).serialize());
  const auto fastPatch = [&] {
    struct Held {
      MappedBuffer request;
      MappedBuffer results = MappedBuffer(64);
      ByteString message;
    };
    auto held = std::make_shared<Held>(
        Held{MappedBuffer(Request(FLAT_DATA_TYPE_APPLY_PATCH).cells(1, 1, patch.address(), patch.size()))});
    held->message = fast.message(FastQueue::kApplyPatch, {held->request.area(), held->results.area(), {}}, kMessageTag);
    return Attempt{.regions = {{0, held->message}, {held->request.address(), held->request.bytes()}},
                   .send = [&fastAnswers](std::span<const uint8_t> sent) { return fastAnswers.send(sent); },
                   .keep = held};
  };

  // The polling thread takes the areas from its record, which the host maps once.
  const auto byPolling = [&](ExecutionPlan plan) {
    return [&polling, plan] {
      const auto held = std::make_shared<Execution>(prepare(plan));
      const auto [inputs, inouts, outputs] = held->areas();
      polling.place(held->areas());
      return Attempt{.regions = {{0, {}},
                                 {polling.record().address(), polling.record().bytes()},
                                 {inputs.address, held->inputsArea()},
                                 {inouts.address, held->profile()},
                                 {outputs.address, held->outputsArea()}},
                     .send = [&polling](std::span<const uint8_t>) { return polling.post(); },
                     .didWork = [held] { return ran(*held); },
                     .keep = held};
    };
  };
  // With profiling on, and with an op trace.
  const ExecutionPlan basic{.profileLevel = VREK_PROFILE_LEVEL_BASIC};
  const ExecutionPlan detailed{.profileLevel = VREK_PROFILE_LEVEL_DETAILED, .profiledOps = 8, .optraceBytes = 4096};

  const struct {
    const char* name;
    MakeAttempt make;
  } kRoads[] = {
      {"fast queue's message", message(fastMessage, fastAnswers)},
      {"fast queue's patch", fastPatch},
      {"priority queue's message", message(priorityMessage, priorityAnswers)},
      {"method 7", methodSeven({})},
      {"method 7, short records", methodSeven({.shortRecords = true})},
      {"method 7, reserved tensors", methodSeven({.contextId = 2, .reservedTensors = true})},
      {"priority queues", execution({}, byPriorityQueue)},
      {"priority queues, abortable", execution({}, abortable)},
      {"polling", byPolling({})},
      {"polling, profiled", byPolling(basic)},
      {"method 7, profiled", methodSeven(basic)},
      {"priority queues, profiled with an op trace", execution(detailed, byPriorityQueue)},
      {"fast queue", execution({}, byFastQueue)},
      {"multi-core", packet(firstCore, 1)},
      {"multi-core, a later core's table", packet(thirdCore, 3)},
  };
  for (const auto& [name, make] : kRoads) {
    sweep(name, make, 0, [](std::span<const uint8_t>) {});
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(freeContext(2, {1}), 0u);
}

// A host that names graph 1 when the library reads its inputs area and graph 99 just after: each road that lets the
// host abort what it runs registers the inference with the graph that it runs, both of them the graph that its one
// reading of the request found, and answers as graph 1 does.
TEST_F(RequestSweep, RunsTheGraphThatItsOneReadingOfTheRequestNamed) {
  constexpr size_t kGraphId = area_places::kExecuteRecord + sizeof(uint64_t);
  PriorityQueue queue(freshPriority());
  MultiCoreQueue core;
  const struct {
    const char* name;
    ExecutionPlan plan;
    std::function<uint32_t(const Areas&)> road;
  } kRoads[] = {
      {"priority queues, abortable",
       {},
       [&](const Areas& areas) {
         queue.post(areas, {.id = 3, .abortable = true});
         return queue.response().status;
       }},
      {"multi-core", {}, [&](const Areas& areas) { return core.execute(areas); }},
      {"multi-core, abortable",
       {.inferenceId = 4, .abortable = true},
       [&](const Areas& areas) { return core.execute(areas); }},
  };
  for (const auto& [name, plan, road] : kRoads) {
    SCOPED_TRACE(name);
    const Execution execution = prepare(plan);
    const Areas areas = execution.areas();
    ASSERT_EQ(fieldAt(execution.inputsArea(), kGraphId), 1u);
    log_.clear();
    {
      FieldLog host(Rewrite{areas.inputs.address + kGraphId, execution.inputsArea().subspan(kGraphId, 8), 99});
      EXPECT_EQ(road(areas), 0u) << log_.text();
    }
    EXPECT_TRUE(ran(execution));
  }
}

}  // namespace
}  // namespace vrek::testing::host::request_sweep
