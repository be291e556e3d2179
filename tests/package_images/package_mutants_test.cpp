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
#include <link.h>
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
#include "formats/elf_relocations.h"
#include "formats/elf_symbols.h"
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

// Whether a path is a package's, which the buffer door loads through a descriptor's path and the file door from where
// the test writes it.
bool isPackage(const char* path) {
  return path && (std::strstr(path, "/proc/self/fd/") || std::string_view(path).ends_with("_mutant.so"));
}

// Whether a return address of the faulting thread's stack lies in a package: the package's code has then run, and
// called into the loader with what it held.
bool packageOnStack() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  for (int i = 0; i < count; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) != 0 && isPackage(info.dli_fname)) return true;
  }
  return false;
}

// Whether the address is one that the loader calls of a package: an init or fini function, or a slot of their arrays.
// A package's code that jumps on from where the loader called it, as a stub of its own does through its table of
// addresses, leaves the loader's return address on the stack, and is its own.
bool calledByLoader(uint64_t address) {
  for (const link_map* library = _r_debug.r_map; library; library = library->l_next) {
    if (!isPackage(library->l_name) || !library->l_ld) continue;
    // The loader rebases the dynamic section's addresses in place where it can write to it.
    const auto at = [&](uint64_t value) { return value >= library->l_addr ? value : value + library->l_addr; };
    std::map<int64_t, uint64_t> tags;
    for (const ElfW(Dyn)* entry = library->l_ld; entry->d_tag != DT_NULL; ++entry)
      tags[entry->d_tag] = entry->d_un.d_val;
    for (const int64_t function : {DT_INIT, DT_FINI}) {
      if (tags.contains(function) && at(tags[function]) == address) return true;
    }
    for (const auto& [array, size] : {std::pair{DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
                                      {DT_FINI_ARRAY, DT_FINI_ARRAYSZ},
                                      {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ}}) {
      if (!tags.contains(array)) continue;
      const auto* slots = reinterpret_cast<const uint64_t*>(at(tags[array]));
      for (uint64_t slot = 0; slot < tags[size] / 8; ++slot) {
        if (slots[slot] == address) return true;
      }
    }
  }
  return false;
}

// A fault is the loader's where its instruction lies in the loader, or where the loader called where no code is, while
// it loads or unloads the package and not as the package's code calls it.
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
  const bool loaders = inLoader(instruction) || (nowhere && inLoader(caller) && calledByLoader(instruction));
  _exit(loaders && !packageOnStack() ? kFaultInLoader : kFaultElsewhere);
}

// A seed, and where its mutants are written for the file door, beside the libraries of its folder that it needs; a
// seed that needs none goes through the buffer door.
struct Seed {
  std::filesystem::path path;
  std::vector<uint8_t> bytes;
  std::optional<std::filesystem::path> mutantFile;
};

// What the check makes of an image of the seed, with the libraries that the loader will load beside it.
const char* damageOf(const Seed& seed, const std::vector<uint8_t>& image) {
  ProcessScope scope(seed.mutantFile ? std::optional(seed.path.parent_path().string()) : std::nullopt);
  return findImageDamage(image, scope);
}

int loadAndRun(const std::vector<uint8_t>& image, const std::optional<std::filesystem::path>& file) {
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
    const int32_t status = file ? velkor_nn_load_op_pkg(0, name, sizeof name, file->c_str())
                                : velkor_nn_load_op_pkg_buf(0, name, sizeof name, image.data(), image.size());
    if (status != 0) return kRefused;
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
Trial tryInChild(const Seed& seed, const std::vector<uint8_t>& image) {
  if (seed.mutantFile) {
    std::ofstream(*seed.mutantFile, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  }
  int input[2];
  if (pipe(input) != 0) return {std::nullopt, "could not start"};
  opRunning = 0;
  const pid_t child = fork();
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO), dup2(quiet, STDERR_FILENO);
    _exit(loadAndRun(image, seed.mutantFile));
  }
  close(input[0]);
  const int watched = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  pollfd ending = {.fd = watched, .events = POLLIN, .revents = 0};
  const bool ended = poll(&ending, 1, kChildSeconds * 1000) == 1;
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(watched), close(input[1]);
  // A package whose own code never returns, as where a relocation that it names sent its data elsewhere, is its own.
  if (!ended && opRunning) return {kFaultElsewhere, ""};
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

// Every seed of the folder; a library of its own folder is none.
std::vector<Seed> seeds() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(SEED_FOLDER)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".so") && !name.starts_with("lib") && !name.ends_with("_mutant.so"))
      paths.push_back(entry.path());
  }
  std::ranges::sort(paths);
  std::vector<Seed> all;
  for (const std::filesystem::path& path : paths) {
    Seed seed{path, fileBytes(path), std::nullopt};
    if (path.stem().string().find("beside") != std::string::npos) {
      seed.mutantFile = path.parent_path() / (path.stem().string() + "_mutant.so");
    }
    all.push_back(std::move(seed));
  }
  return all;
}

// Keeps a mutant that ended inside the loader for another look, and fails the test with where it is kept.
void keep(const Seed& seed, const std::vector<uint8_t>& image, const std::string& name, const std::string& what,
          const Trial& trial) {
  const std::filesystem::path kept = std::filesystem::path(SEED_FOLDER).parent_path() / "kept_mutants";
  std::filesystem::create_directories(kept);
  const std::filesystem::path file = kept / fmt::format("{}-{}.so", seed.path.stem().string(), name);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  ADD_FAILURE() << seed.path.filename() << " with" << what << " " << trial.how << "; kept as " << file;
}

TEST(PackageMutants, ThatTheCheckPassesLoadAndRunWithoutEndingInsideTheLoader) {
  if (kSanitized) GTEST_SKIP() << "runs in the builds without sanitizers";
  // A child of a process with other threads may find a lock taken that nothing will give back.
  ASSERT_EQ(threadCount(), 1);
  const std::vector<Seed> all = seeds();
  ASSERT_GE(all.size(), 14u);
  std::map<ChildEnd, int> ends;
  for (uint64_t number = 0; number < all.size(); ++number) {
    const Seed& seed = all[number];
    ASSERT_EQ(damageOf(seed, seed.bytes), nullptr) << seed.path;
    ASSERT_EQ(tryInChild(seed, seed.bytes).end, kRan) << seed.path;
    Mutator mutator(seed.bytes, number);
    for (int round = 0; round < kRoundsPerSeed; ++round) {
      std::vector<uint8_t> image = seed.bytes;
      const std::vector<Change> changes = mutator.mutate(image);
      if (damageOf(seed, image)) continue;
      const Trial trial = tryInChild(seed, image);
      if (trial.end) {
        ++ends[*trial.end];
        continue;
      }
      keep(seed, image, std::to_string(round), describe(changes), trial);
    }
  }
  std::printf(
      "Of %d mutants of each of %zu seeds, the check passed %d: %d ran, %d were refused by the loader, "
      "%d loaded and failed and %d faulted in their own code\n",
      kRoundsPerSeed, all.size(), ends[kRan] + ends[kRefused] + ends[kRanOtherwise] + ends[kFaultElsewhere], ends[kRan],
      ends[kRefused], ends[kRanOtherwise], ends[kFaultElsewhere]);
}

// The slots that a relocation may write, where the loader calls, reads or ends: each entry of the init and fini
// arrays and the word before them, and the last word of each writable segment. And the symbols that it may name:
// none, a function of the image (its entry) and of another library, a function that one of the image's own chooses,
// and thread-local data, the image's or a library's beside it.
struct Targets {
  std::vector<std::pair<std::string, uint64_t>> slots;
  std::vector<std::pair<std::string, uint32_t>> symbols;
  uint64_t code = 0;  // the address of a function of the image, for an addend
  // The file's offset of a relocation that a case replaces: of a weak symbol that no library defines and whose slot
  // the package's code looks at before it calls, so that the package runs without it.
  uint64_t replaced = 0;
};

Targets targetsOf(const std::vector<uint8_t>& image) {
  const auto header = at<Elf64_Ehdr>(image, 0);
  std::vector<Elf64_Phdr> segments;
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    segments.push_back(at<Elf64_Phdr>(image, header.e_phoff + i * sizeof(Elf64_Phdr)));
  }
  const auto offsetOf = [&](uint64_t address) {
    for (const Elf64_Phdr& segment : segments) {
      if (segment.p_type == PT_LOAD && address - segment.p_vaddr < segment.p_filesz) {
        return segment.p_offset + (address - segment.p_vaddr);
      }
    }
    return uint64_t{0};
  };
  Targets targets;
  std::map<int64_t, uint64_t> tags;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W)) {
      targets.slots.emplace_back("the last word of a writable segment", segment.p_vaddr + segment.p_memsz - 8);
    }
    if (segment.p_type != PT_DYNAMIC) continue;
    for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= segment.p_filesz; at += sizeof(Elf64_Dyn)) {
      const auto entry = vrek::testing::at<Elf64_Dyn>(image, segment.p_offset + at);
      tags.emplace(entry.d_tag, entry.d_un.d_val);
    }
  }
  for (const auto& [array, size, name] :
       {std::tuple{DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "init"}, std::tuple{DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "fini"}}) {
    if (!tags.contains(array)) continue;
    targets.slots.emplace_back(fmt::format("the word before the {} array", name), tags[array] - 8);
    for (uint64_t slot = 0; slot < tags[size]; slot += 8) {
      targets.slots.emplace_back(fmt::format("{} slot {}", name, slot / 8), tags[array] + slot);
    }
  }
  targets.symbols.emplace_back("symbol 0", 0);
  // The seeds keep their section headers, which count the symbols.
  const uint64_t symbols = offsetOf(tags[DT_SYMTAB]), strings = offsetOf(tags[DT_STRTAB]);
  uint64_t count = 0;
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    const auto section = at<Elf64_Shdr>(image, header.e_shoff + i * sizeof(Elf64_Shdr));
    if (section.sh_type == SHT_DYNSYM) count = section.sh_size / sizeof(Elf64_Sym);
  }
  for (uint32_t index = 1; index < count; ++index) {
    const auto symbol = at<Elf64_Sym>(image, symbols + index * sizeof(Elf64_Sym));
    const std::string name = reinterpret_cast<const char*>(image.data() + strings + symbol.st_name);
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    const bool defined = symbol.st_shndx != SHN_UNDEF;
    // The package's entry, which does no harm whatever it is given; another of its functions could write where its
    // argument points, into the loader's own records, and end the process there later.
    if (type == STT_FUNC && defined && name != "oketa_init") continue;
    std::string kind = type == STT_GNU_IFUNC ? "a function that the image's own chooses"
                       : type == STT_TLS  ? (defined ? "the image's thread-local data" : "thread-local data beside it")
                       : type == STT_FUNC ? (defined ? "a function of the image" : "a function of another library")
                                          : "";
    if (kind.empty() || std::ranges::any_of(targets.symbols, [&](const auto& known) { return known.first == kind; })) {
      continue;
    }
    targets.symbols.emplace_back(kind + " (" + name + ")", index);
    if (type == STT_FUNC && defined) targets.code = symbol.st_value;
  }
  for (uint64_t at = 0; at < tags[DT_RELASZ]; at += sizeof(Elf64_Rela)) {
    const auto relocation = vrek::testing::at<Elf64_Rela>(image, offsetOf(tags[DT_RELA]) + at);
    const auto symbol =
        vrek::testing::at<Elf64_Sym>(image, symbols + ELF64_R_SYM(relocation.r_info) * sizeof(Elf64_Sym));
    const std::string_view name = reinterpret_cast<const char*>(image.data() + strings + symbol.st_name);
    if (ELF64_R_SYM(relocation.r_info) != 0 && (name == "__gmon_start__" || name.starts_with("_ITM_"))) {
      targets.replaced = offsetOf(tags[DT_RELA]) + at;
    }
  }
  return targets;
}

// Every kind of relocation that the loader applies, at every kind of slot and of every kind of symbol, with an addend
// in code, in place of one of each seed's relocations that it can do without: each that the check passes loads and runs
// or is refused, and never ends inside the loader. A seed's hash style, packing or pages change none of this, so one of
// each linker's takes part, and those of C++, of initial-exec thread-local data and of libraries beside them.
TEST(PackageMutants, OfEveryRelocationThatTheLoaderAppliesAtEveryKindOfSlotEndOutsideTheLoader) {
  if (kSanitized) GTEST_SKIP() << "runs in the builds without sanitizers";
  ASSERT_EQ(threadCount(), 1);
  std::map<ChildEnd, int> ends;
  std::map<std::string, int> symbolKinds;
  std::map<uint32_t, int> loadedOfRow;
  int passed = 0, cases = 0;
  for (const Seed& seed : seeds()) {
    const std::string name = seed.path.stem().string();
    if (!name.ends_with("_gnu") && !name.ends_with("_cxx") && !name.ends_with("_exec") &&
        name.find("beside") == std::string::npos) {
      continue;
    }
    const Targets targets = targetsOf(seed.bytes);
    ASSERT_NE(targets.code, 0u) << name;
    ASSERT_NE(targets.replaced, 0u) << name;
    for (const auto& [kind, index] : targets.symbols) ++symbolKinds[kind.substr(0, kind.find(" ("))];
    for (const RelocationKind& row : kLoaderRelocations) {
      for (const auto& [slotName, slot] : targets.slots) {
        for (const auto& [symbolName, index] : targets.symbols) {
          std::vector<uint8_t> image = seed.bytes;
          const Elf64_Rela relocation = {slot, ELF64_R_INFO(index, row.type), static_cast<int64_t>(targets.code)};
          std::memcpy(image.data() + targets.replaced, &relocation, sizeof relocation);
          ++cases;
          if (damageOf(seed, image)) continue;
          ++passed;
          const Trial trial = tryInChild(seed, image);
          if (trial.end) {
            ++ends[*trial.end];
            loadedOfRow[row.type] += *trial.end != kRefused;
            continue;
          }
          keep(seed, image, fmt::format("type-{}-at-{:x}-symbol-{}", row.type, slot, index),
               fmt::format(" a relocation of type {} at {} ({:#x}) of {}", row.type, slotName, slot, symbolName),
               trial);
        }
      }
    }
  }
  // The loader applied each row somewhere, and each kind of symbol that a relocation may name is met.
  for (const RelocationKind& row : kLoaderRelocations) EXPECT_GT(loadedOfRow[row.type], 0) << "type " << row.type;
  for (const char* kind : {"symbol 0", "a function that the image's own chooses", "thread-local data beside it",
                           "a function of the image", "a function of another library"}) {
    EXPECT_GT(symbolKinds[kind], 0) << kind;
  }
  std::printf(
      "Of %d relocations, the check passed %d: %d ran, %d were refused by the loader, %d loaded and failed "
      "and %d faulted in their own code\n",
      cases, passed, ends[kRan], ends[kRefused], ends[kRanOtherwise], ends[kFaultElsewhere]);
}

}  // namespace
}  // namespace vrek::testing
