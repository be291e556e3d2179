/*
 * Cuts path names at the last '/' and the file name's last '.', and joins the parts again, by
 * string operations alone.
 */
#include "platform/paths.h"

#include <sstream>

namespace vrek {

std::string getDirName(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string getBaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

PathParts splitPath(const std::string& path) {
  const std::string file = getBaseName(path);
  const size_t dot = file.rfind('.');
  // Only the last dot counts, and none in a directory: "a.d/b.tar.gz" gives stem "b.tar",
  // extension "gz" and directory "a.d".
  return {.stem = file.substr(0, dot),
          .extension = dot == std::string::npos ? "" : file.substr(dot + 1),
          .directory = file.size() == path.size() ? "" : getDirName(path)};
}

std::string joinPath(const PathParts& parts) {
  std::string path = parts.directory.empty() ? parts.stem : parts.directory + '/' + parts.stem;
  if (!parts.extension.empty()) path += '.' + parts.extension;
  return path;
}

bool hasExtension(const std::string& path) { return !splitPath(path).extension.empty(); }

std::vector<std::string> splitPathComponents(const std::string& path) {
  std::vector<std::string> pieces;
  std::istringstream stream(path);
  // Doubled slashes give empty pieces: "/a//b/" becomes "", "a", "" and "b".
  for (std::string piece; std::getline(stream, piece, '/');) pieces.push_back(piece);
  return pieces;
}

}  // namespace vrek
