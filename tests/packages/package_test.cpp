/*
 * Loads op packages, which are shared libraries, from a path and from a memory image, then checks
 * which names register, what graphs compute with the new ops, what a refused load leaves behind
 * and when a library is closed. The package list and the op registries belong to the process, so
 * the fixture unloads and clears after each test. A typical test loads a package, builds and runs
 * a graph with its ops, reads the captured log, unloads, and then probes the registry and the
 * dynamic loader for leftovers. A package has to be loaded before a graph of its ops is prepared,
 * and the log cleared before a message is expected afresh.
 */
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <oketa/oketa.h>
#include <oketa/op_names.h>
#include <oketa/op_package.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velkor/velkor_nn.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <thread>
#include <tuple>

#include "ops_framework/op_registry.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"
#include "tests/packages/libraries/context_report.h"

namespace vrek::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;

const TensorSpec kFloats{"ff", {1, 1, 1, 3}};
constexpr size_t kPage = 4096;
// The values carry mixed signs so that the ops tell themselves apart: negating gives -1, 2, -3,
// squaring 1, 4, 9, doubling 2, -4, 6 and tripling 3, -6, 9. The constant must stay below kFloats,
// which its initializer reads, since constants of one source file are initialized from top to
// bottom.
const HostTensor kValues = HostTensor::from_values(kFloats, {1, -2, 3});
// Options for ops that a package registers as kernels. Ops that are classes, such as Negate@ff*2,
// run with default options instead. The slice count says over how many slices the op is split.
constexpr OpOptions plugin(uint32_t slices = 1) {
  return {.list = RunList::kVector, .slices = slices, .variadic = true};
}

// PACKAGE_FOLDER has to be a string literal, because it is joined to the slash at compile time
// before the package's name is appended.
std::string path_of(const std::string& package) { return PACKAGE_FOLDER "/" + package + ".so"; }

// Binary mode keeps the bytes as they lie in the file. A file that cannot be opened gives an empty
// vector rather than a failure.
std::vector<char> image_of(const std::string& package) {
  std::ifstream file(path_of(package), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

bool is_open(const std::string& package) {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, and never maps it.
  // A handle found this way counts as one more reference, so it is closed at once; otherwise the
  // probe itself would keep the library open and later probes would answer true.
  void* handle = dlopen(path_of(package).c_str(), RTLD_NOW | RTLD_NOLOAD);
  return handle && dlclose(handle) == 0;
}

bool is_registered(const char* op) {
  // Starts at 2, which is neither answer, so a query that leaves its output untouched does not
  // pass for a registered op.
  uint32_t registered = 2;
  EXPECT_EQ(velkor_nn_query_op(0, op, &registered), 0);
  return registered == 1;
}

class Packages : public ::testing::Test {
 protected:
  // loaded() returns copies of the names, so unloading does not disturb the loop. Clearing comes
  // afterwards for ops that were registered without their package entering the list, as a library
  // that the caller opened does. The members are destroyed after this body, so the log still
  // captures what the unloads write.
  ~Packages() override {
    for (const std::string& name : loaded()) velkor_nn_unload_op_pkg(0, name.c_str());
    velkor_nn_clear_pkg_ops_in_op_maps();
  }

  // Loads by path and leaves the package's own name in name_, which need not be the file's name.
  int32_t load(const std::string& package) {
    return velkor_nn_load_op_pkg(0, name_, sizeof name_, path_of(package).c_str());
  }

  // Asks for the number of records first, then has a vector of that size filled. The names are
  // copied into strings because the records go when the function returns. The order is that in
  // which the loads completed, which tests compare exactly.
  static std::vector<std::string> loaded() {
    uint32_t count = 0;
    velkor_nn_get_trace_oppkg_info_size(0, &count);
    std::vector<velkor_nn_oppkg_trace_t> records(count);
    velkor_nn_get_trace_oppkg_info(0, records.data(), count);
    std::vector<std::string> names;
    for (const velkor_nn_oppkg_trace_t& record : records) names.push_back(record.name);
    return names;
  }

  LogCapture log_;
  char name_[32] = {};
};

TEST_F(Packages, BothKindsLoadFromAFileAndFromABufferRunAndUnload) {
  const struct {
    std::string package, op;
    OpOptions options;
    std::vector<double> expected;
  } cases[] = {{"example", "example::square", plugin(2), {1, 4, 9}}, {"classes", "Negate@ff*2", {}, {-1, 2, -3}}};

  for (const auto& [package, op, options, expected] : cases) {
    // The same package is loaded twice in turn, so the second load also shows that the first
    // unload gave the name back: a name still taken is refused.
    for (const bool from_buffer : {false, true}) {
      SCOPED_TRACE(package + (from_buffer ? " from a buffer" : " from a file"));
      const std::vector<char> image = image_of(package);
      void* handle = nullptr;
      ASSERT_EQ(from_buffer ? velkor_nn_load_op_pkg_buf_handle_out(name_, 32, image.data(), image.size(), &handle)
                            : velkor_nn_load_op_pkg_handle_out(name_, 32, path_of(package).c_str(), &handle),
                0);
      EXPECT_EQ(name_, package);
      EXPECT_NE(handle, nullptr);

      const OpRun run = run_op(op, {kFloats}, {kValues}, options);
      ASSERT_EQ(run.status, 0) << log_.text();
      EXPECT_EQ(run.output().values(), expected);

      EXPECT_EQ(velkor_nn_unload_op_pkg(0, name_), 0);
      // The test never closes the handle that it was handed, so the library counts as gone here
      // only if that handle holds no reference of its own.
      EXPECT_FALSE(is_open(package));
      EXPECT_NE(run_op(op, {kFloats}, {kValues}, options).status, 0);
    }
  }
}

TEST_F(Packages, BothKindsLoadInSegmentsWithInputsFromEarlierOnes) {
  ASSERT_EQ(load("example"), 0);
  ASSERT_EQ(load("classes"), 0);
  GraphWriter graph;
  TensorId last = graph.preset(kValues);
  // Each op takes the output of the one before, so wherever the graph is cut into segments, an op
  // needs a result from an earlier one. Seven negations turn 1, -2, 3 into -1, 2, -3, the square
  // at index 7 gives 1, 4, 9, and the seven negations left give -1, -4, -9.
  for (int i = 0; i < 15; ++i) {
    last = i == 7 ? graph.op("example::square", kFloats, {last}, plugin()) : graph.op("Negate@ff*2", kFloats, {last});
  }
  const Inspector inspector(graph, {.options = {{"concurrent_deserialize_enable", "4"}}}, {.segments = 8});
  EXPECT_THAT(inspector.execute()[last].values(), ElementsAre(-1, -4, -9)) << log_.text();
}

TEST_F(Packages, AnOutsideLoaderRegistersAndClearsThroughTheFunctionsThatItIsHanded) {
  std::string (*combine_name)(const char*, const char*) = nullptr;
  void (*default_name)(std::string&) = nullptr;
  void (*add_name)(const char*, size_t) = nullptr;
  void (*register_ops)(const char*, size_t) = nullptr;
  void (*clear_ops)() = nullptr;
  void (*clear_declarations)() = nullptr;
  Brak_load_op_package_functions(&combine_name, &default_name, &clear_ops, &add_name, &register_ops,
                                 &clear_declarations);

  // Plays the part of another loader: opening the library runs its constructors, its entry is then
  // called by hand, and only then are the declarations registered under the package's name.
  void* handle = dlopen(path_of("classes").c_str(), RTLD_NOW);
  op_pkg_info info{};
  reinterpret_cast<decltype(&op_pkg_init)>(dlsym(handle, "op_pkg_init"))(info);
  // The name is given by pointer and length and need not end in a null: seven characters of this
  // text are "classes", and the rest must be ignored.
  register_ops("classes and more", 7);
  EXPECT_EQ(run_op("Negate@ff*2", {kFloats}, {kValues}).status, 0);
  // The ops are cleared before the library is closed, because their code lies in it and the
  // registry would otherwise point into unmapped memory.
  clear_ops();
  EXPECT_FALSE(kivra::find_op_deserializer("Negate@ff*2"));
  dlclose(handle);
}

TEST_F(Packages, AGraphKeepsItsPackageOpenThroughUnloadsAndReloads) {
  ASSERT_EQ(load("classes"), 0);
  GraphWriter graph;
  const TensorId negated = graph.op("Negate@ff*2", kFloats, {graph.preset(kValues)});
  // The optional lets the test destroy the prepared graph at a point of its choosing, while the
  // log capture is still there to be read.
  std::optional<Inspector> inspector(graph);

  // This unload does not close the library, since the prepared graph still uses its op. The reload
  // and second unload then must neither tear it down under the graph nor leave a reference behind.
  velkor_nn_unload_op_pkg(0, "classes");
  ASSERT_EQ(load("classes"), 0);
  velkor_nn_unload_op_pkg(0, "classes");
  EXPECT_THAT(inspector->execute()[negated].values(), ElementsAre(-1, 2, -3));
  EXPECT_FALSE(log_.contains("torn down"));

  // Cleared so that the text holds only what the graph's end writes. The op must be destroyed
  // before the teardown, since its destructor is code of the library, and the teardown must appear
  // once although the package was unloaded twice.
  log_.clear();
  inspector.reset();
  EXPECT_THAT(log_.text(), ContainsRegex("op destroyed.*torn down"));
  EXPECT_THAT(log_.text(), Not(ContainsRegex("torn down.*torn down")));
  EXPECT_FALSE(is_open("classes"));
}

TEST_F(Packages, UnloadingOneTakesOnlyItsOwnOpsAndClearingTakesAllButTheBuiltInKernel) {
  ASSERT_EQ(load("example"), 0);
  ASSERT_EQ(load("classes"), 0);
  const auto registered = [] {
    std::vector<bool> answers;
    // The answers come in this order in each check below. No step registers example::cube, so its
    // steady false shows that the query does not simply say yes, while q::sync_zero is built in
    // and has to stay true throughout.
    for (const char* op : {"example::square", "classes::Negate", "q::sync_zero", "example::cube"}) {
      answers.push_back(is_registered(op));
    }
    return answers;
  };
  EXPECT_THAT(registered(), ElementsAre(true, true, true, false));

  EXPECT_EQ(velkor_nn_unload_op_pkg(0, "example"), 0);
  EXPECT_THAT(loaded(), ElementsAre("classes"));
  EXPECT_THAT(registered(), ElementsAre(false, true, true, false));
  EXPECT_NE(run_op("example::square", {kFloats}, {kValues}, plugin()).status, 0);
  EXPECT_THAT(run_op("Negate@ff*2", {kFloats}, {kValues}).output().values(), ElementsAre(-1, 2, -3)) << log_.text();

  ASSERT_EQ(load("example"), 0);
  EXPECT_THAT(run_op("example::square", {kFloats}, {kValues}, plugin()).output().values(), ElementsAre(1, 4, 9));
  EXPECT_EQ(velkor_nn_clear_pkg_ops_in_op_maps(), 0);
  EXPECT_THAT(registered(), ElementsAre(false, false, true, false));
  EXPECT_FALSE(kivra::find_op_deserializer("Negate@ff*2"));
  EXPECT_TRUE(kivra::find_op_deserializer("q::sync_zero"));
}

// Whichever is loaded first, a graph of the example's op runs the example's kernel.
TEST_F(Packages, NothingStaysOfALibraryThatIsRefused) {
  // Pairs of a package and the message that its refusal logs. These are refused whether or not the
  // example package is loaded, so the list is run in both states.
  const std::pair<std::string, std::string> anytime[] = {
      {"missing", "Unable to load op pkg"},
      {"no_entry", "Unable to find the op package initialization function op_pkg_init"},
      {"nameless", "Package name null or empty"},
      {"thief", "Invalid op package thief: op example::square is not named for it"},
      {"impostor", "Invalid op package impostor: it registers op example::square as package example"},
      {"hollow", "kernel square has neither 'function' nor 'function_with_precomputed_data'"},
  };
  // This package calls itself example too, so it is refused only while the real one holds the
  // name.
  const std::pair<std::string, std::string> once_example_is_loaded[] = {
      {"namesake", "package example is loaded already"},
  };
  // Checks a refusal from every side: the load's result, its logged reason, the library closed
  // again, and no op left from the packages that register some before the load fails.
  const auto refuse = [&](std::span<const std::pair<std::string, std::string>> cases) {
    for (const auto& [package, message] : cases) {
      SCOPED_TRACE(package);
      log_.clear();
      EXPECT_EQ(load(package), -1);
      EXPECT_TRUE(log_.contains(message)) << log_.text();
      EXPECT_FALSE(is_open(package));
      EXPECT_FALSE(kivra::find_op_deserializer("stray::kernel"));
      EXPECT_FALSE(kivra::find_op_deserializer("hollow::square"));
    }
  };

  refuse(anytime);
  EXPECT_FALSE(kivra::find_op_deserializer("example::square"));
  EXPECT_FALSE(is_registered("example::square"));
  ASSERT_EQ(load("example"), 0);
  refuse(anytime);
  refuse(once_example_is_loaded);
  // A second load of a loaded package fails as well, and must leave the first in the list with its
  // kernel still working.
  EXPECT_EQ(load("example"), -1);
  EXPECT_THAT(loaded(), ElementsAre("example"));
  EXPECT_THAT(run_op("example::square", {kFloats}, {kValues}, plugin()).output().values(), ElementsAre(1, 4, 9));
}

// The loader maps each segment from the image as it stands, and a page of one past the end would fault inside it.
TEST_F(Packages, AnImageCutShortIsRefusedBeforeTheLoaderMapsIt) {
  std::vector<char> image = image_of("classes");
  // One page is kept of an image longer than three, so the ELF header at its start is still
  // readable while segments that it describes end past the cut.
  ASSERT_GT(image.size(), 3 * kPage) << "segments lie wholly past the first page";
  image.resize(kPage);
  // The process id keeps test processes that run side by side from writing each other's file. The
  // stream on the next line is a temporary that closes at the end of its statement, so the file is
  // complete before it is loaded.
  const std::string path = ::testing::TempDir() + "cut_" + std::to_string(getpid()) + ".so";
  std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  // The buffer and the path are separate ways in, and both must make the check. The lambdas
  // capture by reference and are called while the image and the path still exist.
  const std::function<int32_t()> loads[] = {
      [&] { return velkor_nn_load_op_pkg_buf(0, name_, sizeof name_, image.data(), image.size()); },
      [&] { return velkor_nn_load_op_pkg(0, name_, sizeof name_, path.c_str()); },
  };
  for (const auto& load_cut_image : loads) {
    log_.clear();
    EXPECT_EQ(load_cut_image(), -1);
    EXPECT_TRUE(log_.contains("a segment runs past its end")) << log_.text();
    EXPECT_THAT(loaded(), ElementsAre());
  }
  std::remove(path.c_str());
  EXPECT_EQ(load("classes"), 0);
}

TEST_F(Packages, APackagesOwnCodeMayLoadAndUnloadOthers) {
  {
    // A lock held while a package's own code runs would make the nested call wait for itself, so
    // the load runs under a watch. The block ends the watch with the load.
    const Watched watching("loading a package whose constructor lists packages and whose init loads another");
    ASSERT_EQ(load("nesting"), 0) << log_.text();
  }
  // The example package comes first because its load completes inside the init of the nesting one.
  // Unloading the nesting package takes both away again.
  EXPECT_THAT(loaded(), ElementsAre("example", "nesting"));
  EXPECT_THAT(run_op("Double@ff*2", {kFloats}, {kValues}).output().values(), ElementsAre(2, -4, 6)) << log_.text();
  EXPECT_THAT(run_op("example::square", {kFloats}, {kValues}, plugin()).output().values(), ElementsAre(1, 4, 9));
  {
    const Watched watching("unloading a package whose teardown unloads another");
    EXPECT_EQ(velkor_nn_unload_op_pkg(0, "nesting"), 0);
  }
  EXPECT_THAT(loaded(), ElementsAre());
  EXPECT_FALSE(is_open("nesting"));
  EXPECT_FALSE(is_open("example"));
}

// Each thread's package declares, registers and unloads its ops while the others do. The nesting package loads the
// example package too.
TEST_F(Packages, LoadOnManyThreadsAtOnce) {
  const struct {
    std::string package, op;
    std::vector<double> expected;
  } cases[] = {{"classes", "Negate@ff*2", {-1, 2, -3}}, {"nesting", "Double@ff*2", {2, -4, 6}}};
  std::vector<std::thread> threads;
  for (const auto& each : cases) {
    // The thread holds a reference to a case in the array, which outlives the joins below. A
    // failed ASSERT returns only from this lambda, ending its thread but not the test.
    threads.emplace_back([&each] {
      for (int round = 0; round < 10; ++round) {
        // Each thread needs a buffer of its own, since the threads would overwrite each other's
        // name in the fixture's and then unload the wrong package.
        char name[32];
        ASSERT_EQ(velkor_nn_load_op_pkg(0, name, sizeof name, path_of(each.package).c_str()), 0);
        EXPECT_EQ(run_op(each.op, {kFloats}, {kValues}).output().values(), each.expected);
        EXPECT_EQ(velkor_nn_unload_op_pkg(0, name), 0);
      }
    });
  }
  const Watched watching("threads that load and unload packages");
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(loaded(), ElementsAre());
}

TEST_F(Packages, ANameThatDoesNotFitFails) {
  // The name "q" takes two bytes with its terminating null, so a size of 2 just fits and a size of
  // 1 fails.
  EXPECT_EQ(velkor_nn_get_default_pkg_name(name_, 2), 0);
  EXPECT_STREQ(name_, "q");
  EXPECT_EQ(velkor_nn_get_default_pkg_name(name_, 1), -1);

  // A package whose name the caller cannot be told whole is refused before it takes its name or its ops.
  const std::vector<char> image = image_of("example");
  // The name "example" has seven characters and needs eight bytes with its null, so seven is the
  // largest size that is still too small.
  const std::function<int32_t()> loads[] = {
      [&] { return velkor_nn_load_op_pkg_buf(0, name_, 7, image.data(), image.size()); },
      [&] { return velkor_nn_load_op_pkg(0, name_, 7, path_of("example").c_str()); },
  };
  for (const auto& load_with_little_room : loads) {
    log_.clear();
    EXPECT_EQ(load_with_little_room(), -1);
    EXPECT_TRUE(log_.contains("Truncation occurred when copying package name to buffer")) << log_.text();
    EXPECT_THAT(loaded(), ElementsAre());
    EXPECT_FALSE(is_registered("example::square"));
    EXPECT_FALSE(is_open("example"));
  }
  ASSERT_EQ(load("example"), 0) << "nothing of the refused loads is in the way";
}

// The package list hands out every name whole, so that each of its names unloads its package.
TEST_F(Packages, ANameLongerThanThePackageListHoldsIsRefused) {
  const std::string listable(63, 'n');
  // Room for 255 characters and a null, so that the longest name tried below fits the caller's
  // buffer and is refused for the list's limit, not for truncation.
  char name[256];
  ASSERT_EQ(velkor_nn_load_op_pkg(0, name, sizeof name, path_of("name_63").c_str()), 0);
  EXPECT_EQ(name, listable);
  // The first length is one past the limit of 63, and the second is the longest that the caller's
  // buffer can hold.
  for (const size_t length : {64, 255}) {
    const std::string package = "name_" + std::to_string(length);
    const std::vector<char> image = image_of(package);
    const std::function<int32_t()> loads[] = {
        [&] { return velkor_nn_load_op_pkg_buf(0, name, sizeof name, image.data(), image.size()); },
        [&] { return velkor_nn_load_op_pkg(0, name, sizeof name, path_of(package).c_str()); },
    };
    for (const auto& load_long_name : loads) {
      SCOPED_TRACE(package);
      log_.clear();
      EXPECT_EQ(load_long_name(), -1);
      EXPECT_TRUE(log_.contains("is longer than the 63 characters that the package list holds")) << log_.text();
      EXPECT_THAT(loaded(), ElementsAre(listable));
      EXPECT_FALSE(is_open(package));
      EXPECT_FALSE(is_registered((std::string(length, 'n') + "::square").c_str()));
    }
  }
  EXPECT_TRUE(is_registered((listable + "::square").c_str()));
  EXPECT_EQ(velkor_nn_unload_op_pkg(0, loaded().at(0).c_str()), 0);
  EXPECT_THAT(loaded(), ElementsAre());
  EXPECT_FALSE(is_open("name_63"));
}

// The loader takes a package from the descriptor that the check read, and the library that it needs from its own
// folder is found all the same, by the name that the package gives it, whether or not the library has a name of its
// own.
TEST_F(Packages, FindTheLibrariesThatTheirSearchPathsNameBesideThem) {
  for (const auto& [package, value] : {std::pair{"beside", -7}, {"beside_bare", -5}}) {
    SCOPED_TRACE(package);
    ASSERT_EQ(load(package), 0) << log_.text();
    // The results are constants that do not depend on the input, and they differ between the two
    // packages, so neither the square of the input nor the other package's answer could pass.
    EXPECT_THAT(run_op(std::string(package) + "::square", {kFloats}, {kValues}, plugin()).output().values(),
                ElementsAre(value, value, value));
    EXPECT_EQ(velkor_nn_unload_op_pkg(0, package), 0);
    EXPECT_FALSE(is_open(package));
  }
}

// The check looks up the package's thread-local data as the loader will, in the library beside it that defines a
// symbol of that name, which is plain data there: the loader would divide by the alignment of thread-local data that
// the library does not have.
TEST_F(Packages, AreRefusedWhereALibraryBesideThemDefinesTheirThreadLocalDataAsPlainData) {
  for (const char* package : {"beside_tls_initial", "beside_tls_descriptor"}) {
    SCOPED_TRACE(package);
    log_.clear();
    EXPECT_EQ(load(package), -1);
    EXPECT_TRUE(log_.contains("a relocation of thread-local data finds a definition of another kind")) << log_.text();
    EXPECT_FALSE(is_open(package));
  }
}

// The loader opens whatever lies first where its search leads it, and would wait for a writer to a pipe there.
TEST_F(Packages, AreRefusedWithoutWaitingWhereTheirSearchPathsLeadToWhatIsNoRegularFile) {
  const std::string pipe = PACKAGE_FOLDER "/piped/libpiped.so";
  std::filesystem::create_directories(PACKAGE_FOLDER "/piped");
  // mkfifo fails if the path exists, and a run that stopped at a failed ASSERT would have left its
  // pipe behind.
  std::filesystem::remove(pipe);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::vector<char> image = image_of("piped");
  const std::function<int32_t()> loads[] = {
      [&] { return load("piped"); },
      [&] { return velkor_nn_load_op_pkg_buf(0, name_, sizeof name_, image.data(), image.size()); },
  };
  for (const auto& load_piped : loads) {
    log_.clear();
    EXPECT_EQ(watched("velkor_nn_load_op_pkg(piped)", load_piped), -1);
    EXPECT_TRUE(log_.contains("a library that it needs is found as what is no regular file")) << log_.text();
  }
  EXPECT_FALSE(is_open("piped"));
  std::filesystem::remove(pipe);
}

// A slot of init functions that a function of the package's own code fills, through a symbol that is hidden or one
// that others see, holds a function of the package's.
TEST_F(Packages, RunInitFunctionsThatTheirOwnFunctionsChoose) {
  const std::vector<char> image = image_of("chosen_init");
  const std::function<int32_t()> loads[] = {
      [&] { return load("chosen_init"); },
      [&] { return velkor_nn_load_op_pkg_buf(0, name_, sizeof name_, image.data(), image.size()); },
  };
  for (const auto& load_chosen : loads) {
    ASSERT_EQ(load_chosen(), 0) << log_.text();
    // The kernel answers 2 for every element, where squares of the input would be 1, 4, 9. The
    // loop's second load also needs the name that the unload below frees.
    EXPECT_THAT(run_op("chosen_init::square", {kFloats}, {kValues}, plugin()).output().values(), Each(2));
    EXPECT_EQ(velkor_nn_unload_op_pkg(0, "chosen_init"), 0);
  }
}

TEST_F(Packages, ALibraryThatTheCallerOpenedRegistersWithoutAnEntry) {
  EXPECT_EQ(velkor_nn_register_op_pkg(nullptr), -1);
  void* handle = dlopen(path_of("classes").c_str(), RTLD_NOW);
  ASSERT_EQ(velkor_nn_register_op_pkg(handle), 0);
  // Registering through a handle does not put the package in the list, so no unload by name can
  // undo it. The ops are therefore cleared explicitly, and before the library is closed.
  EXPECT_THAT(loaded(), ElementsAre());
  EXPECT_EQ(run_op("Negate@ff*2", {kFloats}, {kValues}).status, 0);
  velkor_nn_clear_pkg_ops_in_op_maps();
  dlclose(handle);
}

TEST_F(Packages, ClassesNeedTheirPackagesNameAndTheirSignaturesTypes) {
  ASSERT_EQ(load("classes"), 0);
  // One badly named definition does not fail the load: it is left out and logged, while the
  // package's other ops stay usable.
  EXPECT_FALSE(kivra::find_op_deserializer("Misnamed@ff*2"));
  EXPECT_TRUE(log_.contains("Invalid op definition classes::a::Negate for package classes"));
  EXPECT_NE(run_op("Negate@ff*2", {{"fi", {1, 1, 1, 3}}}, {kValues}).status, 0);
  EXPECT_TRUE(log_.contains("do not fit its signature"));
}

TEST_F(Packages, SlicesShareAZeroedSyncBlockThatIsNotAnInput) {
  ASSERT_EQ(load("kernels"), 0);
  GraphWriter graph;
  const TensorId sync = graph.op("q::sync_zero", {"fB", {1, 1, 1, 4}}, {}, plugin());
  const TensorId counts = graph.op("kernels::count_slices", {"fi", {1, 1, 1, 3}}, {graph.scalar(0), sync}, plugin(3));
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0) << log_.text();
  EXPECT_THAT(run[counts].values(), Each(31));
  // The first byte of the block ends at 3, the number of slices, and the other bytes keep the
  // zeros that q::sync_zero wrote.
  EXPECT_THAT(run[sync].codes(), ElementsAre(3, 0, 0, 0));
}

TEST_F(Packages, AKernelGetsItsLeastNumberOfOperandsOrTheLoadFails) {
  ASSERT_EQ(load("example"), 0);
  EXPECT_NE(run_op("example::square", {kFloats}, {}, plugin()).status, 0);
  EXPECT_TRUE(log_.contains("VariadicOp inputs/outputs mismatch"));
}

TEST_F(Packages, PrecomputationRunsOnceAndItsFailureFailsTheExecution) {
  ASSERT_EQ(load("kernels"), 0);
  // The scalar input carries the status that the precomputation is to return, so the same kernel
  // can be made to succeed or fail.
  const auto run_failing_with = [](int32_t result) {
    return run_op("kernels::precomputed", {{"fi", {1, 1, 1, 2}}}, {HostTensor::scalar(result)}, plugin(2));
  };
  EXPECT_THAT(run_failing_with(0).output().values(), ElementsAre(21, 21));
  EXPECT_NE(run_failing_with(7).status, 0);
  // The low byte of 256 is zero, so a status cut to eight bits on its way would look like success.
  EXPECT_NE(run_failing_with(256).status, 0);
}

TEST_F(Packages, AnExclusiveKernelRunsOnEveryThreadAndKeepsItsStatus) {
  ASSERT_EQ(load("kernels"), 0);
  // Four slots for each of the resources 0, 2, 4 and 8.
  const TensorSpec slots{"fi", {1, 1, 9, 4}};
  // A thread's slot is its resource times four plus its slice, so resource 0 starts at 0, resource
  // 2 at 8 and resource 4 at 16, and resource 8 needs the ninth row. The ops on the vector and
  // matrix lists give the graph those threads. Expected are one thread on resource 0, four on
  // resource 2, whose slots each hold 4, and one on resource 4.
  for (const int32_t result : {0, 7}) {
    GraphWriter graph;
    const TensorId on_vector_units = graph.op("q::sync_zero", {"fB", {1, 1, 1, 4}}, {}, plugin());
    graph.op("q::sync_zero", {"fB", {1, 1, 1, 4}}, {}, {.list = RunList::kMatrix, .variadic = true});
    const TensorId census = graph.op("kernels::census", slots, {graph.scalar(result), on_vector_units},
                                     {.variadic = true, .exclusive = true});
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, result) << log_.text();
    // A run that failed has no census to read; its status of 7 was the point.
    if (result != 0) continue;
    const std::vector<double> threads = run[census].values();
    EXPECT_EQ(threads[0], 1);
    EXPECT_THAT(std::span(threads).subspan(8, 4), ElementsAre(4, 4, 4, 4));
    EXPECT_EQ(threads[16], 1);
  }
}

// A kernel's code lies in its package, and an op registered outside the package's load would outlive it.
TEST_F(Packages, AKernelThatRegistersAnotherWhileItRunsIsRefused) {
  ASSERT_EQ(load("kernels"), 0);
  const TensorSpec one{"fi", {1, 1, 1, 1}};
  const OpRun run = run_op("kernels::register_later", {one}, {HostTensor::from_values(one, {0})}, plugin());
  ASSERT_EQ(run.status, 0) << log_.text();
  // The registration is refused inside the kernel, which reports that as its output and itself
  // succeeds, so the run's status is 0.
  EXPECT_THAT(run.output().values(), ElementsAre(OKETA_REFUSED));
  EXPECT_TRUE(log_.contains("kernel kernels::later is registered outside its package's load")) << log_.text();
  ASSERT_FALSE(is_registered("kernels::later"));

  EXPECT_EQ(velkor_nn_unload_op_pkg(0, "kernels"), 0);
  EXPECT_FALSE(is_open("kernels"));
  EXPECT_NE(run_op("kernels::later", {one}, {HostTensor::from_values(one, {0})}, plugin()).status, 0);
}

// Whatever status a kernel returns fails that execution alone; only an exception that reaches the engine leaves the
// graph unusable.
TEST_F(Packages, AKernelsStatusFailsOnlyItsOwnExecution) {
  ASSERT_EQ(load("kernels"), 0);
  const TensorSpec one{"fi", {1, 1, 1, 1}};
  GraphWriter graph;
  graph.op("kernels::answer", one, {graph.input(one)}, plugin());
  // One prepared graph serves the whole sequence. The zeros after 99 and after 7 show that a
  // failed execution leaves it usable, and the repeated values that the order of failures makes no
  // difference.
  const Inspector inspector(graph);
  for (const int32_t result : {0, 7, 99, 0, 99, 7, 0}) {
    EXPECT_EQ(inspector.execute({HostTensor::from_values(one, {double(result)})}).status, result) << log_.text();
  }
}

// The teardown runs as the library's last user lets it go: at the unload, or once the last graph of its ops goes.
TEST_F(Packages, ATeardownThatThrowsIsContained) {
  GraphWriter graph;
  // The graph is written before any package is loaded: it names its op by text, which is looked up
  // only when an Inspector is made from it.
  graph.op("Negate@ff*2", kFloats, {graph.preset(kValues)});
  for (const bool kept_by_a_graph : {false, true}) {
    SCOPED_TRACE(kept_by_a_graph ? "as the graph goes" : "at the unload");
    ASSERT_EQ(load("throwing_teardown"), 0);
    std::optional<Inspector> inspector;
    if (kept_by_a_graph) inspector.emplace(graph);
    log_.clear();
    // The library is throwing_teardown by file but calls itself classes, so it is unloaded by that
    // name and its file is what the last probe looks for.
    EXPECT_EQ(velkor_nn_unload_op_pkg(0, "classes"), 0);
    EXPECT_EQ(log_.contains("torn down"), !kept_by_a_graph);
    // In the first round the optional is empty and this does nothing, as the teardown ran at the
    // unload. In the second it lets the last user go, and the teardown runs here.
    inspector.reset();
    EXPECT_TRUE(log_.contains("torn down"));
    EXPECT_TRUE(log_.contains("The teardown of an op package threw: the teardown failed")) << log_.text();
    EXPECT_FALSE(is_open("throwing_teardown"));
  }
  EXPECT_EQ(load("classes"), 0) << "nothing of the package is in the way";
}

// Every text under which a graph finds an op or a query finds its name, with the name that each signature stands for.
std::set<std::string> lookup_names() {
  std::set<std::string> names;
  for (const std::string& name : kivra::registered_op_deserializers()) {
    names.insert(name);
    // A name such as owner::Scale@ff*2 adds owner::Scale as well. Without an @ the search returns
    // npos, so the whole name is taken again and the set drops the duplicate.
    names.insert(name.substr(0, name.find('@')));
  }
  for (const auto& [name, op] : kivra::get_registered_ops()) names.insert(name.c_str());
  return names;
}

std::vector<std::string> packages_named(const std::string& prefix) {
  std::vector<std::string> packages;
  for (const auto& file : std::filesystem::directory_iterator(PACKAGE_FOLDER)) {
    const std::string name = file.path().stem();
    if (name.starts_with(prefix) && file.path().extension() == ".so") packages.push_back(name);
  }
  // A directory is listed in no particular order, so sorting makes the rounds run alike each time.
  std::ranges::sort(packages);
  return packages;
}

// Each taker registers one op of one kind under the name in the file, and is a good package under a name of its own.
// Under any name of another package's op, the library's own or a package's that is loaded or was, it is refused whole,
// whichever kind of op it registers, and the owner's ops stay the owner's.
TEST_F(Packages, APackageThatRegistersAnOpUnderAnotherPackagesNameIsRefusedWhole) {
  const std::vector<std::string> takers = packages_named("taker_");
  ASSERT_FALSE(takers.empty());
  // The file is truncated, written and closed by the end of the first statement, so the package
  // finds the new name when it loads. Loading before that would use the name of the round before.
  const auto take = [&](const std::string& taker, const std::string& name) {
    std::ofstream(PACKAGE_FOLDER "/stolen_name") << name;
    return load(taker);
  };
  // Shows that each taker loads under a name of its own, so that the refusals below are due to the
  // name and not to some other flaw in the package.
  for (const std::string& taker : takers) {
    SCOPED_TRACE(taker);
    ASSERT_EQ(take(taker, "taker::Own@ff*2"), 0) << log_.text();
    EXPECT_EQ(velkor_nn_unload_op_pkg(0, "taker"), 0);
  }

  std::set<std::string> others;
  // Taken before the owners load, so that the difference below yields just the names that they
  // add. Of the built-in names only those with a package prefix are tried.
  const std::set<std::string> built_in = lookup_names();
  std::ranges::copy_if(built_in, std::inserter(others, others.end()),
                       [](const std::string& name) { return name.find("::") != name.npos; });
  ASSERT_THAT(others, ::testing::Contains("q::sync_zero"));
  const std::vector<std::string> owners = {"kernels", "owner"};
  for (const std::string& owner : owners) ASSERT_EQ(load(owner), 0) << log_.text();
  // set_difference needs both ranges sorted, which sets are. The inserter adds the owners' names
  // to the built-in ones already in the set.
  std::ranges::set_difference(lookup_names(), built_in, std::inserter(others, others.end()));
  ASSERT_THAT(others, ::testing::IsSupersetOf({"owner::Scale@ff*2", "owner::Scale", "owner::scale",
                                               "owner::scale_precomputed", "owner::Queried", "kernels::census"}));

  const auto owners_ops_run_their_own_code = [&] {
    EXPECT_THAT(run_op("owner::Scale@ff*2", {kFloats}, {kValues}).output().values(), ElementsAre(3, -6, 9));
    for (const char* kernel : {"owner::scale", "owner::scale_precomputed"}) {
      EXPECT_THAT(run_op(kernel, {kFloats}, {kValues}, plugin()).output().values(), ElementsAre(3, -6, 9)) << kernel;
    }
  };
  // The owners are unloaded at the end of the first round, so the second tries the same names with
  // no owner present. They must still be refused, and the owners must load again afterwards.
  for (const bool owners_loaded : {true, false}) {
    SCOPED_TRACE(owners_loaded ? "beside their owners" : "after their owners went");
    for (const std::string& taker : takers) {
      for (const std::string& name : others) {
        log_.clear();
        // A taker that gets in is unloaded at once, so that one failure does not make the rounds
        // after it fail too.
        if (take(taker, name) != -1) {
          ADD_FAILURE() << taker << " takes " << name;
          velkor_nn_unload_op_pkg(0, "taker");
        }
        EXPECT_TRUE(log_.contains("Invalid op package taker")) << taker << " takes " << name << "\n" << log_.text();
        EXPECT_FALSE(is_open(taker));
        // The list must be exactly the owners in their load order, or empty, so a refused taker
        // may neither join it nor push an owner out.
        EXPECT_EQ(loaded(), owners_loaded ? owners : std::vector<std::string>{});
        EXPECT_FALSE(is_registered("taker::Fill"));
      }
    }
    if (!owners_loaded) {
      for (const std::string& owner : owners) ASSERT_EQ(load(owner), 0) << "nothing of the takers is in the way";
    }
    owners_ops_run_their_own_code();
    for (const std::string& owner : owners) EXPECT_EQ(velkor_nn_unload_op_pkg(0, owner.c_str()), 0);
  }
}

// What a kernel's context answers, as the header promises it: the number of threads that share its work and the one
// that runs, counted within each resource, the graph's context, and the sync block wherever the kernel has a
// sync-block input, whether it has a function or precomputed data. A class's op has no sync block.
TEST_F(Packages, KernelsOfEveryKindAreGivenWhatTheirContextPromises) {
  ASSERT_EQ(load("context"), 0);
  ASSERT_EQ(load("owner"), 0);
  struct Kind {
    std::string op;
    bool sync_block, precomputed, exclusive, plugin;
  };
  std::vector<Kind> kinds = {{"owner::Report@fi", false, false, false, false}};
  for (const std::string& name : kivra::registered_op_deserializers()) {
    if (!name.starts_with("context::")) continue;
    // The cast holds because names with this prefix belong to kernels of the context package,
    // whose context pointer is their OketaKernel. The reference is used while the package is still
    // loaded.
    const auto& kernel = *static_cast<const OketaKernel*>(kivra::find_op_deserializer(name)->deserializer.context);
    kinds.push_back(
        {name, kernel.sync_block_input != 0, !kernel.function, kernel.resources == OKETA_RESOURCE_EXCLUSIVE, true});
  }
  std::set<std::tuple<bool, bool, bool>> combinations;
  for (const Kind& kind : kinds | std::views::filter(&Kind::plugin)) {
    combinations.emplace(kind.sync_block, kind.precomputed, kind.exclusive);
  }
  // Three yes-or-no properties make 2 * 2 * 2 = 8 kinds. The count guards against a loop that
  // passes because a kind is absent from the package.
  ASSERT_EQ(combinations.size(), 8) << "a kernel of each kind, with and without a sync block";

  const TensorSpec rows{"fi", {1, 1, REPORT_ROWS, REPORT_WORDS}};
  for (const Kind& kind : kinds) {
    // An exclusive kernel runs on every thread that the graph has, which an op on the vector units gives it.
    for (const uint32_t slices : kind.exclusive ? std::vector{1u} : std::vector{1u, 3u}) {
      SCOPED_TRACE(kind.op + " in " + std::to_string(slices) + " slices");
      GraphWriter graph;
      std::vector<TensorId> inputs;
      if (kind.plugin) inputs.push_back(graph.scalar(0));
      std::optional<TensorId> sync;
      // An exclusive kernel without a sync-block input still gets this op in its graph, for the
      // vector threads it brings, but the block is not passed to it. When it is passed, it comes
      // last.
      if (kind.sync_block || kind.exclusive) sync = graph.op("q::sync_zero", {"fB", {1, 1, 1, 4}}, {}, plugin());
      if (kind.sync_block) inputs.push_back(*sync);
      const OpOptions options = kind.exclusive
                                    ? OpOptions{.variadic = kind.plugin, .exclusive = true}
                                    : OpOptions{.list = RunList::kVector, .slices = slices, .variadic = kind.plugin};
      const TensorId report = graph.op(kind.op, rows, inputs, options);
      const Inspection run = inspect(graph);
      ASSERT_EQ(run.status, 0) << log_.text();
      const std::vector<double> words = run[report].values();
      // The report is laid out by resource, then slice, then word. Slice 2 of resource 1, for
      // example, begins at word (REPORT_SLICES + 2) * REPORT_WORDS.
      const auto word = [&](size_t resource, uint32_t slice, int which) {
        return words[(resource * REPORT_SLICES + slice) * REPORT_WORDS + which];
      };

      // Each resource's threads count their slices apart, and only an exclusive kernel runs on every thread.
      size_t threads = 0;
      std::set<size_t> resources_used;
      std::optional<double> graph_context;
      for (size_t resource = 0; resource < REPORT_ROWS / REPORT_SLICES; ++resource) {
        SCOPED_TRACE("resource " + std::to_string(resource));
        uint32_t count = 0;
        while (count < REPORT_SLICES && word(resource, count, REPORT_RAN) == 1) ++count;
        // The slices that ran must fill the first slots without a gap: the count stops at the
        // first slot that is not marked, and a mark found after it is an error.
        for (uint32_t slice = count; slice < REPORT_SLICES; ++slice) EXPECT_NE(word(resource, slice, REPORT_RAN), 1);
        if (count != 0) resources_used.insert(resource);
        for (uint32_t slice = 0; slice < count; ++slice) {
          SCOPED_TRACE("slice " + std::to_string(slice));
          ++threads;
          EXPECT_EQ(word(resource, slice, REPORT_SLICE_COUNT), count);
          EXPECT_EQ(word(resource, slice, REPORT_SLICE), slice);
          EXPECT_EQ(word(resource, slice, REPORT_SYNC_BLOCK), kind.sync_block);
          // A function is not given the sync-block input; a precomputation is given every input.
          EXPECT_EQ(word(resource, slice, REPORT_INPUTS), kind.plugin ? 1 + (kind.precomputed && kind.sync_block) : 0);
          // The value -1 stands for a kernel without a precomputation; otherwise the word is 1 or
          // 0 for a sync block seen there or not.
          EXPECT_EQ(word(resource, slice, REPORT_PRECOMPUTATION_SYNC), kind.precomputed ? kind.sync_block : -1);
          EXPECT_NE(word(resource, slice, REPORT_GRAPH), 0);
          // The first thread has nothing to compare with and is checked against itself; the
          // threads after it must report the same graph context.
          EXPECT_EQ(word(resource, slice, REPORT_GRAPH), graph_context.value_or(word(resource, slice, REPORT_GRAPH)));
          graph_context = word(resource, slice, REPORT_GRAPH);
        }
      }
      if (kind.exclusive) {
        EXPECT_THAT(resources_used, ::testing::IsSupersetOf({0, 1}));
      } else {
        EXPECT_EQ(resources_used.size(), 1);
        EXPECT_EQ(threads, slices);
      }
      // Every thread that ran the kernel counted itself in the one sync block, which its input holds.
      if (kind.sync_block) {
        // The block is shared across resources, so it is compared with the threads of all of them
        // together, not with the count of one.
        EXPECT_EQ(run[*sync].codes().at(0), threads);
      }
    }
  }
}

// The sync block is the last input's data, and a kernel that has one but no input fails to load, whatever its kind.
TEST_F(Packages, AKernelWithASyncBlockInputNeedsAnInput) {
  ASSERT_EQ(load("context"), 0);
  size_t kernels = 0;
  for (const std::string& name : kivra::registered_op_deserializers()) {
    if (!name.starts_with("context::")) continue;
    const auto& kernel = *static_cast<const OketaKernel*>(kivra::find_op_deserializer(name)->deserializer.context);
    if (!kernel.sync_block_input) continue;
    SCOPED_TRACE(name);
    ++kernels;
    log_.clear();
    const OpOptions options =
        kernel.resources == OKETA_RESOURCE_EXCLUSIVE ? OpOptions{.variadic = true, .exclusive = true} : plugin();
    EXPECT_NE(run_op(name, {{"fi", {1, 1, REPORT_ROWS, REPORT_WORDS}}}, {}, options).status, 0);
    EXPECT_TRUE(log_.contains("VariadicOp inputs/outputs mismatch")) << log_.text();
  }
  // Function or precomputation, exclusive or not, makes four kernels with a sync block. Without
  // this count the test would pass even if the loop skipped every name.
  EXPECT_EQ(kernels, 4) << "a kernel of each kind with a sync block";
}

// A loader of its own registers a package's declarations through the same check.
TEST_F(Packages, AnOutsideLoaderRegistersNoDeclarationsOfAPackageThatTakesAnothersName) {
  // The name has to be in the file before the library is opened and its entry called, as the taker
  // uses it for its op.
  std::ofstream(PACKAGE_FOLDER "/stolen_name") << "owner::Scale@ff*2";
  void (*register_ops)(const char*, size_t) = nullptr;
  std::string (*combine_name)(const char*, const char*) = nullptr;
  void (*default_name)(std::string&) = nullptr;
  void (*add_name)(const char*, size_t) = nullptr;
  void (*clear_ops)() = nullptr;
  void (*clear_declarations)() = nullptr;
  Brak_load_op_package_functions(&combine_name, &default_name, &clear_ops, &add_name, &register_ops,
                                 &clear_declarations);
  void* handle = dlopen(path_of("taker_signature").c_str(), RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  op_pkg_info info{};
  reinterpret_cast<decltype(&op_pkg_init)>(dlsym(handle, "op_pkg_init"))(info);
  register_ops("taker", 5);
  // The register function returns nothing, so the refusal shows only in the registry and in the
  // log.
  EXPECT_FALSE(kivra::find_op_deserializer("owner::Scale@ff*2"));
  EXPECT_TRUE(log_.contains("Invalid op package taker: op taker::Fill has the signature owner::Scale@ff*2"))
      << log_.text();
  clear_ops();
  dlclose(handle);
}

}  // namespace
}  // namespace vrek::testing
