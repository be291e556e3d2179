// Packages with one to three words changed of what the system's loader reads: the headers, the dynamic section and the
// tables that it leads to. Every image that the check passes is loaded, run and unloaded in a process of its own, and
// one whose process ends inside the loader fails the test and is kept for another look. A package's own code and
// data are trusted once it runs, so a fault in them is no failure.
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <velkor/velkor_nn.h>
#include <vrek/op_package.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "formats/elf_image.h"
#include "tests/package_images/counter_op.h"

// The seeds are a backend's packages too, which ask the program that loads them to describe them. Here they are only
// loaded as op packages.
extern "C" Vrek_ErrorHandle_t scripted_interface(VrekOpPackage_Interface_t*) { return VREK_SUCCESS; }
extern "C" void scripted_clear() {}

namespace vrek::testing {
namespace {

constexpr int kRoundsPerSeed = 500;
constexpr int kChildSeconds = 10;

std::vector<uint8_t> fileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

template <typename T>
T at(const std::vector<uint8_t>& image, uint64_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

struct Region {
  uint64_t offset, size;
};

// The file's ranges that the loader reads: its header, its program headers, the dynamic and note segments, and each
// section that holds an address that a dynamic entry gives, as the entries lead the loader to its tables. Code is
// the package's own.
std::vector<Region> readRegions(const std::vector<uint8_t>& image) {
  const auto header = at<Elf64_Ehdr>(image, 0);
  std::vector<Region> regions = {{0, sizeof(Elf64_Ehdr)}, {header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr)}};
  std::vector<uint64_t> addresses;
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = at<Elf64_Phdr>(image, header.e_phoff + i * sizeof(Elf64_Phdr));
    if (segment.p_type == PT_NOTE || segment.p_type == PT_GNU_PROPERTY) addresses.push_back(segment.p_vaddr);
    if (segment.p_type != PT_DYNAMIC) continue;
    addresses.push_back(segment.p_vaddr);
    for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= segment.p_filesz; at += sizeof(Elf64_Dyn)) {
      addresses.push_back(vrek::testing::at<Elf64_Dyn>(image, segment.p_offset + at).d_un.d_ptr);
    }
  }
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    const auto section = at<Elf64_Shdr>(image, header.e_shoff + i * sizeof(Elf64_Shdr));
    const bool read =
        std::ranges::any_of(addresses, [&](uint64_t address) { return address - section.sh_addr < section.sh_size; });
    if (read && (section.sh_flags & SHF_ALLOC) && !(section.sh_flags & SHF_EXECINSTR) &&
        section.sh_type != SHT_NOBITS && section.sh_size >= 8) {
      regions.push_back({section.sh_offset, section.sh_size});
    }
  }
  return regions;
}

// A word of a region, with what it had and what it has now.
struct Change {
  uint64_t offset;
  uint32_t width;
  uint64_t before, after;
};

// Values that headers and tables break on: ends of ranges, flags, tags, counts and far addresses.
uint64_t damaged(std::mt19937_64& random, uint64_t word, uint64_t another) {
  switch (random() % 8) {
    case 0:
      return 0;
    case 1:
      return word + 1 + random() % 32;
    case 2:
      return word - 1 - random() % 32;
    case 3:
      return word ^ (uint64_t{1} << random() % 64);
    case 4:
      return uint64_t{1} << random() % 64;
    case 5:
      return ~uint64_t{0};
    case 6:
      return another;
    default:
      return random() % 64;
  }
}

// The executable part of the seed that the file fills.
std::vector<Region> codeOf(const std::vector<uint8_t>& image) {
  const auto header = at<Elf64_Ehdr>(image, 0);
  std::vector<Region> code;
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = at<Elf64_Phdr>(image, header.e_phoff + i * sizeof(Elf64_Phdr));
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X)) code.push_back({segment.p_vaddr, segment.p_filesz});
  }
  return code;
}

class Mutator {
 public:
  Mutator(const std::vector<uint8_t>& seed, uint64_t seedNumber)
      : seed_(seed), regions_(readRegions(seed)), code_(codeOf(seed)), random_(seedNumber) {}

  // A word that names one of the package's functions, such as an init function's address, may not be moved to another
  // place in the code: which of its own code the package runs is its own affair.
  std::vector<Change> mutate(std::vector<uint8_t>& image) {
    std::vector<Change> changes;
    for (uint64_t count = 1 + random_() % 3; count > 0;) {
      const uint32_t width = 2u << random_() % 3;
      const uint64_t offset = wordIn(width), another = read(seed_, wordIn(width), width);
      const uint64_t before = read(image, offset, width);
      const uint64_t after = read(damaged(random_, before, another), width);
      if (inCode(before) && inCode(after)) continue;
      std::memcpy(image.data() + offset, &after, width);
      changes.push_back({offset, width, before, after});
      --count;
    }
    return changes;
  }

 private:
  bool inCode(uint64_t address) const {
    return std::ranges::any_of(code_, [&](const Region& code) { return address - code.offset < code.size; });
  }

  static uint64_t read(uint64_t value, uint32_t width) {
    return width == sizeof(uint64_t) ? value : value & ((uint64_t{1} << 8 * width) - 1);
  }

  uint64_t wordIn(uint32_t width) {
    const Region& region = regions_[random_() % regions_.size()];
    return region.offset + (random_() % (region.size / width)) * width;
  }

  static uint64_t read(const std::vector<uint8_t>& image, uint64_t offset, uint32_t width) {
    uint64_t value = 0;
    std::memcpy(&value, image.data() + offset, width);
    return value;
  }

  const std::vector<uint8_t>& seed_;
  const std::vector<Region> regions_, code_;
  std::mt19937_64 random_;
};

// How a child's load ended, as its exit code.
enum ChildEnd : int {
  kRan = 0,
  kRefused = 2,
  kRanOtherwise = 3,  // loaded, but the op failed or computed something else
  kFaultInLoader = 90,
  kFaultElsewhere = 91,
  kLoaderExit = 127,  // the loader's assertions and fatal errors
};

// While the op runs, the loader runs only as the package's code calls it, with what the package's data holds, as for
// the address of thread-local data.
// The flag lies in memory that a child shares with the test, so that a child that a fault ended where no handler could
// run, as on a worker's thread whose stack the package's calls used up, still tells that its op was running.
volatile sig_atomic_t& opRunning = *static_cast<volatile sig_atomic_t*>(
    mmap(nullptr, sizeof(sig_atomic_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));

// Whether a return address of the faulting thread's stack lies in a package, which the doors load through a
// descriptor's path: the package's code has then run, and called into the loader with what it held.
bool packageOnStack() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  for (int i = 0; i < count; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "/proc/self/fd/")) return true;
  }
  return false;
}

// A fault is the loader's where its instruction lies in the loader, or where the loader jumped to where no code is,
// while it loads or unloads the package and not as the package's code calls it.
void classifyFault(int, siginfo_t*, void* context) {
  if (opRunning) _exit(kFaultElsewhere);
  const auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto inLoader = [](uint64_t address) {
    Dl_info info;
    return dladdr(reinterpret_cast<void*>(address), &info) != 0 &&
           info.dli_fbase == reinterpret_cast<void*>(getauxval(AT_BASE));
  };
  Dl_info info;
  const uint64_t instruction = registers[REG_RIP];
  const bool nowhere = dladdr(reinterpret_cast<void*>(instruction), &info) == 0;
  const uint64_t caller = nowhere ? *reinterpret_cast<const uint64_t*>(registers[REG_RSP]) : 0;
  const bool loaders = inLoader(instruction) || (nowhere && inLoader(caller));
  _exit(loaders && !packageOnStack() ? kFaultInLoader : kFaultElsewhere);
}

int loadAndRun(const std::vector<uint8_t>& image) {
  struct sigaction action = {};
  action.sa_sigaction = classifyFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Its own stack, for a package whose changed calls recur until the thread's stack ends.
  static std::array<uint8_t, 1 << 16> handlerStack;
  const stack_t alternate = {.ss_sp = handlerStack.data(), .ss_flags = 0, .ss_size = handlerStack.size()};
  sigaltstack(&alternate, nullptr);
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal, &action, nullptr);
  void* frame;
  backtrace(&frame, 1);  // loads the unwinder now, rather than in a handler
  // The loader ends the process by its own assertions and errors, never by aborting.
  signal(SIGABRT, [](int) { _exit(kFaultElsewhere); });
  char name[64] = {};
  try {
    if (velkor_nn_load_op_pkg_buf(0, name, sizeof name, image.data(), image.size()) != 0) return kRefused;
    opRunning = 1;
    const bool right = countersOpSquares();
    opRunning = 0;
    velkor_nn_unload_op_pkg(0, name);
    return right ? kRan : kRanOtherwise;
  } catch (...) {
    return kRanOtherwise;
  }
}

struct Trial {
  std::optional<ChildEnd> end;  // none where it ended inside the loader
  std::string how;
};

// Loads the image in a child whose standard input never ends, so that a load that reads it waits and shows.
Trial tryInChild(const std::vector<uint8_t>& image) {
  int input[2];
  if (pipe(input) != 0) return {std::nullopt, "could not start"};
  opRunning = 0;
  const pid_t child = fork();
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO), dup2(quiet, STDERR_FILENO);
    _exit(loadAndRun(image));
  }
  close(input[0]);
  const int watched = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  pollfd ending = {.fd = watched, .events = POLLIN, .revents = 0};
  const bool ended = poll(&ending, 1, kChildSeconds * 1000) == 1;
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(watched), close(input[1]);
  if (!ended) return {std::nullopt, fmt::format("did not end within {} s", kChildSeconds)};
  if (WIFSIGNALED(status)) {
    if (opRunning) return {kFaultElsewhere, ""};
    return {std::nullopt, fmt::format("ended by {}", strsignal(WTERMSIG(status)))};
  }
  switch (const int code = WEXITSTATUS(status)) {
    case kRan:
    case kRefused:
    case kRanOtherwise:
    case kFaultElsewhere:
      return {static_cast<ChildEnd>(code), ""};
    case kFaultInLoader:
      return {std::nullopt, "faulted inside the loader"};
    case kLoaderExit:
      return {std::nullopt, "was ended by the loader"};
    default:
      return {std::nullopt, fmt::format("exited with {}", code)};
  }
}

std::string describe(const std::vector<Change>& changes) {
  std::string text;
  for (const Change& change : changes) {
    text += fmt::format(" [{:#x}, {} bytes: {:#x} -> {:#x}]", change.offset, change.width, change.before, change.after);
  }
  return text;
}

int threadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// A sanitizer takes over the handlers that tell where a child faulted, and makes each child dear to start; the
// loader, which the test is about, is the same in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST(PackageMutants, ThatTheCheckPassesLoadAndRunWithoutEndingInsideTheLoader) {
  if (kSanitized) GTEST_SKIP() << "runs in the builds without sanitizers";
  // A child of a process with other threads may find a lock taken that nothing will give back.
  ASSERT_EQ(threadCount(), 1);
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(SEED_FOLDER)) {
    if (entry.path().extension() == ".so") seeds.push_back(entry.path());
  }
  std::ranges::sort(seeds);
  ASSERT_GE(seeds.size(), 12u);
  const std::filesystem::path kept = std::filesystem::path(SEED_FOLDER).parent_path() / "kept_mutants";
  std::map<ChildEnd, int> ends;
  for (uint64_t number = 0; number < seeds.size(); ++number) {
    const std::vector<uint8_t> seed = fileBytes(seeds[number]);
    ASSERT_EQ(findImageDamage(seed), nullptr) << seeds[number];
    ASSERT_EQ(tryInChild(seed).end, kRan) << seeds[number];
    Mutator mutator(seed, number);
    for (int round = 0; round < kRoundsPerSeed; ++round) {
      std::vector<uint8_t> image = seed;
      const std::vector<Change> changes = mutator.mutate(image);
      if (findImageDamage(image)) continue;
      const Trial trial = tryInChild(image);
      if (trial.end) {
        ++ends[*trial.end];
        continue;
      }
      std::filesystem::create_directories(kept);
      const std::filesystem::path file = kept / fmt::format("{}-{}.so", seeds[number].stem().string(), round);
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
      ADD_FAILURE() << seeds[number].filename() << " with" << describe(changes) << " " << trial.how << "; kept as "
                    << file;
    }
  }
  std::printf(
      "Of %d mutants of each of %zu seeds, the check passed %d: %d ran, %d were refused by the loader, "
      "%d loaded and failed and %d faulted in their own code\n",
      kRoundsPerSeed, seeds.size(), ends[kRan] + ends[kRefused] + ends[kRanOtherwise] + ends[kFaultElsewhere],
      ends[kRan], ends[kRefused], ends[kRanOtherwise], ends[kFaultElsewhere]);
}

}  // namespace
}  // namespace vrek::testing
