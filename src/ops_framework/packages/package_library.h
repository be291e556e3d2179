// The shared library of an op package. Whatever points into it holds a reference: the package registry, the entries of
// the op registry, and through those every graph with one of its ops. The last reference runs the package's teardown
// and closes the library.
#pragma once

#include <oketa/op_package.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// A package registers its ops by calling back, before it has told its name. While a `PackageLoad` exists, what its
// thread registers waits in it, until the package's name is known and the ops are found to lie under that name; then
// they belong to its library, and unless the load is kept they are removed again with it.
//
// A package's code may load another package. The inner load then has its thread to itself, declarations included,
// and the outer one goes on where it was when the inner one ends.
class PackageLoad {
 public:
  using Registration = std::function<void(const std::shared_ptr<PackageLibrary>& owner)>;

  PackageLoad();
  PackageLoad(const PackageLoad&) = delete;
  ~PackageLoad();

  const std::shared_ptr<PackageLibrary>& library() const { return library_; }
  void keep() { kept_ = true; }
  // Whether the package tried to register a name that was taken.
  bool clashed() const { return clashed_; }

  // Logs the first op that the package registered outside `package::`, or as another package, or declared under
  // another package's name or signature, and answers false.
  bool claims_only_own_ops(std::string_view package) const;
  // Registers what the package claimed. Throws if a name is taken.
  void register_claims();

  // Registers the op `name` now, with a null owner, outside a load; inside one, when the load registers its claims.
  // `package` is the package that the registration names, if it names one.
  static void claim(std::string name, std::string package, Registration registration);
  // Whether this thread is loading a package.
  static bool under_way();
  static void note_clash();
  // The library of the load under way, which owns what is registered now. Outside a load, one that stands for none.
  static std::shared_ptr<PackageLibrary> current_library();

 private:
  struct Claim {
    std::string name;
    std::string package;
    Registration registration;
  };

  std::shared_ptr<PackageLibrary> library_ = std::make_shared<PackageLibrary>();
  PackageLoad* interrupted_;
  std::map<std::string, PackageOpList*> interrupted_declarations_;
  std::vector<Claim> claims_;
  bool kept_ = false;
  bool clashed_ = false;
};

}  // namespace kivra
