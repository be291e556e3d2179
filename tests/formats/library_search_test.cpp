#include "formats/library_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
  // The loader opens whatever it meets first, and would wait on a pipe.
  std::filesystem::create_directories(top / "piped");
  ASSERT_EQ(mkfifo((top / "piped/libsought.so").c_str(), 0600), 0);
  const std::string a = (top / "a/libsought.so").string(), b = (top / "b/libsought.so").string();
  const std::string piped = (top / "piped/libsought.so").string();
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
      {"$ORIGIN/piped:$ORIGIN/a", std::nullopt, "libsought.so", piped},
      {"$ORIGIN/a", std::nullopt, "sub/libsought.so", "sub/libsought.so"},
  };
  for (const auto& [runpath, rpath, name, found] : kCases) {
    EXPECT_EQ(findLibraryFile(name, {runpath, rpath, top.string()}), found)
        << runpath.value_or("-") << " " << rpath.value_or("-") << " " << name;
  }
  EXPECT_FALSE(isRegularFile(piped));
  EXPECT_TRUE(isRegularFile(a));
  // Where "$ORIGIN" names no folder, the loader leaves out the folders that name it.
  const std::string originThenB = "$ORIGIN/a:" + top.string() + "/b";
  EXPECT_EQ(findLibraryFile("libsought.so", {originThenB, std::nullopt, std::nullopt}), b);
  // A library that is loaded already is the one that the loader takes, wherever it lies.
  const std::optional<std::string> c = findLibraryFile("libc.so.6", {"$ORIGIN/a", std::nullopt, top.string()});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ends_with("/libc.so.6")) << *c;
  std::filesystem::remove_all(top);
}

}  // namespace
}  // namespace vrek::testing
