// Where the system's dynamic loader finds a library that is named without a folder: the folders of the object that
// asks for it, those of the environment, the system's cache of libraries and the system's own folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrek {

// The search paths of the object that needs or opens a library, as its dynamic section gives them, and the folder
// that its "$ORIGIN" names: none where it names no folder, and the loader leaves out the folders that name it.
struct SearchPaths {
  std::optional<std::string_view> runpath, rpath;
  std::optional<std::string> origin;
};

// The file that the loader would open for `name`, which it takes as a path where the name holds a '/': the first path
// of its search at which the file system holds anything, which the loader opens whatever it is (a pipe, on which it
// would wait, or a folder); none where no folder holds it. Of the loader's folders of variants for particular
// processors, only the plain folder is searched.
std::optional<std::string> findLibraryFile(std::string_view name, const SearchPaths& asker);

// Whether the path names a regular file, or a link to one.
bool isRegularFile(const std::string& path);

// The folder of the file that the path names, as "$ORIGIN" names it.
std::string folderOf(const std::string& path);

// The search paths of the loaded object that holds the address, as for the library that opens a package.
SearchPaths searchPathsOfObjectAt(const void* address);

}  // namespace vrek
