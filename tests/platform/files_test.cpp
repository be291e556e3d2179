/*
 * Checks the file, path, string and dynamic library helpers against real files and two small
 * libraries that each export a function named answer. The file tests work under the temporary
 * directory, with ScopedFile removing what is left. The library tests tell images apart by what
 * answer returns, or by whether the symbol can be found at all.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>

#include "platform/dynamic_library.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "testing/log_capture.h"

namespace vrek {
namespace {

using ::testing::ElementsAre;

std::string contentOf(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), {}};
}

TEST(Files, AFailedRenameKeepsTheDestination) {
  const std::string stem = ::testing::TempDir() + "rename_" + std::to_string(osGetPid());
  const std::string source = stem + ".new";
  {
    const ScopedFile destination(stem, true);
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the rename and the reads.
    std::ofstream(stem) << "old";
    EXPECT_FALSE(osRename(source, stem));
    EXPECT_EQ(contentOf(stem), "old");

    std::ofstream(source) << "newer";
    EXPECT_TRUE(osRename(source, stem));
    EXPECT_FALSE(osStat(source));
    EXPECT_FALSE(osIsDirectory(stem));
    EXPECT_TRUE(osIsDirectory(getDirName(stem)));

    const int fd = osOpen(stem, O_RDONLY, 0);
    char text[8] = {};
    EXPECT_EQ(osRead(fd, text, 2), 2);
    EXPECT_EQ(osGetFileSize(fd), 5);
    // Two of the five bytes of "newer" are read, and asking for the size has not moved the
    // position, so three remain. They overwrite "ne", and the zeroed array ends the string.
    EXPECT_EQ(osRead(fd, text, 7), 3);
    EXPECT_STREQ(text, "wer");
    osClose(fd);
    EXPECT_EQ(osGetFileSize(-1), -1);
  }
  EXPECT_FALSE(osStat(stem));
}

TEST(Paths, SplitAndJoinAgain) {
  // The parts are name, extension and directory. The last dot of the last component splits it, so
  // the dot in "/a.b/c" counts for nothing and ".rc" is all extension.
  const std::pair<std::string, PathParts> cases[] = {
      {"dir/archive.tar.gz", {"archive.tar", "gz", "dir"}},
      {"model", {"model", "", ""}},
      {"/a.b/c", {"c", "", "/a.b"}},
      {".rc", {"", "rc", ""}},
  };
  for (const auto& [path, parts] : cases) {
    EXPECT_EQ(splitPath(path), parts) << path;
    EXPECT_EQ(joinPath(parts), path);
    EXPECT_EQ(hasExtension(path), !parts.extension.empty());
  }
  // Without a slash the path itself comes back, where splitPath gives an empty directory.
  EXPECT_EQ(getDirName("model.bin"), "model.bin");
  EXPECT_EQ(getBaseName("/a/b/c.txt"), "c.txt");
  EXPECT_THAT(splitPathComponents("/a//b/"), ElementsAre("", "a", "", "b"));
}

TEST(Strings, CopiesStayInsideTheirBuffers) {
  char buffer[] = "#######";
  EXPECT_EQ(localStrlcpy(buffer, "abcdef", 0), 6u);
  // No terminator lies within the first 3 bytes, so nothing is appended and the result is 3 + 2 =
  // 5.
  EXPECT_EQ(localStrlcat(buffer, "ab", 3), 5u);
  EXPECT_STREQ(buffer, "#######");
  EXPECT_EQ(localStrlcpy(buffer, "abcdef", 4), 6u);
  EXPECT_EQ(localStrlcat(buffer, "xyz", 6), 6u);
  // "abc" has room for two more characters and the terminator within 6 bytes; the seventh byte is
  // still '#'.
  EXPECT_EQ(std::string(buffer, 7), std::string("abcxy\0#", 7));

  // Source and destination overlap: "abcx" moves up by one byte, which a plain forward copy would
  // smear into "aaaaa".
  EXPECT_EQ(memscpy(buffer + 1, 4, buffer, 7), 4u);
  EXPECT_STREQ(buffer, "aabcx");
  EXPECT_EQ(memscpy(buffer, 4, nullptr, 4), 0u);
  EXPECT_THAT(getEnvironmentValue("NO_SUCH", "key"),
              ::testing::FieldsAre(2, "Environment variable does not contain a value"));
}

int answerOf(void* library) { return reinterpret_cast<int (*)()>(kivra::os_dlsym(library, "answer"))(); }

void* loadImage(const char* path) {
  // The image is freed on return, while the library is still called afterwards.
  const std::string image = contentOf(path);
  return kivra::loadDynamicLibraryFromBuffer("package", image.data(), image.size());
}

TEST(DynamicLibrary, ImagesFromBuffersAreNotMistakenForEachOther) {
  void* one = loadImage(ANSWER_ONE_LIBRARY);
  void* two = loadImage(ANSWER_TWO_LIBRARY);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(answerOf(one), 1);
  EXPECT_EQ(answerOf(two), 2);
  EXPECT_EQ(kivra::os_dlclose(one), 0);
  // Loaded while two is open and one is closed, so an image taken for the closed one would answer
  // 1.
  void* twoAgain = loadImage(ANSWER_TWO_LIBRARY);
  EXPECT_EQ(answerOf(twoAgain), 2);
  kivra::os_dlclose(two);
  kivra::os_dlclose(twoAgain);

  const testing::LogCapture log;
  EXPECT_EQ(kivra::loadDynamicLibraryFromBuffer("junk", "junk", 4), nullptr);
  EXPECT_EQ(kivra::loadDynamicLibrary("/no/such.so"), nullptr);
  EXPECT_TRUE(log.contains(":1826::ERROR:Error attempting to load dynamic library junk from buffer: /"));
  EXPECT_TRUE(log.contains(":1811::ERROR:Error attempting to load dynamic library /no/such.so: /no/such.so"));
}

TEST(DynamicLibrary, FlagsChooseTheScope) {
  EXPECT_NE(osDlsym(kDlDefault, "dlopenbuf"), nullptr);
  EXPECT_EQ(osDlopen(ANSWER_ONE_LIBRARY, 8), nullptr);
  for (const auto& [flags, global] : {std::pair{2u, false}, std::pair{5u, true}}) {
    void* library = osDlopen(ANSWER_ONE_LIBRARY, flags);
    ASSERT_NE(library, nullptr) << osDlerror();
    auto* function = static_cast<char*>(osDlsym(library, "answer"));
    EXPECT_EQ(osDladdrSymbol(function + 1), function);
    // A null path opens the program's own scope, where a library's symbols show only if it was
    // loaded as global: flags 5 do that, flags 2 don't.
    EXPECT_EQ(osDlsym(osDlopen(nullptr, kDlNow), "answer"), global ? function : nullptr);
    EXPECT_EQ(osDlclose(library), 0);
  }
}

}  // namespace
}  // namespace vrek
