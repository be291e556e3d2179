// Good packages built as their authors build them: each compiler, language, optimization, thread-local model, linker,
// hash style and linker option of the machine at least once, and together where they meet in the file (thread-local
// data with each linker and code placement, packed relocations with each hash style). Each loads, runs and unloads
// through the file and the buffer doors. The loader takes packed relocations only from a library that names its
// version of them, which of the machine's linkers only ld.bfd writes; it refuses the others itself.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkor/velkor_nn.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "tests/package_images/counter_op.h"

extern char** environ;

namespace vrek::testing {
namespace {

struct PackageBuild {
  std::string_view compiler;  // "gcc" or "clang"
  std::string_view language;  // "c" or "c++"
  std::string_view optimization, threadLocalModel, linker, hashStyle, binding, relro;
  std::string_view codePages;  // the linker's default where empty
  bool packed, stripped;
};

constexpr PackageBuild kBuilds[] = {
    // compiler, language, optimization, TLS model, linker, hash, binding, relro, code pages, packed, stripped
    {"gcc", "c", "-O0", "global-dynamic", "bfd", "gnu", "lazy", "relro", "separate-code", false, false},
    {"clang", "c++", "-O2", "initial-exec", "bfd", "sysv", "now", "norelro", "separate-code", true, true},
    {"gcc", "c++", "-O2", "global-dynamic", "bfd", "both", "now", "relro", "noseparate-code", true, false},
    {"clang", "c", "-O0", "initial-exec", "bfd", "gnu", "lazy", "norelro", "noseparate-code", true, true},
    {"gcc", "c", "-O2", "global-dynamic", "gold", "sysv", "now", "relro", "", false, false},
    {"clang", "c++", "-O0", "initial-exec", "gold", "both", "lazy", "norelro", "", false, true},
    {"gcc", "c++", "-O0", "global-dynamic", "lld", "gnu", "now", "norelro", "separate-code", false, true},
    {"clang", "c", "-O2", "initial-exec", "lld", "sysv", "lazy", "relro", "separate-code", false, false},
    {"gcc", "c", "-O2", "initial-exec", "lld", "both", "lazy", "relro", "noseparate-code", false, false},
    {"clang", "c++", "-O0", "global-dynamic", "lld", "gnu", "now", "norelro", "noseparate-code", false, true},
    {"gcc", "c", "-O0", "global-dynamic", "mold", "sysv", "now", "relro", "separate-code", false, false},
    {"clang", "c++", "-O2", "initial-exec", "mold", "both", "lazy", "norelro", "separate-code", false, true},
    // C whose thread-local data is all zero, where mold puts PT_TLS in the gap before the writable data.
    {"gcc", "c", "-O2", "global-dynamic", "mold", "gnu", "now", "relro", "noseparate-code", false, false},
    {"clang", "c", "-O0", "initial-exec", "mold", "sysv", "lazy", "norelro", "noseparate-code", false, true},
    {"clang", "c", "-O2", "global-dynamic", "mold", "both", "now", "relro", "noseparate-code", false, false},
};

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

std::optional<std::string> compilerOf(const PackageBuild& build) {
  if (build.compiler == "gcc") return build.language == "c" ? findProgram({"gcc"}) : findProgram({"g++"});
  return build.language == "c" ? findProgram({"clang-16", "clang"}) : findProgram({"clang++-16", "clang++"});
}

bool hasLinker(std::string_view linker) {
  if (linker == "mold") return findProgram({"mold"}).has_value();
  return findProgram({"ld." + std::string(linker)}).has_value();
}

std::vector<std::string> commandFor(const PackageBuild& build, const std::string& compiler, const std::string& out) {
  std::vector<std::string> command = {compiler,
                                      "-shared",
                                      "-fPIC",
                                      "-x",
                                      std::string(build.language),
                                      MATRIX_SOURCE,
                                      "-I" PUBLIC_HEADERS,
                                      std::string(build.optimization),
                                      "-ftls-model=" + std::string(build.threadLocalModel),
                                      "-fuse-ld=" + std::string(build.linker),
                                      "-Wl,--hash-style=" + std::string(build.hashStyle),
                                      "-Wl,-z," + std::string(build.binding),
                                      "-Wl,-z," + std::string(build.relro),
                                      "-o",
                                      out};
  if (!build.codePages.empty()) command.push_back("-Wl,-z," + std::string(build.codePages));
  if (build.packed) command.emplace_back("-Wl,-z,pack-relative-relocs");
  if (build.stripped) command.emplace_back("-s");
  return command;
}

// Runs the command, answering whether it succeeded.
bool runCommand(const std::vector<std::string>& command) {
  std::vector<char*> arguments;
  for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string describeBuild(const PackageBuild& build) {
  return fmt::format("{} {} {} {} {} {} {} {} {}{}{}", build.compiler, build.language, build.optimization,
                     build.threadLocalModel, build.linker, build.hashStyle, build.binding, build.relro,
                     build.codePages.empty() ? "default code pages" : build.codePages, build.packed ? " packed" : "",
                     build.stripped ? " stripped" : "");
}

// Loads the package through a door, runs its op and unloads it, answering what went wrong.
std::string loadRunAndUnload(const std::filesystem::path& package, bool fromBuffer) {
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

TEST(GoodPackages, OfEveryCompilerLinkerAndOptionLoadRunAndUnload) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / fmt::format("packages-{}", getpid());
  std::filesystem::create_directories(folder);
  int built = 0;
  for (size_t i = 0; i < std::size(kBuilds); ++i) {
    const PackageBuild& build = kBuilds[i];
    const std::optional<std::string> compiler = compilerOf(build);
    if (!compiler || !hasLinker(build.linker)) {
      std::printf("not built, for want of its compiler or linker: %s\n", describeBuild(build).c_str());
      continue;
    }
    const std::filesystem::path package = folder / fmt::format("package_{}.so", i);
    ASSERT_TRUE(runCommand(commandFor(build, *compiler, package))) << describeBuild(build);
    ++built;
    for (const bool fromBuffer : {false, true}) {
      EXPECT_EQ(loadRunAndUnload(package, fromBuffer), "")
          << describeBuild(build) << (fromBuffer ? ", from a buffer" : ", from a file");
    }
  }
  std::filesystem::remove_all(folder);
  EXPECT_EQ(built, std::ssize(kBuilds)) << "the project's tools lack some of the compilers or linkers";
}

}  // namespace
}  // namespace vrek::testing
