// Every command that the dispatcher knows, with each of its fields set to the edges of what a field can hold, then cut
// short, and every command number besides. Each request gets one answer; one that is refused leaves the skel as it was;
// a value that its field's kind cannot take is never answered with 0; and a fresh graph loads and runs right after it.
#include "backend/power/power_settings.h"
#include "sim/soc.h"
#include "skel/state/loaded_graph.h"
#include "testing/writer/patch_writer.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

// What the value of a field is for, which decides the values that it takes.
enum class Kind : char {
  Count = 'n',    // a length or a count: 32 bits
  Id = 'i',       // a 64-bit id, which may name nothing
  SmallId = 'j',  // an id of 32 bits
  Address = 'a',  // a host address, which lies below 4 GiB
  Setting = 's',  // a setting of 32 bits
  Vtcm = 'v',     // a VTCM size or offset, which the runtime takes below 2^31
  Byte = 'b',     // a setting or a carried value of 8 bits
  Flag = 'f',     // 0 or 1
  Tag = 't',      // a magic word, which is that value alone
  Section = 'o',  // the tag of an optional part: that value, or one that has nothing of it in its low word
  Word = 'w',     // any 64-bit value is taken, or the field is not read
  Data = '.',     // the bytes of a string or a block, not a field
};

bool outOfRange(Kind kind, uint64_t value, uint64_t good) {
  switch (kind) {
    case Kind::Count:
    case Kind::SmallId:
    case Kind::Address:
    case Kind::Setting:
      return value > UINT32_MAX;
    case Kind::Vtcm:
      return value > INT32_MAX;
    case Kind::Byte:
      return value > UINT8_MAX;
    case Kind::Flag:
      return value > 1;
    case Kind::Tag:
      return value != good;
    case Kind::Section:
      return value != good && static_cast<uint32_t>(value) == static_cast<uint32_t>(good);
    default:
      return false;
  }
}

// A request as its host writes it, with the kind of each of its cells after the header.
struct Fields {
  explicit Fields(uint32_t command) : request(command) {}

  Fields& add(Kind kind, uint64_t value) {
    request.cells(value);
    kinds += static_cast<char>(kind);
    return *this;
  }
  Fields& id(uint64_t value) { return add(Kind::Id, value); }
  Fields& count(uint64_t value) { return add(Kind::Count, value); }
  Fields& address(uint64_t value) { return add(Kind::Address, value); }
  Fields& flag(bool value) { return add(Kind::Flag, value); }
  Fields& tag(uint64_t value) { return add(Kind::Tag, value); }
  Fields& word(uint64_t value) { return add(Kind::Word, value); }
  Fields& area(Area area) { return address(area.address).count(area.size); }
  Fields& list(Kind kind, const std::vector<uint64_t>& values) {
    count(values.size());
    for (const uint64_t value : values) add(kind, value);
    return *this;
  }
  Fields& text(std::string_view characters) { return count(characters.size()).data(characters); }
  Fields& block(std::span<const uint8_t> bytes) { return tag(0xBE990032).count(bytes.size()).data(bytes); }
  Fields& data(const auto& bytes) {
    request.padded(bytes);
    kinds.append((std::size(bytes) + 7) / 8, static_cast<char>(Kind::Data));
    return *this;
  }

  Request request;
  std::string kinds;
};

struct Row {
  const char* name;
  uint32_t answer;  // to the good request
  // Makes the good request afresh, with whatever it names set up. Null when the command has no fields.
  std::function<Fields()> make;
  std::function<ByteVector()> inouts = [] { return ByteVector(); };
  // Undoes what a request of the row has done, whatever it answered.
  std::function<void(const ByteVector&)> undo = [](const ByteVector&) {};
};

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

std::vector<uint64_t> edgesOf(uint64_t good, uint64_t requestSize) {
  constexpr uint64_t k31 = uint64_t{1} << 31, k32 = uint64_t{1} << 32, k63 = uint64_t{1} << 63;
  return {0, 1, k31 - 1, k31, k32 - 1, k32, k32 + good, k63, UINT64_MAX, good + 1, good - 1, requestSize};
}

// Graph 1's, which the aborts name.
constexpr uint64_t kRegistrySlot = 9;

ByteVector cut(ByteVector request, size_t size) {
  request.resize(size);
  return request;
}

class RequestSweep : public SkelTest {
 protected:
  void SetUp() override {
    setCurrentLogLevel(VREK_LOG_LEVEL_VERBOSE);
    ASSERT_EQ(loadAdder({.registrySlot = kRegistrySlot}), 0u);
  }

  // Sends one request, checks what it left, and answers its status.
  uint32_t send(const Row& row, const ByteVector& request, Kind kind = Kind::Word, uint64_t value = 0,
                uint64_t good = 0) {
    const State before = stateNow();
    ByteVector inouts = row.inouts();
    ByteVector response(256);
    log_.clear();
    const uint32_t status = run(request, inouts, response);
    if (outOfRange(kind, value, good)) {
      EXPECT_NE(status, 0u) << "a value of kind " << static_cast<char>(kind) << " that it cannot take";
    }
    if (status != 0) {
      EXPECT_EQ(stateNow(), before) << "refused with " << status;
    }
    freeWhatWasLoaded();
    row.undo(request);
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

  // A row makes its request afresh for each change, and undoes what each has done.
  void sweep(const Row& row) {
    SCOPED_TRACE(row.name);
    const State atStart = stateNow();
    const Fields layout = row.make();
    ASSERT_EQ(layout.kinds.size(), layout.request.size() / 8 - 1);
    EXPECT_EQ(send(row, layout.request), row.answer) << "to the request as it is";
    const size_t edgeCount = edgesOf(0, 0).size();
    for (size_t cell = 0; cell < layout.kinds.size(); ++cell) {
      const auto kind = static_cast<Kind>(layout.kinds[cell]);
      if (kind == Kind::Data) continue;
      for (size_t edge = 0; edge < edgeCount; ++edge) {
        Request request = row.make().request;
        const uint64_t good = fieldAt(request, 8 * (cell + 1));
        const uint64_t value = edgesOf(good, request.size())[edge];
        setField<uint64_t>(request, 8 * (cell + 1), value);
        SCOPED_TRACE(::testing::Message()
                     << "cell " << cell << " of kind " << layout.kinds[cell] << " set to " << value);
        send(row, request, kind, value, good);
        if (HasFatalFailure()) return;
      }
    }
    for (size_t size = 8; size < layout.request.size(); size += 4) {
      SCOPED_TRACE(::testing::Message() << "cut to " << size << " bytes");
      send(row, cut(row.make().request, size));
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(stateNow(), atStart) << "after all of its requests";
  }
};

// The log level and the log callback as the fixture set them, which a request may have changed.
void restoreLogging(velkor_nn_log_callback_t callback) {
  velkor_nn_set_log_callback(callback);
  setCurrentLogLevel(VREK_LOG_LEVEL_VERBOSE);
}

void graphRecord(Fields& fields, uint64_t graphId, bool withSlot) {
  fields.id(1).tag(Request::kGraphMagic).id(graphId).text("graph" + std::to_string(graphId));
  fields.add(Kind::Setting, 100).word(1001).word(1001).add(Kind::Vtcm, 0).add(Kind::Vtcm, 0);
  for (const uint64_t value : {0, 0, 0, 1}) fields.add(Kind::Byte, value);  // compression, two carried, DMA bypass
  fields.add(Kind::Setting, 0).add(Kind::Byte, 0).add(Kind::Byte, 0).count(0).count(0);
  if (withSlot) fields.add(Kind::Section, 0xBE990035).id(kRegistrySlot + 1);
}

// Graph 1 as it was loaded: at priority 100, with VTCM given back after each execution.
Fields graphConfig() {
  using enum Kind;
  Fields fields(FLAT_DATA_TYPE_GRAPH_SET_CONFIG);
  fields.id(1).id(1).add(Setting, 100).add(Byte, 0).word(4).word(1001).add(Vtcm, 0).add(Vtcm, 0);
  return fields.add(Setting, 0).add(Byte, 0).add(Byte, 0);
}

Fields inference(uint32_t command) {
  return Fields(command).id(1).tag(Request::kGraphMagic).id(1).id(kRegistrySlot).id(5).add(Kind::Byte, 0);
}

// A context of one graph, from a binary, as ContextRequest writes it.
Fields contextLoad(std::span<const uint8_t> metadata, std::span<const uint8_t> blob) {
  using enum Kind;
  Fields fields(FLAT_DATA_TYPE_CONTEXT_BIN);
  fields.flag(false).flag(false).add(Setting, 0).id(2).flag(false).block(metadata).count(1).block(blob);
  const sim::Soc soc = sim::soc();
  ByteString target;
  target.u32({soc.vtcm_bytes / 1024, 75, soc.hardware_threads, 1, soc.vector_units, 1}).padTo(42).u8({1, 0});
  fields.add(Setting, 0).data(target);
  fields.flag(true).add(Setting, 0).flag(false).count(1).text("0");  // concurrency, for one graph
  // No reserved buffer for the shared weights
  fields.word(0).add(Setting, 1).list(Address, {}).count(0).word(UINT64_MAX).word(0).add(Setting, 0).flag(false);
  fields.flag(false).flag(false).flag(false);                         // own reserved weights, deferred, near memory
  fields.add(SmallId, 0).add(SmallId, 1).id(0).count(0).flag(false);  // core, cores, variant, own weights' list
  fields.count(0).address(0).count(0).address(0);                     // the graph's spill-fill buffers
  fields.count(0).address(0).word(UINT64_MAX).flag(true).add(Setting, UINT32_MAX);  // VTCM, replaceable weights
  fields.flag(true).address(0).word(0);                                             // intermediate buffers
  fields.count(1).count(0).id(1).count(0).flag(false);                              // weights
  return fields.add(Section, 0xBE990035).count(1).id(0);
}

TEST_F(RequestSweep, FindsEachFieldReadForWhatItIs) {
  const MappedBuffer patch(PatchWriter(0).replace_pool(1, ByteVector{7}).serialize());
  const MappedBuffer auxBlob(addsSeven_);
  const MappedBuffer auxInput(ByteVector{1, 2, 3, 4});
  const MappedBuffer auxOutput(4);
  const ByteVector metadata = metadataOf(1);
  const sim::HostQueue coreQueue;
  const uint32_t priority = freshPriority();
  freshPriority();  // one above it
  const velkor_nn_log_callback_t callback = velkor_nn_get_log_callback();

  // Auxiliary graphs are numbered in turn, and each is used up by a run.
  uint64_t lastAux = 0;
  const auto runAux = [&](uint64_t id) {
    return run(Request(FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE).cells(id, auxInput.address(), 4, auxOutput.address(), 4));
  };
  const auto loadAux = [&] {
    ByteVector response(8);
    EXPECT_EQ(run(Request(FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE).cells(auxBlob.size(), auxBlob.address()), {}, response),
              0u);
    return lastAux = fieldAt(response, 0);
  };
  const auto useUpLoadedAux = [&](const ByteVector&) {
    while (runAux(lastAux + 1) == 0) ++lastAux;
  };
  ASSERT_EQ(runAux(loadAux()), 0u);

  const Row rows[] = {
      {"free", 0,
       [] {
         return Fields(FLAT_DATA_TYPE_CONTEXT_FREE).id(1).tag(Request::kGraphListMagic).list(Kind::Id, {1}).flag(true);
       },
       [] { return freeProfile(); }},
      {"context config", 0,
       [] {
         return Fields(FLAT_DATA_TYPE_CONTEXT_SET_CONFIG)
             .id(1)
             .add(Kind::Setting, 150)
             .tag(Request::kGraphListMagic)
             .list(Kind::Id, {1});
       }},
      {"graph config", 0, graphConfig, [] { return ByteVector(); },
       [](const ByteVector&) { run(graphConfig().request); }},
      {"package registration", 0,
       [] { return Fields(FLAT_DATA_TYPE_OPPACKAGE_REGISTER).text(EXAMPLE_PACKAGE).text("scripted_provider"); },
       [] { return ByteVector(); }, [](const ByteVector&) { run(Request(FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER)); }},
      {"load", 0,
       [&] {
         Fields fields(FLAT_DATA_TYPE_LOAD_CONTEXT);
         fields.word(0).address(0).count(0).word(0).address(0).count(0);
         graphRecord(fields, 2, true);
         return fields.block(addsSeven_).id(1).address(0);
       },
       [] { return loadProfile(); }},
      {"context load", 0, [&] { return contextLoad(metadata, addsSeven_); }, [] { return loadProfile(); },
       [](const ByteVector&) { freeContext(2, {1}); }},
      {"log level", 0,
       [] { return Fields(FLAT_DATA_TYPE_LOG_LEVEL).add(Kind::Setting, VREK_LOG_LEVEL_VERBOSE).word(1); },
       [] { return ByteVector(); }, [&](const ByteVector&) { restoreLogging(callback); }},
      {"queue setup", VREK_COMMON_ERROR_INVALID_ARGUMENT,
       [&] {
         Fields fields(FLAT_DATA_TYPE_DAXEL_ASYNC_EXECUTE_SETUP);
         return fields.list(Kind::Word, {0})
             .list(Kind::Setting, {priority})
             .word(0)
             .count(1)
             .add(Kind::SmallId, 6)
             .add(Kind::Byte, 1);
       }},
      {"abort", 0,
       [] {
         Fields fields(FLAT_DATA_TYPE_GRAPH_ABORT);
         graphRecord(fields, 1, false);
         return fields;
       }},
      {"asynchronous abort", 0, [] { return inference(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC); }},
      {"aborts after a restart", 0,
       [] {
         return inference(FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC_SSR).list(Kind::Id, {1, 2}).list(Kind::Flag, {1});
       }},
      {"abort status", VREK_COMMON_ERROR_GENERAL, [] { return inference(FLAT_DATA_TYPE_CHECK_ABORT_STATUS); }},
      {"deferred compiles", VREK_COMMON_ERROR_GENERAL,
       [] { return Fields(FLAT_DATA_TYPE_RUN_DEFERRED_COMPILES).id(1).id(1); }},
      {"abort of a load", 0, [] { return Fields(FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT).id(1); }},
      {"physical address", 0, [&] { return Fields(FLAT_DATA_TYPE_GET_PHYSICAL_ADDRESS_FROM_FD).word(patch.fd()); }},
      {"memory marker", VREK_COMMON_ERROR_NOT_SUPPORTED,
       [] { return Fields(FLAT_DATA_TYPE_END_MEMVEX_MARKER).word(1); }},
      {"patch", 0, [&] { return Fields(FLAT_DATA_TYPE_APPLY_PATCH).id(1).id(1).area(patch.area()); }},
      {"core's queue", 0,
       [&] {
         return Fields(FLAT_DATA_TYPE_MC_QUEUE_IMPORT).id(7).word(coreQueue.id()).word(0).add(Kind::Setting, 0).word(0);
       },
       [] { return ByteVector(); },
       [](const ByteVector& sent) {
         if (sent.size() >= 16) run(Request(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).cells(fieldAt(sent, 8)));
       }},
      {"close of a core's queue", VREK_COMMON_ERROR_GENERAL,
       [] { return Fields(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).id(7); }},
      {"auxiliary graph", 0,
       [&] { return Fields(FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE).count(auxBlob.size()).address(auxBlob.address()); },
       [] { return ByteVector(); }, useUpLoadedAux},
      {"run of an auxiliary graph", 0,
       [&] {
         return Fields(FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE)
             .add(Kind::SmallId, loadAux())
             .area(auxInput.area())
             .area(auxOutput.area());
       },
       [] { return ByteVector(); }, [&](const ByteVector&) { runAux(lastAux); }},
      {"extension", VREK_COMMON_ERROR_NOT_SUPPORTED, [] { return Fields(FLAT_DATA_TYPE_EXTENSION_LOAD).word(75); }},
      {"extension's handles", VREK_COMMON_ERROR_NOT_SUPPORTED,
       [] { return Fields(FLAT_DATA_TYPE_EXTENSION_DMA_HANDLES).id(1).id(1).list(Kind::Word, {1}); }},
      {"device cache", 0, [] { return Fields(FLAT_DATA_TYPE_DAXEL_REMOVE_DEVICE_CACHE).word(0).list(Kind::Id, {1}); }},
  };
  for (const Row& row : rows) {
    sweep(row);
    if (HasFatalFailure()) return;
  }
}

// Commands whose fields are packed words, and commands that have none, are cut and numbered.
TEST_F(RequestSweep, AnswersEveryCommandNumberOnceAndChangesNothingWhenItRefuses) {
  const Row anyCommand{"numbered", 0, nullptr, [] { return loadProfile(); },
                       [callback = velkor_nn_get_log_callback()](const ByteVector&) { restoreLogging(callback); }};
  for (uint32_t command = 0; command <= 300; ++command) {
    SCOPED_TRACE(command);
    send(anyCommand, Request(command));
    if (HasFatalFailure()) return;
  }
  const daxel::PowerRequest votes[] = {{5, {.option = VREK_DAXEL_POWER_DCVS_V3}}};
  const ByteVector packed[] = {
      Request(FLAT_DATA_TYPE_PERF_SETTING).u32({1, 2}).append(votes),
      Request(FLAT_DATA_TYPE_DESTROY_PERF_CONTEXT).u32({5}),
      Request(FLAT_DATA_TYPE_CREATE_ENV).u32({200}),
      Request(FLAT_DATA_TYPE_DESTROY_ENV).u32({200}),
  };
  for (const ByteVector& request : packed) {
    for (size_t size = 8; size <= request.size(); size += 4) send(anyCommand, cut(request, size));
  }
}

}  // namespace
}  // namespace vrek::testing::host
