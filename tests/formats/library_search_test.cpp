#include "formats/library_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vrek::testing {
namespace {

TEST(LibrarySearch, FindsANameWithoutAFolderWhereTheLoaderWould) {
  const std::filesystem::path top = std::filesystem::path(::testing::TempDir()) / fmt::format("search-{}", getpid());
  for (const char* folder : {"a", "b"}) {
    std::filesystem::create_directories(top / folder);
    std::ofstream(top / folder / "libsought.so") << "x";
  }
  const std::string a = (top / "a/libsought.so").string(), b = (top / "b/libsought.so").string();
  const struct {
    std::optional<std::string_view> runpath, rpath;
    std::string_view name;
    std::optional<std::string> found;
  } kCases[] = {
      {std::nullopt, "$ORIGIN/a:b", "libsought.so", a},
      {std::nullopt, "${ORIGIN}/none:$ORIGIN/b", "libsought.so", b},
      // A search path of the newer kind sets the older aside.
      {"$ORIGIN/b", "$ORIGIN/a", "libsought.so", b},
      // The loader leaves out a folder whose name it cannot expand.
      {"$UNKNOWN/a", std::nullopt, "libsought.so", std::nullopt},
      {std::nullopt, std::nullopt, "libsought.so", std::nullopt},
      {"$ORIGIN/a", std::nullopt, "sub/libsought.so", "sub/libsought.so"},
  };
  for (const auto& [runpath, rpath, name, found] : kCases) {
    EXPECT_EQ(findLibraryFile(name, {runpath, rpath, top.string()}), found)
        << runpath.value_or("-") << " " << rpath.value_or("-") << " " << name;
  }
  // A library that is loaded already is the one that the loader takes, wherever it lies.
  const std::optional<std::string> c = findLibraryFile("libc.so.6", {"$ORIGIN/a", std::nullopt, top.string()});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ends_with("/libc.so.6")) << *c;
  std::filesystem::remove_all(top);
}

}  // namespace
}  // namespace vrek::testing
