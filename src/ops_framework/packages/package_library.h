// The shared library of an op package. Whatever points into it holds a reference: the package registry, the entries of
// the op registry, and through those every graph with one of its ops. The last reference runs the package's teardown
// and closes the library.
#pragma once

#include <memory>

namespace kivra {

struct PackageLibrary {
  PackageLibrary() = default;
  PackageLibrary(const PackageLibrary&) = delete;
  ~PackageLibrary();

  void* handle = nullptr;  // Null if somebody else has opened the library.
  void (*teardown)() = nullptr;
  // The same library, loaded again while graphs kept this one open. It has taken over the teardown.
  std::shared_ptr<PackageLibrary> successor;
};

// A package registers its ops by calling back. While a `PackageLoad` exists, the ops that its thread registers belong
// to its library, and unless it is kept they are removed again with it.
class PackageLoad {
 public:
  PackageLoad();
  PackageLoad(const PackageLoad&) = delete;
  ~PackageLoad();

  const std::shared_ptr<PackageLibrary>& library() const { return library_; }
  void keep() { kept_ = true; }
  // Whether the package tried to register a name that was taken.
  bool clashed() const { return clashed_; }

  // The owner of an op that is registered now. Outside a load, one that stands for no library.
  static std::shared_ptr<PackageLibrary> current_library();
  static void note_clash();

 private:
  std::shared_ptr<PackageLibrary> library_ = std::make_shared<PackageLibrary>();
  bool kept_ = false;
  bool clashed_ = false;
};

}  // namespace kivra
