// Where the system's dynamic loader finds a library that is named without a folder: the folders of the object that
// asks for it, those of the environment, the system's cache of libraries and the system's own folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrek {

// The search paths of the object that needs or opens a library, as its dynamic section gives them, and the folder
// that its "$ORIGIN" names.
struct SearchPaths {
  std::optional<std::string_view> runpath, rpath;
  std::string origin;
};

// The file that the loader would open for `name`, which it takes as a path where the name holds a '/'; none where no
// folder holds it. Of the loader's folders of variants for particular processors, only the plain folder is searched.
std::optional<std::string> findLibraryFile(std::string_view name, const SearchPaths& asker);

// The folder of the file that the path names, as "$ORIGIN" names it.
std::string folderOf(const std::string& path);

// The search paths of the loaded object that holds the address, as for the library that opens a package.
SearchPaths searchPathsOfObjectAt(const void* address);

}  // namespace vrek
