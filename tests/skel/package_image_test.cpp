// Package images damaged inside their size, through every door that loads one. The system's loader believes an
// image's headers, so each damage would end the process inside it: each row runs in a process of its own, and one that
// ends otherwise than the row expects fails that row alone and tells how it ended.
#include <elf.h>
#include <fmt/format.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <velkor/velkor_nn.h>
#include <vrek/interface.h>
#include <cstring>
#include <filesystem>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "backend/provider/provider.h"
#include "backend/router/router_velkor.h"
#include "platform/files.h"
#include "sim/shared_buffer.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

constexpr uint64_t kPage = 4096;
// Far past the package's few pages, where nothing is ever mapped.
constexpr uint64_t kOutside = uint64_t{1} << 44;
// A tag that the loader does not know, and passes over.
constexpr int64_t kUnknownTag = DT_LOOS + 0xd;

// Seeds of other linkers, hash styles and kinds of thread-local data, built from one source.
const std::string kSeeds = SEED_FOLDER;
const std::string kBfdSeed = kSeeds + "/bfd_gnu.so", kSysvSeed = kSeeds + "/bfd_sysv.so",
                  kPackedSeed = kSeeds + "/bfd_packed.so", kInitialExecSeed = kSeeds + "/lld_initial_exec.so",
                  kLldSeed = kSeeds + "/lld_gnu.so",
                  kSharedPagesSeed = kSeeds + "/mold_shared_pages.so",  // its PT_TLS lies where no file bytes are
    kGoldCxxSeed = kSeeds + "/gold_cxx.so", kGoldSysvSeed = kSeeds + "/gold_sysv.so";

// A package that the tests build, whose headers a row damages in place. Its loadable segments are, in order, read-only
// data, code, data made read-only after relocation, and data.
class PackageImage {
 public:
  explicit PackageImage(const std::string& path = EXAMPLE_PACKAGE) {
    std::ifstream file(path, std::ios::binary);
    bytes = {std::istreambuf_iterator<char>(file), {}};
  }

  Elf64_Ehdr& header() { return at<Elf64_Ehdr>(0); }

  // The `nth` segment of the type, counting from 0.
  Elf64_Phdr& segment(uint32_t type, int nth = 0) {
    for (uint16_t i = 0; i < header().e_phnum; ++i) {
      Elf64_Phdr& segment = at<Elf64_Phdr>(header().e_phoff + i * sizeof(Elf64_Phdr));
      if (segment.p_type == type && nth-- == 0) return segment;
    }
    throw std::out_of_range("the package has no such segment");
  }

  Elf64_Phdr& code() {
    for (int nth = 0;; ++nth) {
      if (segment(PT_LOAD, nth).p_flags & PF_X) return segment(PT_LOAD, nth);
    }
  }

  std::span<Elf64_Dyn> dynamic() {
    const Elf64_Phdr& dynamic = segment(PT_DYNAMIC);
    return {&at<Elf64_Dyn>(dynamic.p_offset), dynamic.p_filesz / sizeof(Elf64_Dyn)};
  }

  Elf64_Dyn& entry(int64_t tag) {
    for (Elf64_Dyn& entry : dynamic()) {
      if (entry.d_tag == tag) return entry;
    }
    throw std::out_of_range("the package has no such dynamic entry");
  }

  // What the file holds at an address of the loaded library.
  template <typename T>
  T& loaded(uint64_t address) {
    for (int nth = 0;; ++nth) {
      const Elf64_Phdr& load = segment(PT_LOAD, nth);
      if (address >= load.p_vaddr && address - load.p_vaddr < load.p_filesz) {
        return at<T>(load.p_offset + address - load.p_vaddr);
      }
    }
  }

  Elf64_Rela& firstRelocation() { return loaded<Elf64_Rela>(entry(DT_RELA).d_un.d_ptr); }

  // The relocation with an addend that sets the word at the address.
  Elf64_Rela& relocationOf(uint64_t address) {
    for (uint64_t at = 0; at < entry(DT_RELASZ).d_un.d_val; at += sizeof(Elf64_Rela)) {
      Elf64_Rela& relocation = loaded<Elf64_Rela>(entry(DT_RELA).d_un.d_ptr + at);
      if (relocation.r_offset == address) return relocation;
    }
    throw std::out_of_range("no relocation sets the word");
  }

  Elf64_Sym& symbol(uint32_t index) {
    return loaded<Elf64_Sym>(entry(DT_SYMTAB).d_un.d_ptr + index * sizeof(Elf64_Sym));
  }

  char* string(uint64_t offset) { return &loaded<char>(entry(DT_STRTAB).d_un.d_ptr + offset); }

  // Of a SysV hash table: the symbol that follows `symbol` in its chain.
  uint32_t& chain(uint32_t symbol) {
    const uint64_t table = entry(DT_HASH).d_un.d_ptr;
    return loaded<uint32_t>(table + 8 + 4 * (uint64_t{loaded<uint32_t>(table)} + symbol));
  }

  // The loadable segment whose memory the file does not fill to its end.
  Elf64_Phdr& zeroFilled() {
    for (int nth = 0;; ++nth) {
      if (segment(PT_LOAD, nth).p_memsz > segment(PT_LOAD, nth).p_filesz) return segment(PT_LOAD, nth);
    }
  }

  // A loadable segment at the address that the file fills with `size` bytes from its end on, and zeroes to `memory`,
  // in place of the segment of the type, which comes after every loadable one; a row that needs more room than the
  // package has takes it here.
  void addLoad(uint32_t replaced, uint64_t address, uint64_t size, uint64_t memory = 0) {
    const uint64_t offset = (bytes.size() + kPage - 1) / kPage * kPage + address % kPage;
    segment(replaced) = {.p_type = PT_LOAD,
                         .p_flags = PF_R,
                         .p_offset = offset,
                         .p_vaddr = address,
                         .p_paddr = address,
                         .p_filesz = size,
                         .p_memsz = std::max(size, memory),
                         .p_align = kPage};
    bytes.resize(offset + size);
  }

  // The page after every loadable segment's.
  uint64_t pastLoads() {
    uint64_t end = 0;
    for (int nth = 0; isLoad(nth); ++nth)
      end = std::max(end, segment(PT_LOAD, nth).p_vaddr + segment(PT_LOAD, nth).p_memsz);
    return (end + kPage - 1) / kPage * kPage;
  }

  // Moves the strings into a loadable segment of their own, in place of PT_NOTE, with `more` after them; answers the
  // offset of `more` among them.
  uint64_t addStrings(std::string_view more) {
    const uint64_t strings = entry(DT_STRTAB).d_un.d_ptr, size = entry(DT_STRSZ).d_un.d_val;
    const std::vector<char> kept(&loaded<char>(strings), &loaded<char>(strings) + size);
    const uint64_t address = pastLoads();
    addLoad(PT_NOTE, address, size + more.size());
    std::ranges::copy(kept, &loaded<char>(address));
    std::ranges::copy(more, &loaded<char>(address + size));
    entry(DT_STRTAB).d_un.d_ptr = address;
    entry(DT_STRSZ).d_un.d_val = size + more.size();
    return size;
  }

  // The last loadable segment, which holds data.
  Elf64_Phdr& data() {
    int last = 0;
    while (last + 1 < header().e_phnum && isLoad(last + 1)) ++last;
    return segment(PT_LOAD, last);
  }

  std::vector<uint8_t> bytes;

 private:
  bool isLoad(int nth) {
    try {
      segment(PT_LOAD, nth);
      return true;
    } catch (const std::out_of_range&) {
      return false;
    }
  }

  template <typename T>
  T& at(uint64_t offset) {
    if (offset + sizeof(T) > bytes.size()) throw std::out_of_range("past the package's end");
    return *reinterpret_cast<T*>(&bytes[offset]);
  }
};

struct ImageDamage {
  std::string_view name;
  std::function<void(PackageImage&)> apply;
  std::string package = EXAMPLE_PACKAGE;  // the C++ one and the seeds have version records
};

// Makes a relocation call a resolver at the address, as for a function whose implementation is chosen at load.
void resolveAt(PackageImage& image, uint64_t address) {
  Elf64_Rela& relocation = image.firstRelocation();
  relocation.r_info = ELF64_R_INFO(0, R_X86_64_IRELATIVE);
  relocation.r_addend = static_cast<int64_t>(address);
}

// Overwrites the name of the library that the seed needs, and of the version that it needs of it.
void renameNeeded(PackageImage& image, std::string_view name) {
  std::ranges::copy(name, image.string(image.entry(DT_NEEDED).d_un.d_val));
}

void retagSegment(PackageImage& image, uint32_t type) { image.segment(type).p_type = PT_NULL; }

constexpr uint64_t kSixteenMebibytes = uint64_t{16} << 20;

// The image needs a library of a name of `size` bytes.
void needLongName(PackageImage& image, uint64_t size) {
  const uint64_t name = image.addStrings(std::string(size - 3, 'l') + ".so" + std::string(1, '\0'));
  image.entry(DT_SYMENT) = {.d_tag = DT_NEEDED, .d_un = {.d_val = name}};
}

// The image needs a library that no folder holds, and searches for it first in one folder of 64 KiB, longer than any
// path, where the loader builds the path of the file to try on its stack.
void searchOneLongFolder(PackageImage& image, int64_t searchPath) {
  const std::string more = "libmissing.so" + std::string(1, '\0') + std::string(64 << 10, 'f') + '\0';
  const uint64_t missing = image.addStrings(more);
  image.entry(DT_RELACOUNT) = {.d_tag = DT_NEEDED, .d_un = {.d_val = missing}};
  image.entry(DT_SYMENT) = {.d_tag = searchPath, .d_un = {.d_val = missing + 14}};
}

// The first PLT relocation's symbol, a function of another library, renamed to one that the C++ runtime's unwinder
// defines and marked as thread-local data, which the relocation then takes it for.
void relocateUnwinderAsThreadLocal(PackageImage& image, uint32_t type) {
  auto& relocation = image.loaded<Elf64_Rela>(image.entry(DT_JMPREL).d_un.d_ptr);
  Elf64_Sym& symbol = image.symbol(ELF64_R_SYM(relocation.r_info));
  std::ranges::copy(std::string_view("_Unwind_Resume\0", 15), image.string(symbol.st_name));
  symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_TLS);
  relocation.r_info = ELF64_R_INFO(ELF64_R_SYM(relocation.r_info), type);
}

const ImageDamage kImageDamages[] = {
    {"PT_DYNAMIC outside every PT_LOAD", [](PackageImage& image) { image.segment(PT_DYNAMIC).p_vaddr = kOutside; }},
    {"PT_PHDR outside every PT_LOAD", [](PackageImage& image) { image.segment(PT_PHDR).p_vaddr = kOutside; }},
    {"PT_PHDR where the table is not", [](PackageImage& image) { image.segment(PT_PHDR).p_vaddr += 8; }},
    {"PT_NOTE outside every PT_LOAD", [](PackageImage& image) { image.segment(PT_NOTE).p_vaddr = kOutside; }},
    {"PT_GNU_EH_FRAME outside every PT_LOAD",
     [](PackageImage& image) { image.segment(PT_GNU_EH_FRAME).p_vaddr = kOutside; }},
    {"PT_GNU_PROPERTY outside every PT_LOAD",
     [](PackageImage& image) {
       image.segment(PT_GNU_STACK) = {.p_type = PT_GNU_PROPERTY, .p_vaddr = kOutside, .p_memsz = 32, .p_align = 8};
     }},
    {"PT_TLS outside every PT_LOAD",
     [](PackageImage& image) {
       image.segment(PT_GNU_STACK) = {
           .p_type = PT_TLS, .p_vaddr = kOutside, .p_filesz = 16, .p_memsz = 16, .p_align = 8};
     }},
    {"PT_GNU_RELRO over the text",
     [](PackageImage& image) {
       const Elf64_Phdr& code = image.code();
       image.segment(PT_GNU_RELRO).p_vaddr = code.p_vaddr & ~(kPage - 1);
       image.segment(PT_GNU_RELRO).p_memsz = code.p_vaddr + code.p_memsz + kPage;
     }},
    {"PT_GNU_RELRO 2^40 long", [](PackageImage& image) { image.segment(PT_GNU_RELRO).p_memsz = uint64_t{1} << 40; }},
    {"PT_LOAD whose p_memsz is 0", [](PackageImage& image) { image.segment(PT_LOAD, 3).p_memsz = 0; }},
    {"PT_LOAD whose p_memsz is below its p_filesz",
     [](PackageImage& image) { image.segment(PT_LOAD, 3).p_memsz = image.segment(PT_LOAD, 3).p_filesz - 8; }},
    {"PT_LOAD over the one before", [](PackageImage& image) { image.code().p_vaddr -= kPage; }},
    {"PT_LOADs out of order",
     [](PackageImage& image) { std::swap(image.segment(PT_LOAD, 2), image.segment(PT_LOAD, 3)); }},
    {"PT_LOAD whose addresses wrap",
     [](PackageImage& image) {
       Elf64_Phdr& load = image.segment(PT_LOAD, 3);
       load.p_vaddr = (UINT64_MAX & ~(kPage - 1)) + load.p_offset % kPage;
       load.p_memsz = 2 * kPage;
     }},
    {"DT_NULL missing",
     [](PackageImage& image) {
       for (Elf64_Dyn& entry : image.dynamic()) {
         if (entry.d_tag == DT_NULL) entry.d_tag = kUnknownTag;
       }
     }},
    {"DT_STRTAB outside the loads", [](PackageImage& image) { image.entry(DT_STRTAB).d_un.d_ptr = kOutside; }},
    {"DT_STRSZ of 2^40", [](PackageImage& image) { image.entry(DT_STRSZ).d_un.d_val = uint64_t{1} << 40; }},
    {"DT_SYMTAB outside the loads", [](PackageImage& image) { image.entry(DT_SYMTAB).d_un.d_ptr = kOutside; }},
    {"DT_SYMENT of 16", [](PackageImage& image) { image.entry(DT_SYMENT).d_un.d_val = 16; }},
    {"DT_GNU_HASH outside the loads", [](PackageImage& image) { image.entry(DT_GNU_HASH).d_un.d_ptr = kOutside; }},
    {"DT_GNU_HASH with 3 bloom words",
     [](PackageImage& image) { image.loaded<uint32_t>(image.entry(DT_GNU_HASH).d_un.d_ptr + 8) = 3; }},
    {"DT_VERSYM outside the loads", [](PackageImage& image) { image.entry(DT_VERSYM).d_un.d_ptr = kOutside; },
     CLASSES_PACKAGE},
    {"DT_VERNEED outside the loads", [](PackageImage& image) { image.entry(DT_VERNEED).d_un.d_ptr = kOutside; },
     CLASSES_PACKAGE},
    {"a needed library's version named past the strings",
     [](PackageImage& image) { image.loaded<Elf64_Verneed>(image.entry(DT_VERNEED).d_un.d_ptr).vn_file = ~0u; },
     CLASSES_PACKAGE},
    {"DT_NEEDED past the strings",
     [](PackageImage& image) { image.entry(DT_SYMENT) = {.d_tag = DT_NEEDED, .d_un = {.d_val = kOutside}}; }},
    {"DT_RELA outside the loads", [](PackageImage& image) { image.entry(DT_RELA).d_un.d_ptr = kOutside; }},
    {"DT_RELASZ of 2^40", [](PackageImage& image) { image.entry(DT_RELASZ).d_un.d_val = uint64_t{1} << 40; }},
    {"DT_RELAENT 0", [](PackageImage& image) { image.entry(DT_RELAENT).d_un.d_val = 0; }},
    {"DT_RELA without DT_RELAENT", [](PackageImage& image) { image.entry(DT_RELAENT).d_tag = kUnknownTag; }},
    {"DT_JMPREL outside the loads", [](PackageImage& image) { image.entry(DT_JMPREL).d_un.d_ptr = kOutside; }},
    {"DT_PLTRELSZ of 2^40", [](PackageImage& image) { image.entry(DT_PLTRELSZ).d_un.d_val = uint64_t{1} << 40; }},
    {"DT_JMPREL without DT_PLTRELSZ", [](PackageImage& image) { image.entry(DT_PLTRELSZ).d_tag = kUnknownTag; }},
    {"DT_PLTREL 99", [](PackageImage& image) { image.entry(DT_PLTREL).d_un.d_val = 99; }},
    {"DT_PLTGOT outside the loads", [](PackageImage& image) { image.entry(DT_PLTGOT).d_un.d_ptr = kOutside; }},
    {"a relocation outside the loads", [](PackageImage& image) { image.firstRelocation().r_offset = kOutside; }},
    {"a relocation of the text", [](PackageImage& image) { image.firstRelocation().r_offset = image.code().p_vaddr; }},
    {"a relocation of a symbol past the table",
     [](PackageImage& image) {
       Elf64_Rela& relocation = image.firstRelocation();
       relocation.r_info = ELF64_R_INFO(0xFFFFFF, R_X86_64_64);
     }},
    {"DT_INIT outside the text", [](PackageImage& image) { image.entry(DT_INIT).d_un.d_ptr = kOutside; }},
    {"DT_FINI outside the text", [](PackageImage& image) { image.entry(DT_FINI).d_un.d_ptr = kOutside; }},
    {"DT_INIT_ARRAY outside the loads", [](PackageImage& image) { image.entry(DT_INIT_ARRAY).d_un.d_ptr = kOutside; }},
    {"DT_INIT_ARRAY without DT_INIT_ARRAYSZ",
     [](PackageImage& image) { image.entry(DT_INIT_ARRAYSZ).d_tag = kUnknownTag; }},
    {"DT_FINI_ARRAY outside the loads", [](PackageImage& image) { image.entry(DT_FINI_ARRAY).d_un.d_ptr = kOutside; }},
    // Version records.
    {"a needed version's library that it does not need",
     [](PackageImage& image) {
       auto& needed = image.loaded<Elf64_Verneed>(image.entry(DT_VERNEED).d_un.d_ptr);
       needed.vn_file = image.loaded<Elf64_Vernaux>(image.entry(DT_VERNEED).d_un.d_ptr + needed.vn_aux).vna_name;
     },
     kBfdSeed},
    {"DT_VERSYM without version records, and every symbol of version 0x7fff",
     [](PackageImage& image) {
       image.entry(DT_VERNEEDNUM).d_tag = kUnknownTag;
       image.entry(DT_VERNEED).d_tag = kUnknownTag;
       const uint64_t versions = image.entry(DT_VERSYM).d_un.d_ptr;
       for (uint32_t i = 1; i < 8; ++i) image.loaded<uint16_t>(versions + 2 * i) = 0x7fff;
     },
     kBfdSeed},
    {"a symbol's version past the version records",
     [](PackageImage& image) { image.loaded<uint16_t>(image.entry(DT_VERSYM).d_un.d_ptr + 2) = 0x7fff; }, kBfdSeed},
    // SysV hash chains that come round.
    {"a SysV hash chain through itself", [](PackageImage& image) { image.chain(1) = 1; }, kSysvSeed},
    {"two SysV hash chains through each other", [](PackageImage& image) { image.chain(1) = 2, image.chain(2) = 1; },
     kSysvSeed},
    // Relocations of higher symbols come first, which once stood for every symbol below them as checked.
    {"a SysV hash table of no symbols, and the sixth PLT relocation's symbol named past the strings",
     [](PackageImage& image) {
       image.loaded<uint64_t>(image.entry(DT_HASH).d_un.d_ptr) = 0;
       const auto& relocation = image.loaded<Elf64_Rela>(image.entry(DT_JMPREL).d_un.d_ptr + 5 * sizeof(Elf64_Rela));
       image.symbol(ELF64_R_SYM(relocation.r_info)).st_name = 0x10000;
     },
     kGoldSysvSeed},
    // What the init and fini arrays hold once relocated.
    {"DT_RELASZ cut to 24", [](PackageImage& image) { image.entry(DT_RELASZ).d_un.d_val = 24; }},
    {"the first init slot's relocation R_X86_64_NONE",
     [](PackageImage& image) {
       image.relocationOf(image.entry(DT_INIT_ARRAY).d_un.d_ptr).r_info = ELF64_R_INFO(0, R_X86_64_NONE);
     }},
    {"the first init slot's addend 2^44",
     [](PackageImage& image) {
       image.relocationOf(image.entry(DT_INIT_ARRAY).d_un.d_ptr).r_addend = static_cast<int64_t>(kOutside);
     }},
    {"the first init slot's addend in the data",
     [](PackageImage& image) {
       image.relocationOf(image.entry(DT_INIT_ARRAY).d_un.d_ptr).r_addend = image.data().p_vaddr;
     }},
    {"DT_INIT_ARRAYSZ grown by 32", [](PackageImage& image) { image.entry(DT_INIT_ARRAYSZ).d_un.d_val += 32; }},
    {"DT_INIT_ARRAY in the zeroed data",
     [](PackageImage& image) {
       const Elf64_Phdr& load = image.zeroFilled();
       image.entry(DT_INIT_ARRAY).d_un.d_ptr = (load.p_vaddr + load.p_filesz + 7) & ~uint64_t{7};
     }},
    {"packed relative relocations with empty bitmaps",
     [](PackageImage& image) {
       const uint64_t start = image.entry(DT_RELR).d_un.d_ptr;
       for (uint64_t at = 0; at < image.entry(DT_RELRSZ).d_un.d_val; at += 8) {
         uint64_t& word = image.loaded<uint64_t>(start + at);
         word = word & 1 ? 1 : word;
       }
       image.loaded<uint64_t>(start) = image.data().p_vaddr;  // the leading address, too, is some other word
     },
     kPackedSeed},
    {"the code segment's p_filesz 0", [](PackageImage& image) { image.code().p_filesz = 0; }},
    {"a fini slot's addend 2^44",
     [](PackageImage& image) {
       image.relocationOf(image.entry(DT_FINI_ARRAY).d_un.d_ptr).r_addend = static_cast<int64_t>(kOutside);
     }},
    // Relocations that the loader runs or asserts on.
    {"R_X86_64_IRELATIVE whose resolver is at 2^44", [](PackageImage& image) { resolveAt(image, kOutside); }},
    {"R_X86_64_IRELATIVE whose resolver is in the data",
     [](PackageImage& image) { resolveAt(image, image.data().p_vaddr); }},
    {"R_X86_64_COPY of symbol 0, 1 GiB long",
     [](PackageImage& image) {
       image.firstRelocation().r_info = ELF64_R_INFO(0, R_X86_64_COPY);
       image.symbol(0).st_size = uint64_t{1} << 30;
     }},
    {"DT_RELACOUNT past the leading relative relocations",
     [](PackageImage& image) { image.entry(DT_RELACOUNT).d_un.d_val = image.entry(DT_RELASZ).d_un.d_val / 24; },
     kBfdSeed},
    {"R_X86_64_TPOFF64 without PT_TLS",
     [](PackageImage& image) { image.firstRelocation().r_info = ELF64_R_INFO(0, R_X86_64_TPOFF64); }},
    {"R_X86_64_TLSDESC without PT_TLS",
     [](PackageImage& image) { image.firstRelocation().r_info = ELF64_R_INFO(0, R_X86_64_TLSDESC); }},
    {"R_X86_64_TPOFF64 of another library's function",
     [](PackageImage& image) {
       auto& relocation = image.loaded<Elf64_Rela>(image.entry(DT_JMPREL).d_un.d_ptr);
       relocation.r_info = ELF64_R_INFO(ELF64_R_SYM(relocation.r_info), R_X86_64_TPOFF64);
     },
     kBfdSeed},
    {"R_X86_64_SIZE64 of a weak symbol that no library defines",
     [](PackageImage& image) {
       image.loaded<Elf64_Rela>(image.entry(DT_JMPREL).d_un.d_ptr).r_info = ELF64_R_INFO(1, R_X86_64_SIZE64);
     },
     kLldSeed},
    {"an undefined symbol's value 2^44", [](PackageImage& image) { image.symbol(1).st_value = kOutside; }, kLldSeed},
    {"initial-exec data with PT_TLS retagged", [](PackageImage& image) { retagSegment(image, PT_TLS); },
     kInitialExecSeed},
    // Thread-local data that the loader cannot allocate, or does not know of.
    {"PT_TLS 2^40 long", [](PackageImage& image) { image.segment(PT_TLS).p_memsz = uint64_t{1} << 40; }, kBfdSeed},
    {"PT_TLS aligned to 2^40", [](PackageImage& image) { image.segment(PT_TLS).p_align = uint64_t{1} << 40; },
     kLldSeed},
    {"general-dynamic data with PT_TLS retagged", [](PackageImage& image) { retagSegment(image, PT_TLS); }, kBfdSeed},
    // Names that make the loader open a file of the system, or search long.
    {"DT_NEEDED /dev/stdin",
     [](PackageImage& image) {
       renameNeeded(image, {"/dev/stdin", 11});
     },
     kBfdSeed},
    {"DT_NEEDED 0 with DT_RUNPATH $ORIGIN",
     [](PackageImage& image) {
       renameNeeded(image, {"0\0$ORIGIN", 10});
       image.entry(DT_SYMENT) = {.d_tag = DT_RUNPATH, .d_un = {.d_val = image.entry(DT_NEEDED).d_un.d_val + 2}};
     },
     kBfdSeed},
    {"DT_NEEDED of 256 bytes", [](PackageImage& image) { needLongName(image, 256); }, kBfdSeed},
    {"DT_RUNPATH of one 64 KiB folder before a missing library",
     [](PackageImage& image) { searchOneLongFolder(image, DT_RUNPATH); }, kBfdSeed},
    {"DT_RPATH of one 64 KiB folder before a missing library",
     [](PackageImage& image) { searchOneLongFolder(image, DT_RPATH); }, kBfdSeed},
    // Tables that the loader reads whole.
    {"DT_GNU_HASH whose bloom filter of 16,384 words lies over unmapped pages",
     [](PackageImage& image) {
       // The head moves to a segment of its own, and the buckets and chains, which run up to the symbols, to another
       // past the filter, with unmapped pages between them.
       constexpr uint32_t kWords = 16384;
       const uint64_t table = image.entry(DT_GNU_HASH).d_un.d_ptr,
                      buckets = table + 16 + 8 * uint64_t{image.loaded<uint32_t>(table + 8)};
       const uint64_t size = image.entry(DT_SYMTAB).d_un.d_ptr - buckets;
       std::vector<uint8_t> head(&image.loaded<uint8_t>(table), &image.loaded<uint8_t>(table) + 16);
       const std::vector<uint8_t> kept(&image.loaded<uint8_t>(buckets), &image.loaded<uint8_t>(buckets) + size);
       std::memcpy(&head[8], &kWords, sizeof kWords);
       const uint64_t moved = image.pastLoads(), movedBuckets = moved + 16 + 8 * uint64_t{kWords};
       image.addLoad(PT_NOTE, moved, head.size());
       image.addLoad(PT_GNU_EH_FRAME, movedBuckets, size);
       std::ranges::copy(head, &image.loaded<uint8_t>(moved));
       std::ranges::copy(kept, &image.loaded<uint8_t>(movedBuckets));
       image.entry(DT_GNU_HASH).d_un.d_ptr = moved;
     },
     kBfdSeed},
    {"PT_GNU_PROPERTY whose note's descriptor claims 4 GiB, before zeroed memory and a gap",
     [](PackageImage& image) {
       const uint64_t address = image.pastLoads();
       image.addLoad(PT_GNU_EH_FRAME, address, 32, kPage);
       const uint32_t note[] = {4, 0xfffffff8, NT_GNU_PROPERTY_TYPE_0, 0x554e47, GNU_PROPERTY_X86_FEATURE_1_AND, 4,
                                3, 0};
       std::memcpy(&image.loaded<uint8_t>(address), note, sizeof note);
       image.segment(PT_NOTE) = {.p_type = PT_GNU_PROPERTY,
                                 .p_flags = PF_R,
                                 .p_offset = image.bytes.size() - 32,
                                 .p_vaddr = address,
                                 .p_paddr = address,
                                 .p_filesz = 32,
                                 .p_memsz = 32,
                                 .p_align = 8};
     },
     kBfdSeed},
    // Thread-local data that a symbol claims and its definition does not have.
    {"R_X86_64_TPOFF64 of a thread-local _Unwind_Resume",
     [](PackageImage& image) { relocateUnwinderAsThreadLocal(image, R_X86_64_TPOFF64); }, kBfdSeed},
    {"R_X86_64_TLSDESC of a thread-local _Unwind_Resume",
     [](PackageImage& image) { relocateUnwinderAsThreadLocal(image, R_X86_64_TLSDESC); }, kBfdSeed},
    {"DT_RUNPATH of 1,000 folders",
     [](PackageImage& image) {
       // The first segment grows over the file's padding, and the strings with it, to hold the path.
       Elf64_Phdr& first = image.segment(PT_LOAD);
       const uint64_t strings = image.entry(DT_STRTAB).d_un.d_ptr, path = first.p_filesz, end = path + 2000;
       first.p_filesz = first.p_memsz = end;
       for (uint64_t at = path; at + 1 < end; at += 2) image.loaded<char>(at) = 'x', image.loaded<char>(at + 1) = ':';
       image.loaded<char>(end - 1) = 0;
       image.entry(DT_STRSZ).d_un.d_val = end - strings;
       image.entry(DT_SYMENT) = {.d_tag = DT_RUNPATH, .d_un = {.d_val = path - strings}};
     },
     kBfdSeed},
    // Last, since every death test of a row runs the rows before it again in its own process.
    {"DT_NEEDED of 16 MiB", [](PackageImage& image) { needLongName(image, kSixteenMebibytes); }, kBfdSeed},
};

int countLoadedObjects() {
  int count = 0;
  dl_iterate_phdr([](dl_phdr_info*, size_t, void* counted) { return ++*static_cast<int*>(counted), 0; }, &count);
  return count;
}

int packageCount() {
  uint32_t count = 0;
  velkor_nn_get_trace_oppkg_info_size(0, &count);
  return static_cast<int>(count);
}

const VrekInterface_Functions_t& api() {
  const VrekInterface_t** providers = nullptr;
  uint32_t count = 0;
  VrekInterface_getProviders(&providers, &count);
  return providers[0]->functions;
}

constexpr char kPackageProvider[] = "scripted_provider";

// Each loads an image, answers its status and unloads what it has loaded.
struct PackageDoor {
  std::string_view name;
  uint32_t refusal;
  std::function<uint32_t(Bytes image, const std::string& path, const std::function<void()>& loaded)> load;
};

Vrek_BackendHandle_t createBackend() {
  EXPECT_EQ(daxel::DaxelProvider::getInstance().initialize(nullptr, std::make_unique<daxel::RouterVelkor>()), 0u);
  Vrek_BackendHandle_t backend = nullptr;
  EXPECT_EQ(api().backendCreate(nullptr, nullptr, &backend), 0u);
  return backend;
}

const PackageDoor kPackageDoors[] = {
    {"velkor_nn_load_op_pkg_buf", static_cast<uint32_t>(-1),
     [](Bytes image, const std::string&, const std::function<void()>& loaded) {
       char name[64] = {};
       const auto status = velkor_nn_load_op_pkg_buf(0, name, sizeof name, image.data(), image.size());
       if (status == 0) loaded(), velkor_nn_unload_op_pkg(0, name);
       return static_cast<uint32_t>(status);
     }},
    {"velkor_nn_load_op_pkg", static_cast<uint32_t>(-1),
     [](Bytes, const std::string& path, const std::function<void()>& loaded) {
       char name[64] = {};
       const auto status = velkor_nn_load_op_pkg(0, name, sizeof name, path.c_str());
       if (status == 0) loaded(), velkor_nn_unload_op_pkg(0, name);
       return static_cast<uint32_t>(status);
     }},
    {"backendRegisterOpPackage", VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND,
     [](Bytes, const std::string& path, const std::function<void()>& loaded) {
       const Vrek_BackendHandle_t backend = createBackend();
       const uint32_t status = api().backendRegisterOpPackage(backend, path.c_str(), kPackageProvider, nullptr);
       if (status == 0) loaded();
       api().backendFree(backend);
       daxel::DaxelProvider::getInstance().cleanup();
       return status;
     }},
    {"backendRegisterOpPackageFromBinary", VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND,
     [](Bytes image, const std::string&, const std::function<void()>& loaded) {
       const Vrek_BackendHandle_t backend = createBackend();
       const uint32_t status =
           api().backendRegisterOpPackageFromBinary(backend, image.data(), image.size(), kPackageProvider, nullptr);
       if (status == 0) loaded();
       api().backendFree(backend);
       daxel::DaxelProvider::getInstance().cleanup();
       return status;
     }},
    {"command 12", VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND,
     [](Bytes, const std::string& path, const std::function<void()>& loaded) {
       const uint32_t status = run(Request(FLAT_DATA_TYPE_OPPACKAGE_REGISTER).string(path).string(kPackageProvider));
       if (status == 0) loaded(), run(Request(FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER));
       return status;
     }},
};

// How a door took an image, as the exit code of the process that tried it.
// Apart from 1, with which the address sanitizer ends a process that faults.
enum Outcome : int { kAsExpected, kLoaded = 11, kOtherStatus, kLeftBehind, kNotLoaded };

int attemptAt(const PackageDoor& door, Bytes image, const std::string& path, bool intact) {
  const LogCapture log;
  const int objectsBefore = countLoadedObjects();
  bool wasLoaded = false;
  const uint32_t status =
      door.load(image, path, [&] { wasLoaded = packageCount() == 1 && countLoadedObjects() > objectsBefore; });
  if (packageCount() != 0 || countLoadedObjects() != objectsBefore) return kLeftBehind;
  if (intact) return status != 0 ? kOtherStatus : wasLoaded ? kAsExpected : kNotLoaded;
  if (status == 0) return kLoaded;
  const bool refusedFirst = log.contains("Unable to load op pkg") && !log.contains("Error attempting to load");
  return status == door.refusal && refusedFirst ? kAsExpected : kOtherStatus;
}

int attempt(const PackageDoor& door, const PackageImage& image, bool intact) {
  const sim::SharedBuffer file(image.bytes);
  return attemptAt(door, image.bytes, "/proc/self/fd/" + std::to_string(file.fd()), intact);
}

TEST(PackageImages, DamagedInsideTheirSizeAreRefusedThroughEveryDoorWithNothingLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto expect = [](const std::string& row, const PackageImage& image, bool intact) {
    for (const PackageDoor& door : kPackageDoors) {
      EXPECT_EXIT(std::_Exit(attempt(door, image, intact)), ::testing::ExitedWithCode(kAsExpected), "")
          << row << " through " << door.name << " (11 loaded, 12 another status, 13 left loaded, 14 not loaded)";
    }
  };
  for (const std::string& seed : {std::string(EXAMPLE_PACKAGE), kBfdSeed, kSysvSeed, kPackedSeed, kInitialExecSeed,
                                  kLldSeed, kSharedPagesSeed, kGoldCxxSeed}) {
    expect("the intact " + seed, PackageImage(seed), true);
  }
  for (const auto& [name, apply, package] : kImageDamages) {
    PackageImage image(package);
    apply(image);
    ASSERT_NE(image.bytes, PackageImage(package).bytes) << name;
    expect(std::string(name), image, false);
  }
}

bool takesPath(const PackageDoor& door) {
  return door.name.find("buf") == std::string_view::npos && door.name.find("Binary") == std::string_view::npos;
}

// A damage that the check refuses and that leaves the loader waiting on the process's input, which here never ends.
PackageImage readingInput() {
  PackageImage image(kBfdSeed);
  renameNeeded(image, {"/dev/stdin", 11});
  return image;
}

void waitForInputThatNeverComes() {
  int input[2];
  if (pipe(input) == 0) dup2(input[0], STDIN_FILENO);  // the end that writes stays open
}

// A child that waits longer than this has hung in the loader.
constexpr unsigned kWatchdogSeconds = 60;

// Of 4 GiB and more, which no buffer door takes: the file door maps it whole.
TEST(PackageFiles, OfMoreThan4GiBAreCheckedAsWhatTheLoaderMaps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + fmt::format("large-package-{}.so", getpid());
  const vrek::ScopedFile removed(path, true);
  for (const bool intact : {true, false}) {
    const PackageImage image = intact ? PackageImage(kBfdSeed) : readingInput();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size());
    std::filesystem::resize_file(path, (uint64_t{4} << 30) + kPage);
    for (const PackageDoor& door : kPackageDoors) {
      if (!takesPath(door)) continue;
      EXPECT_EXIT(
          (waitForInputThatNeverComes(), alarm(kWatchdogSeconds), std::_Exit(attemptAt(door, {}, path, intact))),
          ::testing::ExitedWithCode(kAsExpected), "")
          << (intact ? "the intact seed" : "DT_NEEDED /dev/stdin") << " of 4 GiB + 4 KiB through " << door.name;
    }
  }
}

// What the next test does in a process of its own, whose loader searches the folder that the environment names.
TEST(PackageFiles, DISABLED_NamedWithoutAFolderInTheLoadersSearchPath) {
  waitForInputThatNeverComes();
  for (const PackageDoor& door : kPackageDoors) {
    if (!takesPath(door)) continue;
    EXPECT_EQ(attemptAt(door, {}, "libintact_package.so", true), kAsExpected) << door.name;
    EXPECT_EQ(attemptAt(door, {}, "libdamaged_package.so", false), kAsExpected) << door.name;
  }
}

// A name without a folder is found where the loader finds it, and that file is checked and loaded.
TEST(PackageFiles, NamedWithoutAFolderAreTheFileThatTheLoaderFinds) {
  const std::filesystem::path folder = ::testing::TempDir() + fmt::format("package-folder-{}", getpid());
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(kBfdSeed, folder / "libintact_package.so");
  const std::vector<uint8_t> damaged = readingInput().bytes;
  std::ofstream(folder / "libdamaged_package.so", std::ios::binary)
      .write(reinterpret_cast<const char*>(damaged.data()), damaged.size());
  const std::string filter = "--gtest_filter=PackageFiles.DISABLED_NamedWithoutAFolderInTheLoadersSearchPath";
  const std::string search = "LD_LIBRARY_PATH=" + folder.string();
  char* arguments[] = {const_cast<char*>("skel_test"), const_cast<char*>(filter.c_str()),
                       const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  char* environment[] = {const_cast<char*>(search.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments, environment), 0);
  const int watched = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  pollfd ending = {.fd = watched, .events = POLLIN, .revents = 0};
  const bool ended = poll(&ending, 1, kWatchdogSeconds * 1000) == 1;
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(watched);
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(ended) << "a door hung in the loader";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a door took another file than the loader finds";
}

}  // namespace
}  // namespace vrek::testing::host
