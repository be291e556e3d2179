// The dispatcher, and the commands that need no graph.
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>
#include <vrek/op_package.h>

#include <set>

#include "backend/power/power_settings.h"
#include "backend/provider/build_id.h"
#include "backend/provider/provider.h"
#include "sim/memory.h"
#include "sim/power.h"
#include "skel/platform_helpers.h"
#include "tests/skel/skel_fixture.h"

// The example package asks the test to describe it.
extern "C" Vrek_ErrorHandle_t scripted_interface(VrekOpPackage_Interface_t* interface) {
  // The tables here are static because getInfo hands out the address of info, and info in turn
  // points at the names and the version, after this function has returned.
  static constexpr const char* kOperations[] = {"Square"};
  static Vrek_ApiVersion_t version = {{2, 40, 0}, {5, 51, 0}};
  static const VrekOpPackage_Info_t info = {"example", kOperations, nullptr, 1, {}, &version};
  // A generic lambda without captures converts to a pointer to a function of any parameters, so
  // this one serves as init, terminate and validateOpConfig alike.
  constexpr auto succeed = [](auto...) -> Vrek_ErrorHandle_t { return VREK_SUCCESS; };
  *interface = {.interfaceVersion = {1, 4, 0},
                .init = succeed,
                .terminate = succeed,
                .getInfo = [](const VrekOpPackage_Info_t** result) -> Vrek_ErrorHandle_t {
                  *result = &info;
                  // The lambda can name info without a capture only because info is static; with a
                  // capture it would not convert to the plain function pointer that the interface
                  // takes.
                  return VREK_SUCCESS;
                },
                .validateOpConfig = succeed};
  return VREK_SUCCESS;
}
// The script above is constant, so there is no state to clear.
extern "C" void scripted_clear() {}

namespace vrek::testing::host {
namespace {

using Commands = SkelTest;

// Runs a query that must succeed and gives back its answer. The default room of 8 bytes holds one
// 64-bit field. A failure is recorded but does not stop the test, so the caller may then read the
// zeros with which the response began.
ByteVector ask(const Request& request, size_t room = 8) {
  ByteVector response(room);
  EXPECT_EQ(run(request, {}, response), 0u);
  return response;
}

// Counts by the prefix of the thread's name, so other threads of the process do not disturb the
// numbers.
int workerThreads() { return sim::count_threads("thr_"); }

TEST_F(Commands, WithoutTheirFieldsOrRoomForAnAnswerEachFailInTheirOwnWay) {
  // Keyed by the expected status, so that commands that fail alike stand together. Each request
  // below consists of the command's number alone, with neither fields nor room for a response; the
  // three commands under 0 need neither.
  const std::map<uint32_t, std::set<uint32_t>> commandsByStatus = {
      {0, {13, 35, 49}},
      {1000, {0, 1, 5, 16, 22, 29, 44, 58, 60, 62, 64, UINT32_MAX}},
      {1002, {2, 30, 32, 40, 43, 54, 63}},
      {1003, {14, 36, 37, 38, 39, 42, 50}},
      {1004, {17, 34, 45, 46, 51, 52, 53, 55, 56, 57, 59, 61}},
      {1100, {48}},
      {3101, {31}},
      {4004, {12}},
      {5000, {3}},
      {5005, {15}},
      {6000, {4}},
      {6002, {47}},
  };
  for (const auto& [status, commands] : commandsByStatus) {
    for (const uint32_t command : commands) EXPECT_EQ(run(Request(command)), status) << command;
  }
  // The log has gathered the lines of the whole loop, so these checks may follow it in any order.
  EXPECT_TRUE(logged(" <W> RPC cmd unsupported: 64\n"));
  EXPECT_TRUE(logged(" <V> RPC unknown exits with 1000\n"));
  EXPECT_TRUE(logged(" <E> Failed to Abort graph\n"));
  EXPECT_TRUE(logged(" <V> RPC FlatDataType_t::FLAT_DATA_TYPE_GRAPH_ABORT exits with 1003\n"));

  // The command stands in bytes 4 to 7 of a request, so an empty request and one of 7 bytes both
  // end before it is complete.
  EXPECT_EQ(run({}), 1004u);
  EXPECT_EQ(run(ByteVector(7)), 1004u);
}

TEST_F(Commands, ForAbsentFeaturesReadTheirListsFirst) {
  // The list claims UINT32_MAX items and holds two. Items count from 0, so the first that cannot
  // be read is item 2, and the request fails with 1004 as malformed. With a list that is complete,
  // the next request gets as far as the 1000 that an unsupported command gets.
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_EXTENSION_DMA_HANDLES).cells(1, 1, UINT32_MAX, 5, 6)), 1004u);
  EXPECT_TRUE(logged("Failed to read dmaHandle item 2"));
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_EXTENSION_DMA_HANDLES).cells(1, 1).list({5, 6})), 1000u);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_DAXEL_REMOVE_DEVICE_CACHE).cells(0).list({5, 6})), 0u);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_EXTENSION_LOAD).cells(75)), 1000u);
}

TEST_F(Commands, AnswerQueries) {
  // The answer begins with the length of the text in its first 8 bytes, and the text follows at
  // byte 8.
  const ByteVector buildId = ask(Request(FLAT_DATA_TYPE_BUILDID), 256);
  EXPECT_EQ(asText(buildId).substr(8, fieldAt(buildId, 0)), getBuildId());

  // The order matters from here: the first query after this call answers 0, the heap's growth is
  // then found at 32 MiB, and a second query answers 1.
  verifySharedObjectLoadStatus(0);
  EXPECT_EQ(ask(Request(FLAT_DATA_TYPE_SKEL_LOAD_STATUS))[0], 0);
  EXPECT_EQ(sim::heap_grow_size(), 32u << 20);
  EXPECT_EQ(ask(Request(FLAT_DATA_TYPE_SKEL_LOAD_STATUS))[0], 1);

  // The usage counts other memory too, so the mapped 1 GiB is only a lower bound for it.
  const MappedBuffer buffer(1 << 30);
  EXPECT_GE(fieldAt(ask(Request(FLAT_DATA_TYPE_GET_DSP_MEM_USAGE)), 0), buffer.size());
  EXPECT_NE(fieldAt(ask(Request(FLAT_DATA_TYPE_GET_PHYSICAL_ADDRESS_FROM_FD).cells(buffer.fd())), 0), 0u);
}

TEST_F(Commands, ListOpsOnlyIntoAnAreaThatHoldsThemAll) {
  const size_t count = fieldAt<uint32_t>(ask(Request(FLAT_DATA_TYPE_PROPERTY_OP_NUMS)), 0);
  ASSERT_EQ(count, 130u);
  // The answer is 8 bytes and then a record of 192 bytes for each op: 8 + 192 * 130 = 24968 bytes.
  ByteVector response(8 + 192 * count, '.');
  // One byte less than that must be refused, rather than answered with a shorter list.
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_PROPERTY_OP_INFO), {}, std::span(response).subspan(1)), 3101u);
  ASSERT_EQ(run(Request(FLAT_DATA_TYPE_PROPERTY_OP_INFO), {}, response), 0u);
  EXPECT_EQ(asText(response).substr(0, 21), "........tolvo.ravon..");
  // The last 64 bytes begin at byte 128 of the last record's 192, so this also shows that the list
  // was filled to its end.
  EXPECT_EQ(asText(response).substr(response.size() - 64, 7), "DAXEL..");

  EXPECT_NE(run(Request(FLAT_DATA_TYPE_OPPACKAGE_REGISTER).string("no_such_package.so").string("provider")), 0u);
  EXPECT_TRUE(logged("VrekBackend_registerOpPackage failure"));
}

TEST_F(Commands, RegisterAPackageWhoseOpsRunUntilItIsDeregistered) {
  const TensorSpec floats{"ff", {1, 1, 1, 1}};
  const TensorShape shape{{1, 1, 1, 1}, sizeof(float)};
  // The graph is written and serialized before the package is registered: only the load needs the
  // op to be known.
  GraphWriter graph;
  graph.output(
      graph.op("example::square", floats, {graph.input(floats)}, {.list = RunList::kVector, .variadic = true}));
  const ByteVector blob = graph.serialize().graph;

  ASSERT_EQ(run(Request(FLAT_DATA_TYPE_OPPACKAGE_REGISTER).string(EXAMPLE_PACKAGE).string("scripted_provider")), 0u)
      << log_.text();
  EXPECT_NE(velkor_nn_unload_op_pkg(0, "example"), 0) << "the backend holds what it has registered";
  // One more than the 130 ops that are there without a package.
  EXPECT_EQ(fieldAt<uint32_t>(ask(Request(FLAT_DATA_TYPE_PROPERTY_OP_NUMS)), 0), 131u);
  ASSERT_EQ(GraphRequest{.blob = blob}.load(), 0u) << log_.text();
  const Execution execution = prepare({.inputs = {shape}, .outputs = {shape}});
  // The square of -3 is 9, which shows that the package's own op has run.
  execution.input<float>()[0] = -3.0f;
  EXPECT_EQ(execution.execute(), 0u);
  EXPECT_EQ(execution.output<float>()[0], 9);

  // The graph has to go before the package does, since a graph that uses its ops keeps the library
  // open.
  EXPECT_EQ(freeContext(1, {1}), 0u);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER)), 0u);
  // The same blob that loaded above is refused now, so it is the deregistration that took the op
  // away.
  EXPECT_EQ(GraphRequest{.blob = blob}.load(), 6020u);
}

TEST_F(Commands, RefuseAPackageWhoseNameTheRecordsCannotHoldAndLeaveNothingLoaded) {
  // The second attempt must fail in the same way as the first. Had the first left the library
  // loaded or a record behind, the second could end differently.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Without this, the second attempt's check of the log could be met by the line of the first.
    log_.clear();
    EXPECT_EQ(run(Request(FLAT_DATA_TYPE_OPPACKAGE_REGISTER).string(LONG_NAME_PACKAGE).string("scripted_provider")),
              VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND);
    EXPECT_TRUE(logged("Truncation occurred when copying package name to buffer"));
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint32_t packages = 1;
    EXPECT_EQ(velkor_nn_get_trace_oppkg_info_size(0, &packages), 0);
    EXPECT_EQ(packages, 0u);
    EXPECT_EQ(fieldAt<uint32_t>(ask(Request(FLAT_DATA_TYPE_PROPERTY_OP_NUMS)), 0), 130u);
  }
}

// Lengths and counts travel as 64 bits, and one that is not what the request holds, in its high word or its low one,
// is refused with 1004 before anything is done.
TEST_F(Commands, RefuseALengthOrCountThatTheRequestDoesNotHoldAndDoNothing) {
  // Or-ed with a true length, this leaves the low word right. A reader that kept only 32 bits
  // would take 2^32+1 for 1 and carry the request out.
  constexpr uint64_t kHighWord = uint64_t{1} << 32;
  constexpr std::string_view kPath = EXAMPLE_PACKAGE;
  constexpr std::string_view kProvider = "scripted_provider";
  // Writes each length apart from its characters, so that the two can disagree.
  const auto registration = [&](uint64_t pathLength, uint64_t providerLength) {
    return Request(FLAT_DATA_TYPE_OPPACKAGE_REGISTER)
        .cells(pathLength)
        .padded(kPath)
        .cells(providerLength)
        .padded(kProvider);
  };
  // The list holds graph 1 alone, whatever count is claimed for it. Two cells follow the count, so
  // a count of 3 reaches past the end of the request.
  const auto freeOfGraph1 = [](uint64_t count) {
    return Request(FLAT_DATA_TYPE_CONTEXT_FREE).cells(1, Request::kGraphListMagic, count, 1, /*forget the signal*/ 1);
  };
  // Graph 2, with one input described under a count of `inputs`.
  const auto loadOfGraph2 = [&](uint64_t inputs) {
    Request load(FLAT_DATA_TYPE_LOAD_CONTEXT);
    load.cells(0, 0, 0, 0, 0, 0, 1, Request::kGraphMagic, 2).string("graph2").cells(100, 1001, 1001, 0, 0);
    load.cells(0, 0, 0, 1, 0, 0, 0, inputs, 0, /*tensor lists*/ 0xBE990034, 1, 2, 3, 4).list({});
    return load.block(addsSeven_).cells(1, 0);
  };
  Request namedPast = loadOfGraph2(0);
  // The name's length follows the 8 bytes of the header and nine cells of 8 bytes, the last of
  // them the graph's id 2, hence offset 80. Its low word stays 6, the length of "graph2".
  setField<uint64_t>(namedPast, 8 + 9 * 8, kHighWord | 6);  // the graph's name
  const ByteVector metadata = metadataOf(1);
  Request context = ContextRequest{.contextId = 2, .metadata = metadata, .graphs = {{1, addsSeven_}}}.serialize();
  // The count is the first of the request's last two cells, 16 bytes before the end.
  setField<uint64_t>(context, context.size() - 16, kHighWord | 1);  // the registry slots, which end the request

  // The provider's name has 17 characters, so a length of 25 asks for more than was written, while
  // its high word is 0.
  const std::pair<const char*, Request> refused[] = {
      {"a path of 2^32+n characters", registration(kHighWord | kPath.size(), kProvider.size())},
      {"a provider of 2^32+n characters", registration(kPath.size(), kHighWord | kProvider.size())},
      {"a provider past the end", registration(kPath.size(), 25)},
      {"2^32+1 graphs to free", freeOfGraph1(kHighWord | 1)},
      {"graphs to free past the end", freeOfGraph1(3)},
      {"2^32+1 graphs to configure",
       Request(FLAT_DATA_TYPE_CONTEXT_SET_CONFIG).cells(1, 150, Request::kGraphListMagic, kHighWord | 1, 1)},
      {"a graph's name of 2^32+n characters", namedPast},
      {"2^32+1 inputs of a graph", loadOfGraph2(kHighWord | 1)},
      {"2^32+1 registry slots of a context", context},
  };
  // Graph 1 exists before the refused requests are sent, so those that would free or configure it
  // have something to act on, and a sum of 7 afterwards proves that it was not freed.
  ASSERT_EQ(loadAdder(), 0u);
  for (const auto& [name, request] : refused) {
    // The command at byte 4 decides which kind of profile record goes with the request. It must be
    // the right kind, or the request could be refused for its profile and not for its count.
    ByteVector profile = fieldAt<uint32_t>(request, 4) == FLAT_DATA_TYPE_CONTEXT_FREE ? freeProfile() : loadProfile();
    EXPECT_EQ(run(request, profile), VREK_COMMON_ERROR_INVALID_ARGUMENT) << name;
  }
  // The value is logged in hexadecimal: 2^32+1 is 100000001.
  EXPECT_TRUE(logged("size_t being trucated, value is probably INVALID. d=100000001"));
  EXPECT_EQ(fieldAt<uint32_t>(ask(Request(FLAT_DATA_TYPE_PROPERTY_OP_NUMS)), 0), 130u);
  EXPECT_EQ(amountAdded(), 7);
  // A failed execution comes back as the negated status, which cannot be mistaken for an amount
  // added.
  EXPECT_EQ(amountAdded({.graphId = 2}), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
  EXPECT_EQ(amountAdded({.contextId = 2}), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});

  // The same requests with the lengths and counts that they hold are done.
  ByteVector profile = loadProfile();
  // This changes nothing but the number of inputs, from 2^32+1 to 1, so the refusal above was due
  // to the count alone.
  ASSERT_EQ(run(loadOfGraph2(1), profile), 0u) << log_.text();
  EXPECT_EQ(amountAdded({.graphId = 2}), 7);
  profile = freeProfile();
  EXPECT_EQ(run(freeOfGraph1(1), profile), 0u);
  EXPECT_EQ(amountAdded(), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
  EXPECT_EQ(run(registration(kPath.size(), kProvider.size())), 0u) << log_.text();
  EXPECT_EQ(fieldAt<uint32_t>(ask(Request(FLAT_DATA_TYPE_PROPERTY_OP_NUMS)), 0), 131u);
  // Takes the package away again, so that the backend does not hold it beyond this test.
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER)), 0u);
}

// A host that is told that a free failed may free again, so a profile record that cannot take the time of every graph
// is refused before any graph is freed.
TEST_F(Commands, FreeNothingWhoseProfileHasNoRoomForEveryGraph) {
  constexpr size_t kGraphCount = 20;  // of the deinit record
  ASSERT_EQ(loadAdder(), 0u);
  ASSERT_EQ(loadAdder({.graphId = 2}), 0u);
  // Room for the time of one graph, where two are to be freed.
  ByteVector profile = freeProfile(VREK_PROFILE_LEVEL_BASIC, 1);
  EXPECT_NE(run(freeRequest(1, {1, 2}), profile), 0u);
  // Both graphs are run, because a free that stopped only when the room ran out would have taken
  // the first of them.
  EXPECT_EQ(amountAdded(), 7);
  EXPECT_EQ(amountAdded({.graphId = 2}), 7);
  // The record's count of graphs stays 0 too, so the host does not read a time from a free that
  // was refused.
  EXPECT_EQ(fieldAt<uint32_t>(profile, kGraphCount), 0u);

  profile = freeProfile(VREK_PROFILE_LEVEL_BASIC, 2);
  EXPECT_EQ(run(freeRequest(1, {1, 2}), profile), 0u) << log_.text();
  EXPECT_EQ(amountAdded(), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
  EXPECT_EQ(fieldAt<uint32_t>(profile, kGraphCount), 2u);
}

// A graph keeps the package's library open past a deregistration, and the package, having run its init, would bring
// nothing to a registration then.
TEST_F(Commands, RegisterAPackageAgainOnlyOnceNoGraphKeepsItOpen) {
  const TensorSpec floats{"ff", {1, 1, 1, 1}};
  GraphWriter graph;
  graph.output(
      graph.op("example::square", floats, {graph.input(floats)}, {.list = RunList::kVector, .variadic = true}));
  // Returns the status alone, so each call below can state what it expects at that point of the
  // library's life.
  const auto registerExample = [] {
    return run(Request(FLAT_DATA_TYPE_OPPACKAGE_REGISTER).string(EXAMPLE_PACKAGE).string("scripted_provider"));
  };
  const auto countOps = [] { return fieldAt<uint32_t>(ask(Request(FLAT_DATA_TYPE_PROPERTY_OP_NUMS)), 0); };

  ASSERT_EQ(registerExample(), 0u) << log_.text();
  ASSERT_EQ(GraphRequest{.blob = graph.serialize().graph}.load(), 0u) << log_.text();
  // The deregistration succeeds although the graph is still loaded; what the graph holds is the
  // library, not the registration.
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER)), 0u);
  EXPECT_EQ(registerExample(), VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED);
  EXPECT_TRUE(logged("was initialized before and stays open while graphs use its ops"));
  // Back at 130: the refused registration has left no ops listed.
  EXPECT_EQ(countOps(), 130u);

  // With the last graph gone the library closes, and the next registration opens it afresh and
  // runs its init again.
  EXPECT_EQ(freeContext(1, {1}), 0u);
  EXPECT_EQ(registerExample(), 0u) << log_.text();
  EXPECT_EQ(countOps(), 131u);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER)), 0u);
}

TEST_F(Commands, WithdrawOnlyThePowerVotesOfTheIdTheyName) {
  // Counts the votes in force of the one power client to which the id maps.
  const auto votesOf = [](uint32_t id) {
    return std::ranges::count(sim::power_votes(), daxel::powerClientOf(id), &sim::PowerVote::client);
  };
  const daxel::PowerRequest votes[] = {{1001, {.option = VREK_DAXEL_POWER_DCVS_V3}},
                                       {1002, {.option = VREK_DAXEL_POWER_DCVS_V3}}};
  // The first number, 1, goes with power requests, and the second is how many follow.
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_PERF_SETTING).u32({1, 2}).append(votes)), 0u);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_DESTROY_PERF_CONTEXT).u32({1001})), 0u);
  EXPECT_EQ(votesOf(1001), 0);
  // The vote of 1002 was made in the same request as the one withdrawn, so votes are told apart by
  // id and not by request.
  EXPECT_EQ(votesOf(1002), 1);
}

TEST_F(Commands, SetTheLogLevelAndTheHeapsGrowth) {
  // Taken before the host's request changes the logging, and put back below so that later checks
  // of the log still work.
  const velkor_nn_log_callback_t callback = velkor_nn_get_log_callback();
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_LOG_LEVEL).cells(VREK_LOG_LEVEL_INFO, 0xAB)), 0u);
  // The handle is printed in hexadecimal, so 0xAB appears as ab.
  EXPECT_TRUE(logged("Setting skel side log for handle ab"));
  EXPECT_EQ(getCurrentLogLevel(), VREK_LOG_LEVEL_INFO);
  velkor_nn_set_log_callback(callback);

  const VrekDaxelPerf_MemoryConfig_t growth[] = {{VREK_DAXEL_MEMORY_GROW_SIZE, 5 << 20}};
  // Here the first number is 2, which goes with memory settings. One entry follows, and it sets
  // the growth to 5 MiB.
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_PERF_SETTING).u32({2, 1}).append(growth)), 0u);
  EXPECT_EQ(sim::heap_grow_size(), 5u << 20);
  // Two entries are claimed and one is there, so the request must fail.
  EXPECT_NE(run(Request(FLAT_DATA_TYPE_PERF_SETTING).u32({2, 2}).append(growth)), 0u);
  EXPECT_NE(run(Request(FLAT_DATA_TYPE_DESTROY_PERF_CONTEXT)), 0u);
}

// The host's level lasts until the host sets another: a client's log, made and freed, or a client without one leaves
// it.
TEST_F(Commands, KeepTheHostsLogLevelWhateverAClientsLogDoes) {
  const velkor_nn_log_callback_t callback = velkor_nn_get_log_callback();
  // Fetches the table of functions once from the first provider, the way a client of the public
  // interface would.
  const VrekInterface_Functions_t api = [] {
    const VrekInterface_t** providers = nullptr;
    uint32_t count = 0;
    VrekInterface_getProviders(&providers, &count);
    return providers[0]->functions;
  }();
  // Makes a backend with the given log, or with none when it is null, and frees it at once. The
  // caller keeps the log and frees it afterwards.
  const auto withBackend = [&api](Vrek_LogHandle_t log) {
    Vrek_BackendHandle_t backend = nullptr;
    EXPECT_EQ(api.backendCreate(log, nullptr, &backend), 0u);
    EXPECT_EQ(api.backendFree(backend), 0u);
  };
  const std::pair<const char*, std::function<void()>> kClients[] = {
      {"a log made and freed",
       [&] {
         Vrek_LogHandle_t log = nullptr;
         EXPECT_EQ(api.logCreate(nullptr, VREK_LOG_LEVEL_ERROR, &log), 0u);
         EXPECT_EQ(api.logFree(log), 0u);
       }},
      {"a log and a backend",
       [&] {
         Vrek_LogHandle_t log = nullptr;
         EXPECT_EQ(api.logCreate(nullptr, VREK_LOG_LEVEL_ERROR, &log), 0u);
         withBackend(log);
         EXPECT_EQ(api.logFree(log), 0u);
       }},
      {"a backend without a log", [&] { withBackend(nullptr); }},
  };
  // A ping logs this line at the debug level but not at the error level, so its presence tells
  // which level is in force without asking for it.
  constexpr char kPingsLine[] = "TransportDspCallBack inout";
  for (const auto& [name, client] : kClients) {
    SCOPED_TRACE(name);
    // Sets the level anew for each client, so that what one of them does to it cannot decide the
    // outcome of the next.
    EXPECT_EQ(run(Request(FLAT_DATA_TYPE_LOG_LEVEL).cells(VREK_LOG_LEVEL_DEBUG, 0xAB)), 0u);
    log_.clear();
    EXPECT_EQ(run(Request(FLAT_DATA_TYPE_PING)), 0u);
    EXPECT_TRUE(logged(kPingsLine));
    client();
    // Drops the line of the first ping, which would otherwise satisfy the check after the client.
    log_.clear();
    EXPECT_EQ(run(Request(FLAT_DATA_TYPE_PING)), 0u);
    EXPECT_TRUE(logged(kPingsLine)) << "the host's level was lost to " << name;
  }
  // The counterpart: the host can still lower the level, and the line must then be absent. Without
  // this the checks above would also pass if the level had no effect.
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_LOG_LEVEL).cells(VREK_LOG_LEVEL_ERROR, 0xAB)), 0u);
  log_.clear();
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_PING)), 0u);
  EXPECT_FALSE(log_.contains(kPingsLine)) << "the host's own change of its level";
  velkor_nn_set_log_callback(callback);
}

// The normal priority and those without a name share the default environment, so each create there is answered by
// one destroy of any of them. A graph keeps that environment open, which an earlier end of polling may have closed.
TEST_F(Commands, EachCreateOfTheDefaultEnvironmentHasADestroyThatSucceeds) {
  const auto create = [](uint32_t priority) { return run(Request(FLAT_DATA_TYPE_CREATE_ENV).cells(priority)); };
  const auto destroy = [](uint32_t priority) { return run(Request(FLAT_DATA_TYPE_DESTROY_ENV).cells(priority)); };
  ASSERT_EQ(loadAdder(), 0u);
  // 7 and 12345 are priorities without a name, so they end up in the same environment as the
  // normal one.
  for (const uint32_t priority : {uint32_t{VREK_PRIORITY_NORMAL}, 7u, 12345u}) {
    // No create is outstanding yet, so there is nothing to answer. The graph's own use of the
    // environment does not count as one of the host's.
    EXPECT_EQ(destroy(priority), 1004u) << priority;
    EXPECT_EQ(create(priority), 0u) << priority;
    EXPECT_EQ(destroy(priority), 0u) << priority;
    EXPECT_EQ(destroy(priority), 1004u) << priority;
  }
  // Creates and destroys need not name the same priority: two creates, as 7 and as normal, are
  // used up by destroys as normal and as 12345, and a third destroy finds none left.
  EXPECT_EQ(create(7), 0u);
  EXPECT_EQ(create(VREK_PRIORITY_NORMAL), 0u);
  EXPECT_EQ(destroy(VREK_PRIORITY_NORMAL), 0u);
  EXPECT_EQ(destroy(12345), 0u);
  EXPECT_EQ(destroy(7), 1004u);
  // The graph still runs, so the destroys took only the host's uses and left the graph's.
  EXPECT_EQ(amountAdded(), 7);
}

TEST_F(Commands, EnvironmentsThatTheHostLeftOpenAreClosedWithTheSkelsState) {
  // The high priority is opened twice, so the cleanup has to give up every use of an environment
  // and not just one.
  for (const uint32_t priority :
       {uint32_t{VREK_PRIORITY_NORMAL_HIGH}, uint32_t{VREK_PRIORITY_HIGH}, uint32_t{VREK_PRIORITY_HIGH}}) {
    ASSERT_EQ(run(Request(FLAT_DATA_TYPE_CREATE_ENV).cells(priority)), 0u);
  }
  EXPECT_GT(workerThreads(), 0);
  daxel::DaxelProvider::getInstance().cleanup();
  EXPECT_EQ(workerThreads(), 0);

  // The next command starts afresh, and holds none of the uses given up.
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_DESTROY_ENV).cells(VREK_PRIORITY_HIGH)), 0u);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_CREATE_ENV).cells(VREK_PRIORITY_HIGH)), 0u);
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_DESTROY_ENV).cells(VREK_PRIORITY_HIGH)), 0u);
  ASSERT_EQ(loadAdder(), 0u);
  EXPECT_EQ(amountAdded(), 7);
}

TEST_F(Commands, CloseOnlyThoseUsesOfAnEnvironmentThatTheHostHasMade) {
  // Both requests are sent as they are; the checks below depend on how often.
  const Request create = Request(FLAT_DATA_TYPE_CREATE_ENV).cells(150);
  const Request destroy = Request(FLAT_DATA_TYPE_DESTROY_ENV).cells(150);
  ASSERT_EQ(loadAdder(), 0u);

  // Includes the workers that graph 1 already has in the default environment, so the later
  // comparisons concern only the environment of priority 150.
  const int before = workerThreads();
  EXPECT_EQ(run(create), 0u);
  EXPECT_GT(workerThreads(), before);
  // From here the environment has two uses, the host's and that of graph 2.
  ASSERT_EQ(loadAdder({.graphId = 2, .priority = 150}), 0u);
  // There was one create, so the first destroy ends the host's use. The other two also answer 0
  // but must not take the use of graph 2, which still runs below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(destroy), 0u);
  EXPECT_EQ(amountAdded({.graphId = 2}), 7);
  EXPECT_EQ(freeContext(1, {2}), 0u);
  // Graph 2 held the last use, so its workers end with it.
  EXPECT_EQ(workerThreads(), before);

  // After this the default environment stays open only for graph 1: it can still run, and its
  // workers are gone once it is freed.
  EXPECT_EQ(run(Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_POLLING)), 0u);
  EXPECT_EQ(amountAdded(), 7);
  EXPECT_EQ(freeContext(1, {1}), 0u);
  EXPECT_EQ(workerThreads(), 0);
}

using PlatformHelpers = SkelTest;

TEST_F(PlatformHelpers, RefuseToFreeNothing) {
  EXPECT_EQ(daxel::skel::dspFree(daxel::skel::dspMalloc(16)), 0u);
  // Unlike the standard free, which accepts null silently, this one answers 1 and logs an error.
  EXPECT_EQ(daxel::skel::dspFree(nullptr), 1u);
  EXPECT_TRUE(logged(" <E> exits with 1, invalid memory pointer\n"));
}

}  // namespace
}  // namespace vrek::testing::host
