// The functions with which op packages check an op's configuration, by package name.
#pragma once

#include <vrek/op_package.h>

#include <map>
#include <string>

#include "backend/guarded.h"
#include "backend/status.h"

namespace vrek::daxel {

class OpValidatorRegistry {
 public:
  // A package may have several.
  Status registerOpValidator(const char* packageName, VrekOpPackage_ValidateOpConfigFn_t validate);

  // Succeeds as soon as one of the package's functions does. They must not call back into the registry.
  Status validateOpConfig(const Vrek_OpConfig_t& config) const;

  void clear() { validators_.lock()->clear(); }

 private:
  Guarded<std::multimap<std::string, VrekOpPackage_ValidateOpConfigFn_t>> validators_;
};

// Where a package's ops run.
enum class OpPackageTarget : uint32_t { Default = 0, Cpu = 1, Daxel = 2 };

// A null text stands for the default: it becomes "DEFAULT", and leaves the target as it is.
bool parseOpPackageTarget(const char*& text, OpPackageTarget& target);

}  // namespace vrek::daxel
