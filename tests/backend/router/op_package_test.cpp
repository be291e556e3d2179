/*
 * Takes op packages, which are shared libraries with operations of their own, through
 * registration, use, refusal and unloading. A global script supplies what the loaded library
 * answers and notes which of its functions were called; a test sets it up, registers a package,
 * and then compares statuses, noted calls, log text and the counts of operations and libraries.
 * Some tests drive a router directly, others go through the public API, where the package goes
 * with the last backend. The later tests follow the lines that a package logs, ending with random
 * calls from several threads. Script and loaded libraries belong to the whole process, so a test
 * must leave nothing loaded.
 */
#include <gmock/gmock.h>
#include <vrek/interface.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "backend/op_packages/op_package_info_cache.h"
#include "backend/provider/provider.h"
#include "backend/router/router_velkor.h"
#include "platform/lock_order.h"
#include "testing/harness/loaded_graph.h"
#include "testing/host/requests.h"
#include "testing/host/stub.h"
#include "testing/log_capture.h"
#include "testing/thread_end.h"
#include "testing/watchdog.h"
#include "testing/writer/graph_writer.h"
#include "tests/backend/api/api_fixture.h"
#include "tests/backend/graphs/graph_fixture.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using ::testing::Pair;

// PACKAGE_FOLDER has to be a string literal given by the build, since the compiler joins it with
// the file name.
constexpr char kExample[] = PACKAGE_FOLDER "/example.so";
constexpr char kEmpty[] = PACKAGE_FOLDER "/empty.so";
constexpr char kLongName[] = PACKAGE_FOLDER "/long_name.so";  // a package whose name has 300 characters
constexpr char kProvider[] = "scripted_provider";
constexpr const char* kOperations[] = {"Square"};

// What the package that is loaded next tells the backend, and what the backend has called.
struct Script {
  // Only declared here: its lambdas use the global `script`, which is declared after this type.
  Script();

  VrekOpPackage_Interface_t interface;
  Vrek_ApiVersion_t apiVersion = {{2, 40, 0}, {5, 51, 0}};
  // `info` points at this object's own apiVersion, so a copied Script would still refer to the
  // original's. The tests therefore build each one in place with emplace. The 1 is the number of
  // entries in kOperations.
  VrekOpPackage_Info_t info = {"example", kOperations, nullptr, 1, {}, &apiVersion};
  Status initResult = 0;
  std::string calls;
  std::function<void()> duringInit;  // the package's own code, run by its interface's init
};
// The interface's functions are plain function pointers without room for a test's state, so they
// reach it through this global. They use it unchecked, so it must hold a value before a package is
// loaded.
std::optional<Script> script;

// Puts a space after each name, so expected strings end with one, as in "init clear ". Passing the
// result through lets a hook note itself and answer in one expression.
Status note(const char* call, Status result = 0) {
  script->calls += std::string(call) + " ";
  return result;
}

Script::Script() : interface {
  .interfaceVersion = {1, 4, 0},
  .init =
      [](void*) {
        // Runs before "init" is noted, so whatever the test does from inside the package comes
        // first in `calls`.
        if (script->duringInit) script->duringInit();
        return note("init", script->initResult);
      },
  .terminate = [] { return note("terminate"); },
  .getInfo = [](const VrekOpPackage_Info_t** result) -> Status {
    *result = &script->info;
    return 0;
  },
  .validateOpConfig = [](Vrek_OpConfig_t config) -> Status { return config.numInputs == 1 ? 0 : 3110; },
} {
}

// C linkage keeps the name plain for the libraries that call it. The interface is copied at that
// moment, so hooks changed later affect only the next package; one test uses this to give two
// packages different log hooks.
extern "C" Status scripted_interface(VrekOpPackage_Interface_t* interface) {
  *interface = script->interface;
  return 0;
}
extern "C" void scripted_clear() { note("clear"); }

Vrek_OpConfig_t opConfig(const char* package, uint32_t inputs = 1) {
  return {.version = VREK_OPCONFIG_VERSION_1, .packageName = package, .numInputs = inputs};
}

// This is the runtime's count of libraries, while countOperations asks the router's records. The
// tests look at both, since a registration that fails halfway could leave something in either.
uint32_t countLoadedLibraries() {
  uint32_t count = 0;
  velkor_nn_get_trace_oppkg_info_size(0, &count);
  return count;
}

class OpPackages : public ::testing::Test {
 protected:
  OpPackages() { script.emplace(); }
  // The body runs while router_ and validators_ still exist, as members are destroyed after it.
  // Without the unload, a package would stay loaded and the next registration of that name would
  // be refused.
  ~OpPackages() override { router_.unloadOpPackages(validators_); }

  Status add(const char* path = kExample, const char* provider = kProvider) {
    return router_.registerOpPackage(path, provider, OpPackageTarget::Daxel, validators_);
  }
  size_t countOperations() { return router_.opPackages().getOpInfoSet().size(); }

  LogCapture log_;
  RouterVelkor router_;
  OpValidatorRegistry validators_;
};

TEST_F(OpPackages, ARegisteredPackageRunsAndValidatesUntilItIsUnloaded) {
  testing::GraphWriter graph;
  const testing::TensorSpec floats{"ff", {1, 1, 1, 3}};
  // Graphs name the operation as the library does, "example::square", while the API lists it under
  // the "Square" of the script's info.
  graph.output(graph.op("example::square", floats, {graph.input(floats)},
                        {.list = testing::RunList::kVector, .variadic = true}));
  // Loads the graph anew at each call, so it tells whether the operation can be found now and not
  // whether it could be earlier.
  const auto square = [&] {
    return testing::LoadedGraph(graph.serialize()).execute({testing::HostTensor::from_values(floats, {2, -3, 0.5})});
  };

  ASSERT_EQ(add(), 0);
  EXPECT_EQ(log_.text(), "");
  EXPECT_THAT(square().outputs.at(0).values(), ElementsAre(4, 9, 0.25));
  // The backend has 130 operations of its own, as the count after the unload shows, and the
  // package adds one.
  EXPECT_EQ(countOperations(), 131);
  EXPECT_TRUE(router_.opPackages().getOpInfoSet().contains({"example", "Square", "DAXEL"}));
  EXPECT_EQ(validators_.validateOpConfig(opConfig("example")), 0);
  // 3110 is the answer of the script's own validator, so the question reached the package. After
  // the unload the same kind of question gives 4005, as nobody is left to answer.
  EXPECT_EQ(validators_.validateOpConfig(opConfig("example", 2)), 3110);

  EXPECT_EQ(add(), 4005) << "the runtime keeps the first library of a name";
  EXPECT_EQ(add(kEmpty, "missing_provider"), 4006);
  EXPECT_EQ(square().status, 0) << "failed registrations take nothing from this package";

  EXPECT_EQ(router_.unloadOpPackages(validators_), 0);
  // The single "init" shows that the two failed registrations in between never got that far, and
  // that an ordinary unload does not call the interface's terminate.
  EXPECT_EQ(script->calls, "init clear ");
  EXPECT_EQ(countLoadedLibraries(), 0);
  EXPECT_NE(square().status, 0);
  EXPECT_EQ(countOperations(), 130);
  EXPECT_EQ(validators_.validateOpConfig(opConfig("example")), 4005);
}

// The router holds its lock on the packages while a package's init runs, so a registration or an unload from there
// would wait for itself.
TEST_F(OpPackages, CannotBeRegisteredOrUnloadedFromAPackagesOwnCode) {
  std::vector<Status> nested;
  // Runs inside the init of the outer registration. The statuses are collected and compared
  // afterwards, when the outer call has returned.
  script->duringInit = [&] {
    nested.push_back(add(kEmpty));
    nested.push_back(router_.unloadOpPackages(validators_));
  };
  // Under the watchdog, because the failure this test looks for is a call that does not return.
  // The outer registration must still succeed although both calls from inside it are refused.
  EXPECT_EQ(testing::watched("a registration whose package registers another", [&] { return add(); }), 0);
  EXPECT_THAT(nested, ElementsAre(VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED,
                                  VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED));
  EXPECT_TRUE(log_.contains("cannot be registered or unloaded from a package's own code"));
  EXPECT_EQ(countOperations(), 131);
}

TEST_F(OpPackages, ComeFromMemoryToo) {
  std::ifstream file(kExample, std::ios::binary);
  // The empty braces make the end iterator, so the whole file is read into memory.
  const std::vector<char> image(std::istreambuf_iterator<char>(file), {});
  const auto addImage = [&](uint64_t size, OpPackageTarget target = OpPackageTarget::Default) {
    return router_.registerOpPackageFromBinary(image.data(), size, kProvider, target, validators_);
  };
  EXPECT_EQ(addImage(0), 4004);
  // Sixteen bytes hold only the identification at the start of an ELF header, so there is nothing
  // to load yet. An empty image has a status of its own, 4004.
  EXPECT_EQ(addImage(16), 4005);
  EXPECT_EQ(addImage(4080), 4005) << "segments that run past the end are never mapped";
  EXPECT_TRUE(log_.contains("a segment runs past its end")) << log_.text();
  // The lower 32 bits of this size are exactly the true size, so a size cut to 32 bits anywhere on
  // the way would pass as correct.
  EXPECT_EQ(addImage(image.size() + (uint64_t{1} << 32)), 4005);
  EXPECT_EQ(addImage(image.size(), OpPackageTarget::Cpu), 4003);
  // The same bytes with their true size are accepted, so the refusals before left nothing that
  // stands in the way.
  EXPECT_EQ(addImage(image.size()), 0);
  EXPECT_EQ(validators_.validateOpConfig(opConfig("example")), 0);
}

TEST_F(OpPackages, ARefusedPackageLeavesNothingBehind) {
  // 256 characters and the terminating null make 257, the number in the expected message: the
  // limit of 256 counts the terminator.
  static const std::string longName(256, 'n');
  static std::set<std::string> coreOps = {"example::Conv", "q::Conv2d"};
  static std::set<std::string> axes = {"axis"};
  // Each row spoils one thing in an otherwise good package. `calls` tells how far the registration
  // got: "clear " alone means it was refused before init, and "terminate" appears only where init
  // had succeeded.
  const struct {
    std::function<void()> spoil;
    Status status;
    const char* calls;
    const char* message;
  } cases[] = {
      {[] { script->interface.interfaceVersion.patch = 1; }, 4008, "clear ", "unsupported VREK op package API version"},
      {[] { script->interface.interfaceVersion.minor = 5; }, 4008, "clear ", "unsupported VREK op package API version"},
      {[] { script->interface.terminate = nullptr; }, 4007, "clear ", "incomplete interface provider"},
      {[] { script->initResult = 3100; }, 4007, "init clear ", "failed to initialize"},
      {[] { script->initResult = VREK_OP_PACKAGE_ERROR_LIBRARY_ALREADY_INITIALIZED; }, 4007, "init clear ",
       "was initialized before"},
      {[] { script->info.packageName = ""; }, 4007, "init terminate clear ", "failed to query package info"},
      {[] {
         // The first version is newer than the script's usual 2.40, and the older 5.0 beside it
         // does not make up for that.
         script->apiVersion = {{2, 41, 0}, {5, 0, 0}};
       },
       4008, "init clear ", "newer API version"},
      {[] {
         // Here the first version is the usual one, and 5.52 against 5.51 is enough for a refusal.
         script->apiVersion = {{2, 40, 0}, {5, 52, 0}};
       },
       4008, "init clear ", "newer API version"},
      {[] {
         // The reverse of the first of these rows: a lower 1.99 does not make up for the newer
         // 6.0.
         script->apiVersion = {{1, 99, 0}, {6, 0, 0}};
       },
       4008, "init clear ", "newer API version"},
      {[] { script->info.packageName = longName.c_str(); }, 4007, "init clear ", "257 exceeds maximum length 256"},
      {[] { getPkgParamTmpMap()["example"] = nullptr; }, 4007, "init terminate clear ", "conflicting op parameter"},
      {[] { getPkgPerChannelOpsTmpMap()["example"] = &coreOps; }, 4007, "init terminate clear ", "DAXEL core ops"},
  };
  for (const auto& [spoil, status, calls, message] : cases) {
    SCOPED_TRACE(message);
    // The new script has to come before spoil(), which changes it. Emplacing also drops the calls
    // and the damage of the row before.
    script.emplace();
    log_.clear();
    // Staged for each row, so the checks below can show that a refused registration discards what
    // the package had staged and does not take it into the tables.
    getPkgParamAxesTmpMap()["example"] = &axes;
    spoil();
    EXPECT_EQ(add(), status);
    EXPECT_EQ(script->calls, calls);
    EXPECT_TRUE(log_.contains(message)) << log_.text();
    EXPECT_EQ(countLoadedLibraries(), 0);
    EXPECT_EQ(countOperations(), 130);
    EXPECT_TRUE(getPkgParamAxesTmpMap().empty());
    EXPECT_FALSE(router_.opPackages().tables()->isAxisParam("example", "axis"));
    EXPECT_EQ(validators_.validateOpConfig(opConfig("example")), 4005);
  }

  // These three fail for reasons outside the script: no such file, no such provider in the file,
  // and a target that is not supported.
  EXPECT_EQ(add(PACKAGE_FOLDER "/missing.so"), 4005);
  EXPECT_EQ(add(kExample, "missing_provider"), 4006);
  EXPECT_EQ(router_.registerOpPackage(kExample, kProvider, OpPackageTarget::Cpu, validators_), 4003);
  EXPECT_EQ(countLoadedLibraries(), 0);
}

TEST_F(OpPackages, SomeAreTakenWithAWarning) {
  // A version that is older in its minor number, 2.39, or newer only in its patch, 5.51.1, brings
  // a warning. The refusals in the test above needed a newer minor or major number.
  for (const Vrek_ApiVersion_t version : {Vrek_ApiVersion_t{{2, 39, 0}, {5, 51, 0}}, {{2, 40, 0}, {5, 51, 1}}}) {
    log_.clear();
    script->apiVersion = version;
    EXPECT_EQ(add(), 0);
    EXPECT_TRUE(log_.contains("shared object example may have incompatible VREK API"));
    // The name must be free again for the second round, since a second library of the same name is
    // refused.
    router_.unloadOpPackages(validators_);
  }
}

// Two libraries may give one package name to the API, as long as they agree on the parameters of the ops that both
// have.
TEST_F(OpPackages, TablesAreTakenOverAndMustAgree) {
  Vrek_Param_t one = {.scalar = {.dataType = VREK_DATATYPE_FLOAT_32, .floatValue = 1}};
  // Equal in value to `one` but at another address, so the case that is accepted below shows that
  // values are compared and not pointers.
  Vrek_Param_t alsoOne = one;
  Vrek_Param_t two = {.scalar = {.dataType = VREK_DATATYPE_FLOAT_32, .floatValue = 2}};
  ParamOrderMap first = {{"example::Square", {{"axis", true, &one}, {"gain", false, &one}}}};
  std::set<std::string> axes = {"axis"};
  // The operation of another package, "q2::X", does no harm here, whereas "q::Conv2d" in the same
  // kind of set had the package refused above.
  std::set<std::string> perChannel = {"example::Conv", "q2::X"};

  // Lives outside the lambda because the router keeps pointing at the table: the test later finds
  // this very object through getParamOrder.
  ParamOrderMap second;
  // Starts over with each call: it unloads, stages the first table and registers one library, then
  // stages the second table under the same package name and returns the status of the second
  // library. Tables must be staged before the registration that takes them.
  const auto addWith = [&](std::vector<OpParamOrderEntry> order) {
    router_.unloadOpPackages(validators_);
    getPkgParamTmpMap()["example"] = &first;
    getPkgParamAxesTmpMap()["example"] = &axes;
    getPkgPerChannelOpsTmpMap()["example"] = &perChannel;
    EXPECT_EQ(add(), 0);
    // Cube is known to the second library alone, so there is nothing for it to disagree with.
    second = {{"example::Square", std::move(order)}, {"example::Cube", {}}};
    getPkgParamTmpMap()["example"] = &second;
    return add(kEmpty);
  };
  // Each of these four orders differs from the first table in one respect of "gain": its default
  // value, having no default, its flag, or being absent.
  EXPECT_EQ(addWith({{"axis", true, &one}, {"gain", false, &two}}), 4007);
  EXPECT_EQ(addWith({{"axis", true, &one}, {"gain", false, nullptr}}), 4007);
  EXPECT_EQ(addWith({{"axis", true, &one}, {"gain", true, &one}}), 4007);
  EXPECT_EQ(addWith({{"axis", true, &one}}), 4007);
  // "axis" now has 2 where the first table has 1 and is accepted, since its flag is true in both.
  // "gain", whose flag is false, needs an equal value and gets one from alsoOne.
  EXPECT_EQ(addWith({{"axis", true, &two}, {"gain", false, &alsoOne}}), 0);

  const vrekOpPackageManager& manager = router_.opPackages();
  // The same addresses come back, so the tables are referred to and not copied. A name must match
  // in full, as "exam" finds nothing, and a null operation is answered with null.
  EXPECT_EQ(manager.tables()->getParamOrder("example", "Square"), &first["example::Square"]);
  EXPECT_EQ(manager.tables()->getParamOrder("example", "Cube"), &second["example::Cube"]);
  EXPECT_EQ(manager.tables()->getParamOrder("exam", "Square"), nullptr);
  EXPECT_EQ(manager.tables()->getParamOrder("example", nullptr), nullptr);
  EXPECT_FALSE(manager.tables()->isAxisParam("example", "gain"));

  router_.unloadOpPackages(validators_);
  // An unload takes the parameter orders away, while the axis parameters and the per-channel
  // operations stay known.
  EXPECT_EQ(manager.tables()->getParamOrder("example", "Square"), nullptr);
  EXPECT_TRUE(manager.tables()->isAxisParam("example", "axis"));
  EXPECT_TRUE(manager.tables()->isPerChannelQuantizedOp("example", "Conv"));

  script->info.packageName = "q";
  getPkgParamTmpMap()["q"] = &first;
  EXPECT_EQ(add(), 4007);
}

TEST_F(OpPackages, OnlyEndingTheLogGoesOnAfterAFailure) {
  // The hooks of the first package fail with a different status each, so the results below tell
  // which failure was passed on. Those of the second succeed.
  script->interface.logInitialize = [](VrekLog_Callback_t, VrekLog_Level_t) { return note("start1", 3000); };
  script->interface.logSetLevel = [](VrekLog_Level_t) { return note("level1", 3200); };
  script->interface.logTerminate = [] { return note("end1", 3001); };
  ASSERT_EQ(add(), 0);
  script->interface.logInitialize = [](VrekLog_Callback_t, VrekLog_Level_t) { return note("start2"); };
  script->interface.logSetLevel = [](VrekLog_Level_t) { return note("level2"); };
  script->interface.logTerminate = [] { return note("end2"); };
  ASSERT_EQ(add(kEmpty), 0);
  // Reading and emptying in one step leaves only the later calls for the next check. Without a log
  // callback a registration calls logSetLevel, and the 3200 that "level1" returned did not make it
  // fail.
  EXPECT_EQ(std::exchange(script->calls, ""), "init level1 init level2 ");

  EXPECT_EQ(router_.opPackageLogInitialize(nullptr, 2), 3000);
  EXPECT_EQ(router_.opPackageLogSetLevel(2), 3200);
  EXPECT_EQ(router_.opPackageLogTerminate(), 0);
  // Starting the log and setting its level stop at the first package's failure, so there is no
  // "start2" or "level2". Ending the log goes on to "end2" and returns 0 although "end1" gave
  // 3001.
  EXPECT_EQ(script->calls, "start1 level1 end1 end2 ");
  EXPECT_TRUE(log_.contains("Cannot terminate log for op package example"));
}

using OpPackagesOfABackend = ApiTest;

TEST_F(OpPackagesOfABackend, AreListedAndGoWithTheLastBackend) {
  const Vrek_BackendHandle_t backend = createBackend();
  const Vrek_BackendHandle_t other = createBackend();
  // The refused interface version is tried first; the new script two lines below undoes it, and
  // the same backend can then register the package.
  script.emplace().interface.interfaceVersion.major = 2;
  EXPECT_EQ(api_.backendRegisterOpPackage(backend, kExample, kProvider, "DAXEL"), 4008);
  script.emplace();
  ASSERT_EQ(api_.backendRegisterOpPackage(backend, kExample, kProvider, nullptr), 0);

  uint32_t count = 0;
  const VrekBackend_Operation_t* operations = nullptr;
  ASSERT_EQ(api_.backendGetSupportedOperations(backend, &count, &operations), 0);
  ASSERT_EQ(count, 131);
  // The package's operation is listed before the backend's own, so the last of the 131 entries is
  // one of the built-in ones.
  EXPECT_STREQ(operations[0].name, "Square");
  EXPECT_STREQ(operations[130].name, "UnPack");

  EXPECT_EQ(api_.backendFree(backend), 0);
  // The package was registered through the backend that is now gone, yet it stays loaded as long
  // as another backend lives.
  EXPECT_EQ(countLoadedLibraries(), 1);
  EXPECT_EQ(api_.backendFree(other), 0);
  EXPECT_EQ(countLoadedLibraries(), 0);
  EXPECT_EQ(bundle_->opValidators->validateOpConfig(opConfig("example")), 4005);
}

// The backend's records point into the library, so the runtime keeps it until the backend lets it go.
TEST_F(OpPackagesOfABackend, CannotBeUnloadedByNameAndRegisterOnceAgainOnlyWhenGone) {
  script->interface.logSetLevel = [](VrekLog_Level_t) { return note("level"); };
  script->interface.logTerminate = [] { return note("end"); };
  Vrek_LogHandle_t log = nullptr;
  ASSERT_EQ(api_.logCreate([](const char*, VrekLog_Level_t, uint64_t, va_list) {}, VREK_LOG_LEVEL_ERROR, &log), 0);
  const Vrek_BackendHandle_t backend = createBackend(log);
  ASSERT_EQ(api_.backendRegisterOpPackage(backend, kExample, kProvider, nullptr), 0);
  // Builds its answer by reading the names behind the returned pointers, so it checks the records
  // themselves as well as their number. With an empty list there is no first entry to read, hence
  // the test on the count.
  const auto listed = [&] {
    uint32_t count = 0;
    const VrekBackend_Operation_t* operations = nullptr;
    EXPECT_EQ(api_.backendGetSupportedOperations(backend, &count, &operations), 0);
    return count == 0
               ? ""
               : std::string(operations[0].packageName) + "::" + operations[0].name + " of " + std::to_string(count);
  };

  EXPECT_EQ(velkor_nn_unload_op_pkg(0, "example"), -1);
  EXPECT_TRUE(log_.contains("Unable to unload op pkg example, which the backend has registered")) << log_.text();
  EXPECT_EQ(countLoadedLibraries(), 1);
  EXPECT_EQ(listed(), "example::Square of 131");
  // The package is still reachable after the refused unload: a level change goes through to its
  // hook. What the hook notes is dropped just below, before the next check.
  EXPECT_EQ(api_.logSetLogLevel(log, VREK_LOG_LEVEL_WARN), 0);

  script->calls.clear();
  // Registering the same file again gives 4005 with the same provider and 4009 with another one.
  EXPECT_EQ(api_.backendRegisterOpPackage(backend, kExample, kProvider, nullptr), 4005);
  EXPECT_EQ(api_.backendRegisterOpPackage(backend, kExample, "another_provider", nullptr), 4009);
  EXPECT_EQ(script->calls, "") << "neither registration reached the package";
  EXPECT_EQ(listed(), "example::Square of 131");

  // As the transport's deregistration does, while the backend goes on.
  ASSERT_EQ(bundle_->router->unloadOpPackages(*bundle_->opValidators), 0);
  EXPECT_EQ(countLoadedLibraries(), 0);
  // Once the library is gone, the registration that was refused a moment ago succeeds on the same
  // backend.
  EXPECT_EQ(api_.backendRegisterOpPackage(backend, kExample, kProvider, nullptr), 0);
  EXPECT_EQ(listed(), "example::Square of 131");

  EXPECT_EQ(api_.backendFree(backend), 0);
  EXPECT_EQ(countLoadedLibraries(), 0);
  EXPECT_EQ(api_.logFree(log), 0);
}

// A query that itself fails counts as not registered, so a true answer needs both the success and
// the flag.
bool isRegistered(const std::string& op) {
  uint32_t registered = 0;
  return velkor_nn_query_op(0, op.c_str(), &registered) == 0 && registered == 1;
}

TEST_F(OpPackagesOfABackend, AreRefusedWithNothingLoadedWhereTheRecordsCannotHoldTheirNames) {
  script.emplace();
  const Vrek_BackendHandle_t backend = createBackend();
  // The second attempt must fail exactly as the first did. Had the first left the library loaded,
  // the second would be refused for that instead and the line about the truncation would not come.
  for (int attempt = 0; attempt < 2; ++attempt) {
    log_.clear();
    EXPECT_EQ(api_.backendRegisterOpPackage(backend, kLongName, kProvider, nullptr),
              VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND);
    EXPECT_TRUE(log_.contains("Truncation occurred when copying package name")) << "not as loaded already";
    EXPECT_EQ(countLoadedLibraries(), 0);
    EXPECT_FALSE(isRegistered(std::string(300, 'n') + "::square"));
  }
  EXPECT_EQ(script->calls, "") << "the package's interface is never reached";
  EXPECT_EQ(api_.backendFree(backend), 0);
}

// The package's log is set up as the last step of its registration, and a hook that throws there fails it like any
// other step: with a callback the registration calls logInitialize, without one logSetLevel.
TEST_F(OpPackagesOfABackend, AreUnloadedWhenALogHookThrows) {
  Vrek_LogHandle_t log = nullptr;
  ASSERT_EQ(api_.logCreate([](const char*, VrekLog_Level_t, uint64_t, va_list) {}, VREK_LOG_LEVEL_ERROR, &log), 0);
  // The first row has a log and so a callback, which leads to logInitialize; the second has none
  // and leads to logSetLevel. Both end with "clear", so the library is let go after the throw.
  for (const auto& [backendLog, calls] : {std::pair{log, "init start clear "}, {nullptr, "init level clear "}}) {
    SCOPED_TRACE(calls);
    script.emplace();
    script->interface.logInitialize = [](VrekLog_Callback_t, VrekLog_Level_t) -> Status {
      // Noted before the throw, as otherwise `calls` could not show that the hook was reached.
      note("start");
      throw std::runtime_error("the log cannot start");
    };
    script->interface.logSetLevel = [](VrekLog_Level_t) -> Status {
      note("level");
      throw std::runtime_error("the log has no level");
    };
    const Vrek_BackendHandle_t backend = createBackend(backendLog);
    EXPECT_EQ(api_.backendRegisterOpPackage(backend, kExample, kProvider, nullptr), VREK_COMMON_ERROR_GENERAL);
    EXPECT_EQ(script->calls, calls);
    EXPECT_EQ(countLoadedLibraries(), 0);
    EXPECT_FALSE(isRegistered("example::square"));

    // The new script has no throwing hooks, and the same package must now register: the failure
    // before left neither the library nor its name behind.
    script.emplace();
    EXPECT_EQ(api_.backendRegisterOpPackage(backend, kExample, kProvider, nullptr), 0) << log_.text();
    EXPECT_EQ(api_.backendFree(backend), 0);
    EXPECT_EQ(countLoadedLibraries(), 0);
  }
  EXPECT_EQ(api_.logFree(log), 0);
}

// A deregistration leaves the library open while a graph runs its ops, and the package, which has run its init, has
// nothing to stage again. Registering it then would take none of its ops.
TEST_F(OpPackagesOfABackend, RegisterAgainAfterADeregistrationOnceNoGraphKeepsThemOpen) {
  script.emplace();
  const Vrek_BackendHandle_t backend = createBackend();
  const auto registerExample = [&] { return api_.backendRegisterOpPackage(backend, kExample, kProvider, nullptr); };
  const auto countListed = [&] {
    uint32_t count = 0;
    const VrekBackend_Operation_t* operations = nullptr;
    EXPECT_EQ(api_.backendGetSupportedOperations(backend, &count, &operations), 0);
    return count;
  };
  testing::GraphWriter writer;
  const testing::TensorSpec floats{"ff", {1, 1, 1, 1}};
  writer.output(writer.op("example::square", floats, {writer.input(floats)},
                          {.list = testing::RunList::kVector, .variadic = true}));

  ASSERT_EQ(registerExample(), 0);
  // Held in an optional so that the test can free the graph midway. While it exists it keeps the
  // library open.
  std::optional<testing::LoadedGraph> graph(writer.serialize());
  ASSERT_EQ(bundle_->router->unloadOpPackages(*bundle_->opValidators), 0);
  EXPECT_EQ(registerExample(), VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED);
  EXPECT_TRUE(log_.contains("was initialized before and stays open while graphs use its ops")) << log_.text();
  EXPECT_EQ(countListed(), 130);
  // The runtime no longer counts the library after the deregistration, even though the graph below
  // still runs code from it: -3 gives 9.
  EXPECT_EQ(countLoadedLibraries(), 0);
  EXPECT_EQ(graph->execute({testing::HostTensor::from_values(floats, {-3})}).outputs.at(0).values(),
            std::vector<double>{9});

  // With the last graph gone the library closes, so the next registration opens it anew and its
  // init can stage the operations again.
  graph.reset();
  EXPECT_EQ(registerExample(), 0);
  EXPECT_EQ(countListed(), 131);
  EXPECT_EQ(api_.backendFree(backend), 0);
}

// The backend starts with the first request, which may come after a package has been loaded.
TEST(OpPackagesBeforeTheBackend, KeepTheirOpsWhenItStarts) {
  // An earlier test may have started the provider in this process, and this test needs it not to
  // be running when the package is loaded.
  DaxelProvider::getInstance().cleanup();
  char name[32];
  // Loaded through the runtime's own function, so no backend knows of this package.
  ASSERT_EQ(velkor_nn_load_op_pkg(0, name, sizeof name, kExample), 0);
  const VrekInterface_Functions_t* api = nullptr;
  {
    const VrekInterface_t** providers = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(VrekInterface_getProviders(&providers, &count), 0);
    api = &providers[0]->functions;
  }
  Vrek_BackendHandle_t backend = nullptr;
  // The first request, which starts the backend. The package's operation must still be registered
  // and runnable after it.
  ASSERT_EQ(api->backendCreate(nullptr, nullptr, &backend), 0);

  uint32_t registered = 0;
  EXPECT_EQ(velkor_nn_query_op(0, "example::square", &registered), 0);
  EXPECT_EQ(registered, 1);
  testing::GraphWriter graph;
  const testing::TensorSpec floats{"ff", {1, 1, 1, 3}};
  graph.output(graph.op("example::square", floats, {graph.input(floats)},
                        {.list = testing::RunList::kVector, .variadic = true}));
  const auto run =
      testing::LoadedGraph(graph.serialize()).execute({testing::HostTensor::from_values(floats, {2, -3, 0.5})});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.outputs.at(0).values(), ElementsAre(4, 9, 0.25));

  EXPECT_EQ(api->backendFree(backend), 0);
  // The backend never registered this package, so freeing the backend does not take it along. The
  // test unloads it by name, which works here because no backend's records point into it.
  EXPECT_EQ(velkor_nn_unload_op_pkg(0, "example"), 0);
  DaxelProvider::getInstance().cleanup();
}

TEST(DefaultAxisQuantCache, IsClearedForOneGraphAtATime) {
  vrekOpPackageManager manager;
  manager.cacheDefaultAxisQuant(1, 32, 7);
  // Graph 2 gets two values under the same key, 8 and then 9, and the later one is found. The
  // entry of graph 1 has the same key 32, so clearing graph 1 also shows that graphs are kept
  // apart.
  manager.cacheDefaultAxisQuant(2, 32, 8);
  manager.cacheDefaultAxisQuant(2, 32, 9);
  manager.clearDefaultAxisQuantCache(1);
  EXPECT_EQ(manager.findDefaultAxisQuant(1, 32), std::nullopt);
  EXPECT_EQ(manager.findDefaultAxisQuant(2, 64), std::nullopt);
  EXPECT_EQ(manager.findDefaultAxisQuant(2, 32), 9);
}

TEST(OpValidators, OneThatAcceptsIsEnough) {
  const LogCapture log;
  OpValidatorRegistry validators;
  EXPECT_EQ(validators.registerOpValidator("mine", nullptr), 4007);
  // Two validators under one package name, one for a single input and one for two. Either
  // acceptance is enough; with three inputs both refuse, 3 and 5, and the status of the last one
  // comes back.
  validators.registerOpValidator("mine",
                                 [](Vrek_OpConfig_t config) -> Status { return config.numInputs == 1 ? 0 : 3; });
  validators.registerOpValidator("mine",
                                 [](Vrek_OpConfig_t config) -> Status { return config.numInputs == 2 ? 0 : 5; });
  EXPECT_EQ(validators.validateOpConfig(opConfig("mine", 1)), 0);
  EXPECT_EQ(validators.validateOpConfig(opConfig("mine", 2)), 0);
  EXPECT_EQ(validators.validateOpConfig(opConfig("mine", 3)), 5);
  // The package and its input would be accepted, but a config of version 2 is refused with the
  // same status as an unknown package.
  EXPECT_EQ(validators.validateOpConfig({.version = 2, .packageName = "mine", .numInputs = 1}), 4005);
}

TEST(OpPackageTargets, AreSpelledExactly) {
  const std::pair<const char*, std::optional<OpPackageTarget>> cases[] = {{"CPU", OpPackageTarget::Cpu},
                                                                          {"DAXEL", OpPackageTarget::Daxel},
                                                                          {nullptr, OpPackageTarget::Default},
                                                                          {"daxel", std::nullopt}};
  for (auto [text, expected] : cases) {
    // The target counts only if the parse succeeds. No text at all means the default, while
    // "daxel" in small letters fails.
    auto target = OpPackageTarget::Default;
    EXPECT_EQ(parseOpPackageTarget(text, target) ? std::optional(target) : std::nullopt, expected) << text;
  }
}

TEST(OpPackageBuckets, FollowTheArchitectureInTheElfHeader) {
  LogCapture log;
  // Flags of at most four digits, all of them decimal, are read as they are written in
  // hexadecimal: 0x75 gives 75 and 0x9999 gives 9999. With a letter in them the plain value is
  // used, 0xA0 giving 160, and so it is with five digits, 0x10000 giving 65536 and not 10000.
  for (const auto& [flags, arch] :
       {std::pair{0x75u, 75u}, {0x9999, 9999}, {0xA0, 160}, {0xA000, 40960}, {0x10000, 65536}}) {
    EXPECT_EQ(OpPackageInfoCache::convertArchFlag(flags), arch);
  }

  // The process id keeps test programs that run at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "arch_75_" + std::to_string(getpid()) + ".so";
  // The literal is split because a hexadecimal escape takes as many digits as follow: written
  // together, the E of ELF would become part of "\x7F". The three 1s mark a 32-bit, little-endian
  // file of ELF version 1.
  std::string header(
      "\x7F"
      "ELF\1\1\1");
  // 52 bytes are the size of a 32-bit ELF header, and the flags begin at byte 36. Being
  // little-endian, the one byte 0x75 followed by zeros makes the flags 0x75, which is architecture
  // 75.
  header.resize(52);
  header[36] = 0x75;
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before the cache opens it.
  std::ofstream(path, std::ios::binary) << header;

  OpPackageInfoCache cache;
  EXPECT_THAT(cache.getArchBucket(75), ElementsAre());
  EXPECT_EQ(cache.cacheOpPackageInfo(path.c_str(), "first"), 0);
  // One path is kept once: the second provider is refused with 4009, and the bucket still names
  // "first".
  EXPECT_EQ(cache.cacheOpPackageInfo(path.c_str(), "second"), 4009);
  // A file that cannot be read is accepted too. It comes back below for architecture 81, for which
  // no package was cached, together with a log line.
  EXPECT_EQ(cache.cacheOpPackageInfo("missing.so", "any"), 0);
  std::remove(path.c_str());

  EXPECT_THAT(cache.getArchBucket(75), ElementsAre(Pair(path, "first")));
  EXPECT_THAT(cache.getArchBucket(81), ElementsAre(Pair("missing.so", "any")));
  EXPECT_TRUE(log.contains("No op packages found for architecture 81"));
  // A second look at the same bucket writes nothing, so the line about architecture 81 comes only
  // once.
  log.clear();
  cache.getArchBucket(81);
  EXPECT_EQ(log.text(), "");
}

// Goes through the public function table instead of the fixture's router, which holds no package
// here; the fixture supplies the script. The package outlives the backend that registered it until
// the second one is freed.
TEST_F(OpPackages, RegisterThroughTheTableAndGoWithTheLastBackend) {
  const VrekInterface_t** providers;
  uint32_t count;
  ASSERT_EQ(VrekInterface_getProviders(&providers, &count), 0);
  const VrekInterface_Functions_t& api = providers[0]->functions;
  Vrek_BackendHandle_t first, second;
  ASSERT_EQ(api.backendCreate(nullptr, nullptr, &first), 0);
  ASSERT_EQ(api.backendCreate(nullptr, nullptr, &second), 0);

  EXPECT_EQ(api.backendRegisterOpPackage(first, kExample, kProvider, nullptr), 0);
  EXPECT_EQ(api.backendFree(first), 0);
  EXPECT_EQ(countLoadedLibraries(), 1);
  EXPECT_EQ(api.backendFree(second), 0);
  EXPECT_EQ(countLoadedLibraries(), 0);
  DaxelProvider::getInstance().cleanup();
}

// A package logs through the callback that the library gives it: its lines take the library's road, to the log of the
// call that writes them, and a client's callback that calls the library or throws costs the package nothing.
struct PackageLines {
  // Guards `lines` alone. onLine is read without it, so a test sets onLine before the calls whose
  // lines it is to see.
  static inline std::mutex mutex;
  static inline std::string lines;
  static inline std::function<void(int log, const std::string&)> onLine;
  // What the package's logInitialize got; a log switch on another thread may give it again.
  static inline std::atomic<VrekLog_Callback_t> given = nullptr;

  // A log callback gets no argument that says which log it serves. The template parameter gives
  // each log a function of its own, and its number goes in front of the line, as in "1:text".
  template <int kLog>
  static void callback(const char* format, VrekLog_Level_t, uint64_t, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    {
      // The lock ends before onLine is called. onLine may call the library, which can log on the
      // same thread and come back here, and a std::mutex that the thread already holds would never
      // be granted.
      const std::lock_guard lock(mutex);
      lines += std::to_string(kLog) + ":" + text;
    }
    if (onLine) onLine(kLog, text);
  }
  static std::string take() {
    const std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// Writes as the package itself would, through the callback it was last given. A registration with
// the logInitialize hook must have come first, because the pointer is called without a check.
void packageWrites(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PackageLines::given.load()(format, VREK_LOG_LEVEL_ERROR, 0, args);
  va_end(args);
}

class PackageLogTest : public GraphTest {
 protected:
  PackageLogTest() {
    script.emplace();
    // The hook logs while the registration is still under way, which is the moment the first test
    // of this fixture is about.
    script->interface.logInitialize = [](VrekLog_Callback_t callback, VrekLog_Level_t) {
      PackageLines::given = callback;
      packageWrites("the package starts its log\n");
      return note("start");
    };
    EXPECT_EQ(api_.logCreate(PackageLines::callback<1>, VREK_LOG_LEVEL_ERROR, &first_), VREK_SUCCESS);
    EXPECT_EQ(api_.logCreate(PackageLines::callback<2>, VREK_LOG_LEVEL_ERROR, &second_), VREK_SUCCESS);
    // The base fixture's backend goes, and backend_ is made again with the first log. The lines of
    // log 1 then belong to backend_ and those of log 2 to other_.
    api_.backendFree(backend_);
    backend_ = createBackend(first_);
    other_ = createBackend(second_);
    PackageLines::take();
  }
  ~PackageLogTest() override {
    // Cleared first: it may refer to locals of the test body, which are gone by now, and the frees
    // below can still write lines. The logs are freed last, after the backends that use them, and
    // backend_ is set to null to show that it is gone.
    PackageLines::onLine = nullptr;
    EXPECT_EQ(api_.backendFree(other_), VREK_SUCCESS);
    if (context_) free();
    EXPECT_EQ(api_.backendFree(backend_), VREK_SUCCESS);
    backend_ = nullptr;
    EXPECT_EQ(api_.logFree(first_), VREK_SUCCESS) << "the registration kept no use of the log";
    EXPECT_EQ(api_.logFree(second_), VREK_SUCCESS);
  }

  Status registerPackage() {
    return testing::watched("a registration whose package logs",
                            [&] { return api_.backendRegisterOpPackage(backend_, kExample, kProvider, nullptr); });
  }

  Vrek_LogHandle_t first_ = nullptr;
  Vrek_LogHandle_t second_ = nullptr;
  Vrek_BackendHandle_t other_ = nullptr;
};

TEST_F(PackageLogTest, ALineAtTheRegistrationMayCallTheLibraryOrThrow) {
  // The two things a client's callback may do: throw, or call back into the library on the other
  // backend. The registration must succeed with each.
  const std::function<void(const std::string&)> kActions[] = {
      [](const std::string&) { throw std::runtime_error("the client's callback throws"); },
      [this](const std::string&) {
        uint32_t count = 0;
        const VrekBackend_Operation_t* operations = nullptr;
        EXPECT_EQ(api_.backendGetSupportedOperations(other_, &count, &operations), VREK_SUCCESS);
      },
  };
  for (const auto& action : kActions) {
    PackageLines::onLine = [&](int, const std::string& text) {
      if (text.find("the package starts") != std::string::npos) action(text);
    };
    EXPECT_EQ(registerPackage(), VREK_SUCCESS);
    // The package must get a callback of the library's own, since only that can stand between the
    // package and a client's callback that throws.
    EXPECT_NE(PackageLines::given.load(), PackageLines::callback<1>)
        << "the package was handed the client's own callback";
    // A log switch inside the callback's call starts the package's log again, and that line is the call's.
    EXPECT_THAT(PackageLines::take(), ::testing::StartsWith("1:the package starts its log\n"));
    ASSERT_EQ(bundle_->router->unloadOpPackages(*bundle_->opValidators), 0);
    // A new script has no logInitialize, so the hook is set again for the next round, after the
    // package has been unloaded.
    script.emplace();
    script->interface.logInitialize = [](VrekLog_Callback_t callback, VrekLog_Level_t) {
      PackageLines::given = callback;
      packageWrites("the package starts its log\n");
      return note("start");
    };
  }
}

// A kernel's line belongs to the execution's call, after an op has called on another backend too; the client's
// callback throwing on it fails nothing, and a free of the log waits for the kernel's line to leave its callback.
TEST_F(PackageLogTest, AKernelsLinesReachItsExecutionsLog) {
  ASSERT_EQ(registerPackage(), VREK_SUCCESS);
  std::atomic<bool> inCallback = false;
  std::atomic<bool> freed = false;
  // The call on the other backend comes before the package's line on purpose: were the thread left
  // with that backend's log afterwards, the line would arrive marked 2 instead of 1.
  const testing::Probe probe([&](const testing::Probe::Call&) {
    uint32_t count = 0;
    const VrekBackend_Operation_t* operations = nullptr;
    EXPECT_EQ(api_.backendGetSupportedOperations(other_, &count, &operations), VREK_SUCCESS);
    packageWrites("the kernel runs\n");
  });
  testing::GraphWriter writer = incrementingGraph();
  probe.add_to(writer);
  loadGraph(writer);
  PackageLines::take();

  // The exception is thrown inside the kernel's call, and the execution must still succeed and its
  // line arrive. PackageLines stores a line before it calls onLine, so the throw does not lose it.
  PackageLines::onLine = [](int, const std::string& text) {
    if (text.find("the kernel runs") != std::string::npos) throw std::runtime_error("the client's callback throws");
  };
  EXPECT_EQ(testing::watched("an execution", [&] { return execute(); }), VREK_SUCCESS);
  const std::string lines = PackageLines::take();
  EXPECT_THAT(lines, ::testing::HasSubstr("1:the kernel runs\n"));
  EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr("2:the kernel runs")));

  // The log goes while the kernel's line is in its callback.
  PackageLines::onLine = [&](int, const std::string& text) {
    if (text.find("the kernel runs") == std::string::npos) return;
    inCallback = true;
    // Holds the line in its callback long enough for a free that does not wait to return, which
    // would set `freed` before the check that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(freed) << "the free returned while the kernel's line was in its callback";
    inCallback = false;
  };
  Vrek_LogHandle_t third = nullptr;
  ASSERT_EQ(api_.logCreate(PackageLines::callback<3>, VREK_LOG_LEVEL_ERROR, &third), VREK_SUCCESS);
  std::jthread executing([&] {
    // Gives this thread the third log as an API call would have it, so the package's line goes
    // there without any execution.
    const BoundLog bound(bundle_->logger.handles.getLog(toId(third)));
    packageWrites("the kernel runs\n");
  });
  while (!inCallback) std::this_thread::yield();
  // Starts once the other thread is inside the callback, so the two overlap. It may return only
  // when the line has left.
  EXPECT_EQ(testing::watched("a free of the log", [&] { return api_.logFree(third); }), VREK_SUCCESS);
  freed = true;
  executing.join();
}

// Several threads draw calls at random: executions through the API on two backends and through the graph runtime's
// own functions, calls whose handles name nothing, level changes, logs and backends made and freed, the runtime's
// callback set and cleared, and the host's log-level command; the ops of the executions call the library and write
// lines of the package, and the logs' callbacks call the library back on some lines. Threads end inside calls and
// their callbacks, from a thread-local destructor that calls the library, and lines wait while their log's level is
// lowered or their log is freed. Many calls write a line with a number of their own, which the test
// notes before the call, with where it must arrive: each arrives once, at the log of its call, in its thread's order,
// and the line of a callback's own call inside that callback. No line arrives under a short lock, or at a callback
// whose setter or free has returned; every call returns; and the host's level is the one that it set last.
class RoadLines {
 public:
  // Also the number of short-lived logs: 1 and 2 are the lasting ones of the fixture, and thread 0
  // to 3 has log 3 to 6 for itself. 0 stands for the runtime's callback or for no log in
  // particular.
  static constexpr int kThreads = 4;

  struct Expected {
    int log;                 // 0 where the log that is installed, whichever it is, is right
    std::thread::id thread;  // where the line must arrive inside a callback on this thread
    int order = 0;           // its place among its thread's top-level lines, from 1
  };
  struct Arrival {
    int log;
    std::thread::id thread;
    bool inCallback;
    uint64_t sequence;
  };

  // Notes what is expected before the line is written, so even an immediate arrival can be
  // matched. The number serves as a handle as well: logFree on a handle that names nothing writes
  // that number into its error line, from which check() reads it back.
  static uint32_t expect(Expected expected) {
    const std::lock_guard lock(mutex_);
    const uint32_t number = next_++;
    expected_[number] = expected;
    return number;
  }

  template <int kLog>
  static void apiLine(const char* format, VrekLog_Level_t, uint64_t, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    // Log 3 belongs to thread 0, hence the offset. The flag is raised before the log is created
    // and lowered once its free has returned, so a line that finds it down has come too late.
    if (!transientLive[kLog - 3]) ++afterItsSetter;
    onLine(kLog, text);
  }

  // What each log's callback does with a line: it checks it, and on some lines makes a call of its own.
  static void onLine(int log, const char* text) {
    check(log, text);
    if (expectedLog != 0 && expectedLog != log) ++wrongLog;
    // Only every fifth line seen outside a callback leads to a call. Without the depth, the lines
    // of that call would make calls of their own and need not come to an end.
    if (callbackDepth != 0 || ++linesSeen % 5 != 0) return;
    ++callbackDepth;
    if (log <= 2 && linesSeen % 2 == 0) {
      // The call goes to the other of the two lasting backends, so its lines belong to the other
      // log: from log 1 that is 3 - 1 = 2 and backends[1], from log 2 it is 1 and backends[0]. The
      // outer expectation is put back afterwards.
      const int outer = std::exchange(expectedLog, 3 - log);
      uint32_t count = 0;
      const VrekBackend_Operation_t* operations = nullptr;
      api->backendGetSupportedOperations(backends[2 - log], &count, &operations);
      expectedLog = outer;
    } else {
      // This call names no backend, so its line belongs to the log of the call around it. Noting
      // the thread demands that the line arrives on it while the callback is still running.
      const uint32_t number = expect({expectedLog, std::this_thread::get_id()});
      api->logFree(reinterpret_cast<Vrek_LogHandle_t>(uintptr_t{number}));
    }
    --callbackDepth;
  }

  static void runtimeLine(int32_t, const char* format, va_list args) {
    if (!runtimeSet) ++afterItsSetter;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    check(0, text);
  }

  static size_t noted() {
    const std::lock_guard lock(mutex_);
    return expected_.size();
  }

  // Each noted line once where it belongs, and the top-level lines of each thread in their order. `debugOutput` is
  // where the lines of the default channel went.
  static ::testing::AssertionResult allArrived(const std::string& debugOutput) {
    // Counts the numbered lines in the debug output, which have no Arrival. Moving on by one
    // character from each mark finds the next one.
    std::map<uint32_t, int> elsewhere;
    for (size_t at = debugOutput.find(kMark); at != std::string::npos; at = debugOutput.find(kMark, at + 1)) {
      ++elsewhere[static_cast<uint32_t>(std::strtoul(debugOutput.c_str() + at + std::strlen(kMark), nullptr, 10))];
    }
    const std::lock_guard lock(mutex_);
    std::map<std::thread::id, std::pair<int, uint64_t>> lastOfThread;  // order and sequence
    for (const auto& [number, expected] : expected_) {
      const std::vector<Arrival>& copies = arrived_[number];
      const size_t count = copies.size() + elsewhere[number];
      // Arrivals at callbacks and in the debug output are added up, so a lost line counts 0 and
      // one delivered on both ways counts 2.
      if (count != 1) return ::testing::AssertionFailure() << "line " << number << " arrived " << count << " times";
      if (copies.empty()) {
        // A line seen only in the debug output is right only if no particular log was expected.
        if (expected.log != 0) return ::testing::AssertionFailure() << "line " << number << " reached no log";
        continue;
      }
      const Arrival& arrival = copies.front();
      if (expected.log != 0 && arrival.log != expected.log) {
        return ::testing::AssertionFailure()
               << "line " << number << " reached log " << arrival.log << ", not " << expected.log;
      }
      if (expected.thread != std::thread::id() && (!arrival.inCallback || arrival.thread != expected.thread)) {
        return ::testing::AssertionFailure() << "line " << number << " of a callback's call arrived outside it";
      }
      if (expected.order != 0) {
        // Numbers are handed out in rising order, so walking the map meets a thread's top-level
        // lines in the order they were written. Each must have arrived with a higher sequence than
        // the one before; an order of 0 means that none has been seen yet.
        auto& [order, sequence] = lastOfThread[arrival.thread];
        if (order != 0 && arrival.sequence < sequence) {
          return ::testing::AssertionFailure() << "line " << number << " arrived out of its thread's order";
        }
        order = expected.order;
        sequence = arrival.sequence;
      }
    }
    return ::testing::AssertionSuccess();
  }

  static inline const VrekInterface_Functions_t* api = nullptr;
  static inline Vrek_BackendHandle_t backends[2] = {};
  static inline std::atomic<bool> transientLive[kThreads] = {};
  static inline std::atomic<bool> runtimeSet = false;
  static inline std::atomic<int> underALock = 0;
  static inline std::atomic<int> wrongLog = 0;
  static inline std::atomic<int> afterItsSetter = 0;
  static inline std::atomic<uint64_t> linesSeen = 0;
  // Per thread, since the threads are in different calls at the same time.
  static thread_local inline int expectedLog = 0;  // of the API call that the test's thread is in
  static thread_local inline int callbackDepth = 0;

 private:
  static constexpr char kMark[] = "non-existent log handle ";

  static void check(int log, const char* text) {
    // The depth is that of the lock-order bookkeeping: above 0, the line was delivered while a
    // short lock was held.
    if (kivra::lock_order::short_locks.depth != 0) ++underALock;
    const char* const mark = std::strstr(text, kMark);
    if (mark == nullptr) return;
    const auto number = static_cast<uint32_t>(std::strtoul(mark + std::strlen(kMark), nullptr, 10));
    // Also covers the sequence, so the numbers follow the order in which the arrivals are
    // recorded.
    const std::lock_guard lock(mutex_);
    arrived_[number].push_back({log, std::this_thread::get_id(), callbackDepth != 0, sequence_++});
  }

  static inline std::mutex mutex_;
  static inline uint32_t next_ = 0x10000;
  static inline uint64_t sequence_ = 0;
  static inline std::map<uint32_t, Expected> expected_;
  static inline std::map<uint32_t, std::vector<Arrival>> arrived_;
};

// Uses the same wording as the library's own error, so that check() finds the number in a
// package's line too.
void packageWritesNumber(uint32_t number) {
  packageWrites(" <E> Unable to delete non-existent log handle %u\n", number);
}

// Sends the host's log-level command, and pings, whose lines the level lets through or not.
void hostSetsLevel(VrekLog_Level_t level) {
  EXPECT_EQ(testing::host::run(testing::host::Request(FLAT_DATA_TYPE_LOG_LEVEL).cells(level, 0)), 0u);
  EXPECT_EQ(testing::host::run(testing::host::Request(FLAT_DATA_TYPE_PING)), 0u);
}

TEST_F(PackageLogTest, RandomCallsKeepEveryLineOnItsRoad) {
  constexpr int kCallsEach = 200;
  RoadLines::api = &api_;
  ASSERT_EQ(api_.logSetLogLevel(first_, VREK_LOG_LEVEL_VERBOSE), VREK_SUCCESS);
  ASSERT_EQ(api_.logSetLogLevel(second_, VREK_LOG_LEVEL_INFO), VREK_SUCCESS);
  ASSERT_EQ(registerPackage(), VREK_SUCCESS);

  // The ops call the library and write the package's lines, which belong to their execution's call, whose log the
  // probe's tag names.
  std::atomic<int> probeRuns = 0;
  // Every third run of the probe makes one line of the library and one of the package, both
  // expected at the log in the graph's tag: 1 for the graph of backend_, 2 for "network".
  const testing::Probe probe([&](const testing::Probe::Call& call) {
    if (probeRuns++ % 3 != 0) return;
    api_.logFree(reinterpret_cast<Vrek_LogHandle_t>(uintptr_t{RoadLines::expect({call.tag, {}})}));
    packageWritesNumber(RoadLines::expect({call.tag, {}}));
  });
  const auto probedGraph = [&](int tag) {
    testing::GraphWriter writer = incrementingGraph();
    probe.add_to(writer, tag);
    return writer;
  };
  loadGraph(probedGraph(1));
  ContextContents contents;
  contents.addGraph("network", probedGraph(2).serialize());
  // Has no probe, because it is run through the runtime's function and not in an API call, so
  // there would be no execution's log to expect lines at.
  contents.addGraph("plain", incrementingGraph().serialize());
  const Binary binary = makeContextBinary(contents);
  Vrek_ContextHandle_t otherContext = nullptr;
  ASSERT_EQ(api_.contextCreateFromBinary(other_, nullptr, listOf(Configs{}).data(), binary.data(), binary.size(),
                                         &otherContext, nullptr),
            VREK_SUCCESS);
  Vrek_GraphHandle_t graphs[2] = {graph_, nullptr}, plain = nullptr;
  ASSERT_EQ(api_.graphRetrieve(otherContext, "network", &graphs[1]), VREK_SUCCESS);
  ASSERT_EQ(api_.graphRetrieve(otherContext, "plain", &plain), VREK_SUCCESS);
  RoadLines::backends[0] = backend_;
  RoadLines::backends[1] = other_;
  const velkor_nn_env_t env = bundle_->graphEnvs.getDefaultRemoteHandle();
  VelkorNNGraph* const plainCore = Router::core(*bundle_->graphs.get(toId(plain)));
  // Kept so that the callback found here can be put back each time the test has replaced it.
  const velkor_nn_log_callback_t routers = velkor_nn_get_log_callback();
  testing::host::openSkel();
  std::mutex hostMutex;
  // Starts with the level in force, so the comparison at the end also holds if no thread happens
  // to draw the host's action.
  VrekLog_Level_t hostLevel = defaultLog()->level();  // which the host sets
  PackageLines::onLine = [](int log, const std::string& text) { RoadLines::onLine(log, text.c_str()); };
  log_.clear();

  const auto onLog = [](int log, auto call) {
    RoadLines::expectedLog = log;
    call();
    RoadLines::expectedLog = 0;
  };
  // `log` is an index, 0 or 1, while the logs are numbered 1 and 2. Each call has an output of its
  // own, since several threads execute at once; the input is shared.
  const auto executeOn = [&](int log) {
    ClientTensor out(2, VREK_TENSOR_TYPE_APP_READ, {2, 1, 4, 8});
    onLog(log + 1, [&] {
      EXPECT_EQ(api_.graphExecute(graphs[log], &in_.record, 1, &out.record, 1, nullptr, nullptr), VREK_SUCCESS);
    });
    EXPECT_TRUE(out.countsFrom(1));
  };
  constexpr VrekLog_Callback_t kTransient[] = {RoadLines::apiLine<3>, RoadLines::apiLine<4>, RoadLines::apiLine<5>,
                                               RoadLines::apiLine<6>};
  const std::function<void(std::mt19937&, int, int&)> kActions[] = {
      [&](std::mt19937& random, int, int&) { executeOn(static_cast<int>(random() % 2)); },
      [&](std::mt19937&, int, int&) {
        // 2 * 1 * 4 * 8 makes 64 bytes, all 1 before and all 2 after the run.
        Binary input(64, 1), output(64);
        velkor_nn_tensordef in{
            .dims = {2, 1, 4, 8}, .rank = 4, .data = input.data(), .data_len = 64, .data_valid_len = 64};
        velkor_nn_tensordef out{.rank = 4, .data = output.data(), .data_len = 64};
        EXPECT_EQ(velkor_nn_execute(env, plainCore, &in, 1, &out, 1), 0);
        EXPECT_EQ(output, Binary(64, 2));
      },
      [&](std::mt19937&, int, int& order) {
        // A line outside any tracked call, so any log may get it. `order` is raised first, so a
        // thread's first line has 1 and 0 stays free for lines whose order is not checked.
        const uint32_t number = RoadLines::expect({0, {}, ++order});
        EXPECT_EQ(api_.logFree(reinterpret_cast<Vrek_LogHandle_t>(uintptr_t{number})), VREK_LOG_ERROR_INVALID_ARGUMENT);
      },
      [&](std::mt19937&, int, int&) {
        EXPECT_NE(api_.backendFree(reinterpret_cast<Vrek_BackendHandle_t>(0x778)), VREK_SUCCESS);
        EXPECT_NE(api_.graphExecute(reinterpret_cast<Vrek_GraphHandle_t>(0x779), &in_.record, 1, &out_.record, 1,
                                    nullptr, nullptr),
                  VREK_SUCCESS);
      },
      [&](std::mt19937& random, int, int&) {
        const int log = static_cast<int>(random() % 2);
        const auto level = static_cast<VrekLog_Level_t>(VREK_LOG_LEVEL_ERROR + random() % 5);
        onLog(log + 1, [&] { EXPECT_EQ(api_.logSetLogLevel(log == 0 ? first_ : second_, level), VREK_SUCCESS); });
      },
      [&](std::mt19937&, int thread, int&) {
        // Raised before the log exists and lowered after its free has returned: in between a line
        // may come at any moment, and afterwards none may.
        RoadLines::transientLive[thread] = true;
        Vrek_LogHandle_t log = nullptr;
        ASSERT_EQ(api_.logCreate(kTransient[thread], VREK_LOG_LEVEL_INFO, &log), VREK_SUCCESS);
        const Vrek_BackendHandle_t backend = createBackend(log);
        uint32_t count = 0;
        const VrekBackend_Operation_t* operations = nullptr;
        onLog(3 + thread, [&] { EXPECT_EQ(api_.backendGetSupportedOperations(backend, &count, &operations), 0); });
        EXPECT_EQ(api_.backendFree(backend), VREK_SUCCESS);
        EXPECT_EQ(api_.logFree(log), VREK_SUCCESS);
        RoadLines::transientLive[thread] = false;
      },
      // A thread that ends inside a call: its thread-local destructor executes, with the ops' and callbacks' calls
      // inside, or writes a line under a lock.
      [&](std::mt19937& random, int, int&) {
        const int log = static_cast<int>(random() % 2);
        const bool executes = random() % 2 == 0;
        std::jthread([&] {
          // Registered before the execution below but run when the thread ends, by a thread-local
          // destructor. The captured locals are still there, because the join waits for the thread
          // to end completely.
          testing::at_thread_end([&] {
            if (executes) return executeOn(log);
            const uint32_t number = RoadLines::expect({0, {}});
            EXPECT_EQ(api_.logFree(reinterpret_cast<Vrek_LogHandle_t>(uintptr_t{number})),
                      VREK_LOG_ERROR_INVALID_ARGUMENT);
          });
          executeOn(1 - log);
        }).join();
      },
      // Lines wait while their log's level is lowered, and keep the level they were written at; or while their log is
      // freed, and then its errors alone reach the debug output. Another thread makes the change meanwhile: a free on
      // the thread that holds the lock would not wait for the calls of the callback on other threads, which may wait
      // for what it holds, so that its return would not be the callback's end (platform/log_delivery.h).
      [&](std::mt19937& random, int thread, int&) {
        RoadLines::transientLive[thread] = true;
        Vrek_LogHandle_t log = nullptr;
        ASSERT_EQ(api_.logCreate(kTransient[thread], VREK_LOG_LEVEL_VERBOSE, &log), VREK_SUCCESS);
        const bool frees = random() % 2 == 0;
        // Makes the change on another thread and waits for it, so it is complete while this thread
        // still holds its lines back.
        const auto meanwhile = [](auto change) { std::jthread([&] { change(); }).join(); };
        {
          const BoundLog bound(bundle_->logger.handles.getLog(toId(log)));
          const kivra::lock_order::Deferring waiting;
          if (frees) {
            // No log is named, because the one it was written for is gone by the time the line is
            // delivered. The verbose line after it has no number, so its not arriving is not taken
            // for a loss.
            API_ERROR("A waiting error of non-existent log handle %u\n", RoadLines::expect({0, {}}));
            API_VERBOSE("A waiting line of a log that is freed\n");
            meanwhile([&] { EXPECT_EQ(api_.logFree(log), VREK_SUCCESS); });
            // Lowered while the lines still wait. If one of them went to the freed log's callback
            // at the end of the scope, it would be counted as late.
            RoadLines::transientLive[thread] = false;
          } else {
            // Written at the verbose level and delivered after the log was lowered to errors only.
            // It must still arrive at this thread's log, since the level at the time of writing
            // decides.
            API_VERBOSE("A waiting line of non-existent log handle %u\n", RoadLines::expect({3 + thread, {}}));
            vrekdsp_log(VELKOR_LOG_VERBOSE, "A waiting runtime line of non-existent log handle %u\n",
                        RoadLines::expect({0, {}}));
            meanwhile([&] { EXPECT_EQ(api_.logSetLogLevel(log, VREK_LOG_LEVEL_ERROR), VREK_SUCCESS); });
          }
        }
        if (frees) return;
        EXPECT_EQ(api_.logFree(log), VREK_SUCCESS);
        RoadLines::transientLive[thread] = false;
      },
      [&](std::mt19937& random, int, int&) {
        // Setting the level and remembering it are one step under this lock, so hostLevel is the
        // level of the command that really came last.
        const std::lock_guard lock(hostMutex);
        hostLevel = static_cast<VrekLog_Level_t>(VREK_LOG_LEVEL_WARN + random() % 4);
        hostSetsLevel(hostLevel);
      },
  };
  static_assert(std::size(RoadLines::transientLive) == RoadLines::kThreads);

  std::atomic<bool> done = false;
  // Switches the runtime's callback while the other threads log: even turns install the router's,
  // odd turns the test's and then none. runtimeSet is raised before the test's callback is
  // installed and lowered only after its removal has returned, so a line that finds it down came
  // too late.
  std::jthread setter([&] {
    for (int turn = 0; !done; ++turn) {
      if (turn % 2 == 0) {
        velkor_nn_set_log_callback(routers);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      RoadLines::runtimeSet = true;
      velkor_nn_set_log_callback(RoadLines::runtimeLine);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      velkor_nn_set_log_callback(nullptr);
      RoadLines::runtimeSet = false;
    }
    velkor_nn_set_log_callback(routers);
  });
  std::vector<std::jthread> threads;
  for (int thread = 0; thread < RoadLines::kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      // Seeded with 1 to 4, so each thread draws the same calls in every run; only how the threads
      // interleave differs.
      std::mt19937 random(thread + 1);
      int order = 0;
      for (int call = 0; call < kCallsEach; ++call) {
        const size_t action = random() % std::size(kActions);
        // The name gives the call, the thread and the action, so a call that hangs can be told
        // from the others.
        testing::watched(fmt::format("call {} of thread {}, action {}", call, thread, action), [&] {
          kActions[action](random, thread, order);
          return 0;
        });
      }
    });
  }
  // Destroying the jthreads joins them. Only then is the setter told to stop, so the callback
  // keeps changing for as long as calls are made.
  threads.clear();
  done = true;
  setter.join();

  EXPECT_TRUE(RoadLines::allArrived(log_.text()));
  // Without enough numbered lines the check before would pass with little to look at, so more than
  // 200 are asked for.
  EXPECT_GT(RoadLines::noted(), size_t{kCallsEach}) << "the calls noted fewer lines than the test means them to";
  EXPECT_EQ(RoadLines::underALock, 0);
  EXPECT_EQ(RoadLines::wrongLog, 0);
  EXPECT_EQ(RoadLines::afterItsSetter, 0);
  EXPECT_EQ(defaultLog()->level(), hostLevel) << "a client's log undid the host's level";
  EXPECT_EQ(api_.contextFree(otherContext, nullptr), VREK_SUCCESS);
}

}  // namespace
}  // namespace vrek::daxel
