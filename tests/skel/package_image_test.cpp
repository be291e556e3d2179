// Package images damaged inside their size, through every door that loads one. The system's loader believes an
// image's headers, so each damage would end the process inside it: each row runs in a process of its own, and one that
// ends otherwise than the row expects fails that row alone and tells how it ended.
#include <elf.h>
#include <link.h>
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "backend/provider/provider.h"
#include "backend/router/router_velkor.h"
#include "sim/shared_buffer.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

constexpr uint64_t kPage = 4096;
// Far past the package's few pages, where nothing is ever mapped.
constexpr uint64_t kOutside = uint64_t{1} << 44;
// A tag that the loader does not know, and passes over.
constexpr int64_t kUnknownTag = DT_LOOS + 0xd;

// A package that the tests build, whose headers a row damages in place. Its loadable segments are, in order, read-only
// data, code, data made read-only after relocation, and data.
class PackageImage {
 public:
  explicit PackageImage(const char* path = EXAMPLE_PACKAGE) {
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

  std::vector<uint8_t> bytes;

 private:
  template <typename T>
  T& at(uint64_t offset) {
    if (offset + sizeof(T) > bytes.size()) throw std::out_of_range("past the package's end");
    return *reinterpret_cast<T*>(&bytes[offset]);
  }
};

struct ImageDamage {
  std::string_view name;
  std::function<void(PackageImage&)> apply;
  const char* package = EXAMPLE_PACKAGE;  // the C++ one has version records
};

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

int attempt(const PackageDoor& door, const PackageImage& image, bool intact) {
  const LogCapture log;
  const int objectsBefore = countLoadedObjects();
  const sim::SharedBuffer file(image.bytes);
  bool wasLoaded = false;
  const uint32_t status = door.load(image.bytes, "/proc/self/fd/" + std::to_string(file.fd()),
                                    [&] { wasLoaded = packageCount() == 1 && countLoadedObjects() > objectsBefore; });
  if (packageCount() != 0 || countLoadedObjects() != objectsBefore) return kLeftBehind;
  if (intact) return status != 0 ? kOtherStatus : wasLoaded ? kAsExpected : kNotLoaded;
  if (status == 0) return kLoaded;
  const bool refusedFirst = log.contains("Unable to load op pkg") && !log.contains("Error attempting to load");
  return status == door.refusal && refusedFirst ? kAsExpected : kOtherStatus;
}

TEST(PackageImages, DamagedInsideTheirSizeAreRefusedThroughEveryDoorWithNothingLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto expect = [](const std::string& row, const PackageImage& image, bool intact) {
    for (const PackageDoor& door : kPackageDoors) {
      EXPECT_EXIT(std::_Exit(attempt(door, image, intact)), ::testing::ExitedWithCode(kAsExpected), "")
          << row << " through " << door.name << " (11 loaded, 12 another status, 13 left loaded, 14 not loaded)";
    }
  };
  expect("the intact package", PackageImage(), true);
  for (const auto& [name, apply, package] : kImageDamages) {
    PackageImage image(package);
    apply(image);
    ASSERT_NE(image.bytes, PackageImage(package).bytes) << name;
    expect(std::string(name), image, false);
  }
}

}  // namespace
}  // namespace vrek::testing::host
