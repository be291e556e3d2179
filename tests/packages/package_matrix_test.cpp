// Good packages built as their authors build them: the whole product of compiler, language, optimization and
// thread-local model (each compiled once) with every linker, hash style, binding, relro, code placement, packing of
// relative relocations and stripping that the linker takes (each linked from those objects). Every package's init
// functions are chosen by functions of its own, and every other one needs two libraries of its own folder, found by
// "$ORIGIN", one with a name of its own and one without, whose thread-local data it reaches. The system's loader is
// the judge: each package that it loads cleanly, in a process of its own, must pass the image check and load, run and
// unload through the file door, and through the buffer door where it needs no library of its own folder, which a
// buffer has not. The packages are judged in shards, side by side.
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkor/velkor_nn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "formats/elf_image.h"
#include "formats/elf_symbols.h"
#include "formats/file_bytes.h"
#include "platform/dynamic_library.h"
#include "testing/log_capture.h"
#include "tests/package_images/counter_op.h"

extern char** environ;

namespace vrek::testing {
namespace {

// The loader that judges and the check take the same paths in every build of the library, so the build for the
// machine's own instruction set takes the whole product, and the others, the sanitized ones among them, whose
// children are dear to start, every 61st package, which still meets each linker and option.
#ifdef PACKAGE_MATRIX_WHOLE
constexpr size_t kEveryNth = 1;
#else
constexpr size_t kEveryNth = 61;
#endif

constexpr int kLinkSeconds = 20, kJudgeSeconds = 1200;

// The environment variable that hands a shard its list of packages.
constexpr const char* kShardList = "PACKAGE_MATRIX_SHARD";

struct Compilation {
  std::string_view compiler, language, optimization, threadLocalModel;
  bool beside;  // with the libraries of its own folder
};

struct Linking {
  std::string_view linker, hashStyle, binding, relro, codePages;  // code pages: the linker's default where empty
  bool packed, stripped;
};

// The options of each axis that the linker takes; gold knows neither code placement nor packed relocations.
std::vector<Linking> linkings() {
  std::vector<Linking> all;
  for (const std::string_view linker : {"bfd", "gold", "lld", "mold"}) {
    const bool gold = linker == "gold";
    const std::vector<std::string_view> codePages =
        gold ? std::vector<std::string_view>{""} : std::vector<std::string_view>{"separate-code", "noseparate-code"};
    for (const std::string_view hash : {"gnu", "sysv", "both"}) {
      for (const std::string_view binding : {"lazy", "now"}) {
        for (const std::string_view relro : {"relro", "norelro"}) {
          for (const std::string_view pages : codePages) {
            for (const bool packed : {false, true}) {
              if (packed && gold) continue;
              for (const bool stripped : {false, true}) {
                all.push_back({linker, hash, binding, relro, pages, packed, stripped});
              }
            }
          }
        }
      }
    }
  }
  return all;
}

std::vector<Compilation> compilations() {
  std::vector<Compilation> all;
  for (const std::string_view compiler : {"gcc", "clang"}) {
    for (const std::string_view language : {"c", "c++"}) {
      for (const std::string_view optimization : {"-O0", "-O2"}) {
        for (const std::string_view model : {"global-dynamic", "initial-exec"}) {
          for (const bool beside : {false, true}) all.push_back({compiler, language, optimization, model, beside});
        }
      }
    }
  }
  return all;
}

// The first of the names that the search path finds, as a program's path.
std::optional<std::string> findProgram(std::initializer_list<std::string_view> names) {
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  for (const std::string_view name : names) {
    for (size_t start = 0; start <= path.size();) {
      const size_t end = std::min(path.find(':', start), path.size());
      const std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> driverOf(const Compilation& build) {
  if (build.compiler == "gcc") return build.language == "c" ? findProgram({"gcc"}) : findProgram({"g++"});
  return build.language == "c" ? findProgram({"clang-16", "clang"}) : findProgram({"clang++-16", "clang++"});
}

bool hasLinker(std::string_view linker) {
  return findProgram({linker == "mold" ? std::string(linker) : "ld." + std::string(linker)}).has_value();
}

std::string describe(const Compilation& compiled, const Linking& linked) {
  return fmt::format("{} {} {} {} {} {} {} {} {}{}{}{}", compiled.compiler, compiled.language, compiled.optimization,
                     compiled.threadLocalModel, linked.linker, linked.hashStyle, linked.binding, linked.relro,
                     linked.codePages.empty() ? "default code pages" : linked.codePages, linked.packed ? " packed" : "",
                     linked.stripped ? " stripped" : "", compiled.beside ? " with libraries beside it" : "");
}

std::vector<std::string> compileCommand(const Compilation& build, const std::string& driver, const std::string& out) {
  return {driver,
          "-c",
          "-fPIC",
          "-x",
          std::string(build.language),
          MATRIX_SOURCE,
          "-I" PUBLIC_HEADERS,
          std::string(build.optimization),
          "-ftls-model=" + std::string(build.threadLocalModel),
          build.beside ? "-DBESIDE_LIBRARIES" : "-UBESIDE_LIBRARIES",
          "-o",
          out};
}

// The two libraries of a package's own folder: the named one holds the thread-local data.
std::vector<std::vector<std::string>> besideCommands(const std::string& driver, const std::filesystem::path& folder) {
  return {{driver, "-shared", "-fPIC", BESIDE_SOURCE, "-DNAMED", "-Wl,-soname,libcounter_named.so", "-o",
           folder / "libcounter_named.so"},
          {driver, "-shared", "-fPIC", BESIDE_SOURCE, "-o", folder / "libcounter_bare.so"}};
}

std::vector<std::string> linkCommand(const Linking& build, const Compilation& compiled, const std::string& driver,
                                     const std::string& object, const std::string& out) {
  std::vector<std::string> command = {driver,
                                      "-shared",
                                      object,
                                      "-fuse-ld=" + std::string(build.linker),
                                      "-Wl,--hash-style=" + std::string(build.hashStyle),
                                      "-Wl,-z," + std::string(build.binding),
                                      "-Wl,-z," + std::string(build.relro),
                                      "-o",
                                      out};
  if (!build.codePages.empty()) command.push_back("-Wl,-z," + std::string(build.codePages));
  if (build.packed) command.emplace_back("-Wl,-z,pack-relative-relocs");
  if (build.stripped) command.emplace_back("-s");
  if (compiled.beside) {
    command.push_back("-L" + std::filesystem::path(out).parent_path().string());
    for (const char* option : {"-lcounter_named", "-lcounter_bare", "-Wl,-rpath,$ORIGIN"}) command.emplace_back(option);
  }
  return command;
}

enum class Ran : uint8_t { kSucceeded, kFailed, kNeverEnded };

// Runs commands, as many at once as the machine has cores (at most 8), each in a process group of its own, answering
// how each ended. One that runs longer than `seconds` is ended and tried once more: mold 1.10 never finishes some
// links, as of C++ with initial-exec thread-local data at -O0, bound now and without relro.
std::vector<Ran> runAll(const std::vector<std::vector<std::string>>& commands, int seconds,
                        const std::vector<std::string>& outputs = {}) {
  using Clock = std::chrono::steady_clock;
  const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<Ran> ran(commands.size(), Ran::kNeverEnded);
  std::vector<int> tries(commands.size(), 0);
  struct Running {
    size_t command;
    Clock::time_point started;
    bool ended = false;
  };
  std::map<pid_t, Running> running;
  std::vector<size_t> waiting;
  for (size_t i = commands.size(); i > 0; --i) waiting.push_back(i - 1);
  const auto start = [&](size_t i) {
    std::vector<char*> arguments;
    for (const std::string& argument : commands[i]) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* output = i < outputs.size() ? outputs[i].c_str() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = 0;
    ++tries[i];
    if (posix_spawn(&child, arguments[0], &actions, &attributes, arguments.data(), environ) == 0) {
      running[child] = {i, Clock::now()};
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  };
  while (!waiting.empty() || !running.empty()) {
    while (!waiting.empty() && running.size() < parallel) {
      start(waiting.back());
      waiting.pop_back();
    }
    int status = 0;
    if (const pid_t child = waitpid(-1, &status, WNOHANG); child > 0) {
      if (const auto found = running.find(child); found != running.end()) {
        if (!found->second.ended) {
          ran[found->second.command] = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ran::kSucceeded : Ran::kFailed;
        }
        running.erase(found);
      }
      continue;
    }
    for (auto& [child, job] : running) {
      if (job.ended || Clock::now() - job.started < std::chrono::seconds(seconds)) continue;
      kill(-child, SIGKILL);  // reaped above, as any other end
      job.ended = true;
      if (tries[job.command] < 2) waiting.push_back(job.command);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ran;
}

// Runs the function in a child, answering its exit code, or -1 where a signal ended it.
template <typename Function>
int inChild(const Function& function) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const int code = function();
    std::fflush(stdout);
    std::_Exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool needsLibrariesBeside(const std::string& package) { return package.ends_with("_beside.so"); }

// Loads the package through a door, runs its op and unloads it, answering what went wrong.
std::string loadRunAndUnload(const std::string& package, bool fromBuffer) {
  const LogCapture log;
  std::ifstream file(package, std::ios::binary);
  const std::vector<char> image = {std::istreambuf_iterator<char>(file), {}};
  char name[64] = {};
  const int32_t status = fromBuffer ? velkor_nn_load_op_pkg_buf(0, name, sizeof name, image.data(), image.size())
                                    : velkor_nn_load_op_pkg(0, name, sizeof name, package.c_str());
  if (status != 0) return "refused: " + log.text();
  const bool right = countersOpSquares();
  velkor_nn_unload_op_pkg(0, name);
  return right ? "" : "its op failed: " + log.text();
}

// One line for each package: "refused" where the loader did not take it cleanly, "ok" where the check and the
// doors took it too, and otherwise "failed" and why.
std::string judge(const std::string& package) {
  const int loader = inChild([&] {
    void* handle = dlopen(package.c_str(), RTLD_NOW | RTLD_GLOBAL);
    return handle && dlclose(handle) == 0 ? 0 : 1;
  });
  if (loader != 0) return "refused";
  const std::unique_ptr<MappedFile> file = MappedFile::open(package);
  ProcessScope scope(folderOf(std::filesystem::absolute(package).lexically_normal().string()));
  if (const char* problem = file ? findImageDamage(file->bytes(), scope) : "unreadable") {
    return fmt::format("failed: the loader takes it, the check refuses it: {}", problem);
  }
  const int doors = inChild([&] {
    for (const bool fromBuffer : {false, true}) {
      if (fromBuffer && needsLibrariesBeside(package)) continue;
      if (const std::string problem = loadRunAndUnload(package, fromBuffer); !problem.empty()) {
        std::printf("%s\n",
                    fmt::format("failed: through the {} door, {}", fromBuffer ? "buffer" : "file", problem).c_str());
        return 1;
      }
    }
    return 0;
  });
  return doors == 0 ? "ok" : doors == 1 ? "" : "failed: a door ended its process";
}

TEST(GoodPackages, DISABLED_JudgedByTheLoaderInAShard) {
  const char* list = getenv(kShardList);
  ASSERT_NE(list, nullptr);
  std::ifstream packages(list);
  for (std::string package; std::getline(packages, package);) {
    std::printf("%s\t", package.c_str());
    const std::string verdict = judge(package);
    if (!verdict.empty()) std::printf("%s\n", verdict.c_str());
  }
}

TEST(GoodPackages, OfEveryCompilerLinkerAndOptionThatTheLoaderTakesPassTheCheckAndLoadRunAndUnload) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / fmt::format("packages-{}", getpid());
  std::filesystem::create_directories(folder);
  const std::vector<Compilation> compiled = compilations();
  const std::vector<Linking> linked = linkings();

  std::vector<std::vector<std::string>> compiling;
  std::vector<std::optional<std::string>> drivers;
  for (size_t i = 0; i < compiled.size(); ++i) {
    drivers.push_back(driverOf(compiled[i]));
    ASSERT_TRUE(drivers.back()) << "the project's tools lack " << compiled[i].compiler << " for "
                                << compiled[i].language;
    compiling.push_back(compileCommand(compiled[i], *drivers.back(), folder / fmt::format("object_{}.o", i)));
  }
  for (std::vector<std::string>& command : besideCommands(*findProgram({"gcc"}), folder)) {
    compiling.push_back(std::move(command));
  }
  const std::vector<Ran> objects = runAll(compiling, kLinkSeconds);
  for (size_t i = 0; i < compiling.size(); ++i) {
    ASSERT_EQ(objects[i], Ran::kSucceeded) << fmt::format("{}", fmt::join(compiling[i], " "));
  }

  std::vector<std::vector<std::string>> linking;
  std::vector<std::string> names, paths;
  for (const Linking& link : linked) ASSERT_TRUE(hasLinker(link.linker)) << "the project's tools lack " << link.linker;
  for (size_t i = 0; i < compiled.size(); ++i) {
    for (size_t j = 0; j < linked.size(); ++j) {
      // Each pair of compilations, with and without the libraries beside, takes every other linking, so that every
      // linking and compilation meets both and the product stays its size.
      if ((i / 2 + j) % 2 != static_cast<size_t>(compiled[i].beside)) continue;
      if ((i / 2 * linked.size() + j) % kEveryNth != 0) continue;
      names.push_back(describe(compiled[i], linked[j]));
      paths.push_back(folder / fmt::format("package_{}_{}{}.so", i, j, compiled[i].beside ? "_beside" : ""));
      linking.push_back(
          linkCommand(linked[j], compiled[i], *drivers[i], folder / fmt::format("object_{}.o", i), paths.back()));
    }
  }
  const std::vector<Ran> packages = runAll(linking, kLinkSeconds);
  std::map<std::string, std::string> described;
  std::vector<std::string> built;
  int unfinished = 0;
  for (size_t i = 0; i < linking.size(); ++i) {
    EXPECT_NE(packages[i], Ran::kFailed) << "did not link: " << fmt::format("{}", fmt::join(linking[i], " "));
    if (packages[i] == Ran::kNeverEnded) {
      ++unfinished;
      std::printf("the linker never finished: %s\n", names[i].c_str());
    }
    if (packages[i] != Ran::kSucceeded) continue;
    built.push_back(paths[i]);
    described[built.back()] = names[i];
  }

  const size_t shards = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::vector<std::string>> judging;
  std::vector<std::string> outputs;
  for (size_t shard = 0; shard < shards; ++shard) {
    const std::string list = folder / fmt::format("shard_{}.txt", shard);
    std::ofstream file(list);
    for (size_t i = shard; i < built.size(); i += shards) file << built[i] << '\n';
    judging.push_back({"/usr/bin/env", std::string(kShardList) + "=" + list, self,
                       "--gtest_filter=GoodPackages.DISABLED_JudgedByTheLoaderInAShard",
                       "--gtest_also_run_disabled_tests"});
    outputs.push_back(list + ".out");
  }
  (void)runAll(judging, kJudgeSeconds, outputs);
  std::map<std::string, int> verdicts;
  for (const std::string& output : outputs) {
    std::ifstream file(output);
    for (std::string line; std::getline(file, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || !described.contains(line.substr(0, tab))) continue;
      const std::string verdict = line.substr(tab + 1);
      ++verdicts[verdict.starts_with("failed") ? "failed" : verdict];
      EXPECT_FALSE(verdict.starts_with("failed")) << described[line.substr(0, tab)] << ": " << verdict;
    }
  }
  std::printf(
      "Of %zu packages linked (and %d that the linker never finished), the loader took %d cleanly and so did "
      "the check and the doors, %d failed, and the loader refused %d\n",
      built.size(), unfinished, verdicts["ok"] + verdicts["failed"], verdicts["failed"], verdicts["refused"]);
  EXPECT_EQ(verdicts["ok"] + verdicts["failed"] + verdicts["refused"], std::ssize(built)) << "a shard lost packages";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vrek::testing
