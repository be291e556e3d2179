// Splits and joins path names as text, without looking at any file.
#pragma once

#include <string>
#include <vector>

namespace vrek {

// The text before, or after, the last '/'. A path without one is answered whole by all four.
std::string getDirName(const std::string& path);
std::string getBaseName(const std::string& path);
inline std::string getParentPath(const std::string& path) { return getDirName(path); }
inline std::string getFileName(const std::string& path) { return getBaseName(path); }

inline bool isAbsolutePath(const std::string& path) { return path.starts_with('/'); }

struct PathParts {
  std::string stem;
  std::string extension;  // After the file name's last '.'.
  std::string directory;

  bool operator==(const PathParts&) const = default;
};

PathParts splitPath(const std::string& path);
std::string joinPath(const PathParts& parts);
bool hasExtension(const std::string& path);

// A leading '/' gives an empty first piece; a trailing one gives none.
std::vector<std::string> splitPathComponents(const std::string& path);

inline std::string makeLibraryName(const std::string& name) { return "lib" + name + ".so"; }

}  // namespace vrek
