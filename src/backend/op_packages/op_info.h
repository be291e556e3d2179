// The operations that the backend offers.
#pragma once

#include <compare>
#include <set>
#include <string>

namespace vrek::daxel {

struct OpInfoEntry {
  std::string package;
  std::string operation;
  std::string backend = "DAXEL";

  auto operator<=>(const OpInfoEntry&) const = default;
};

using OpInfoSet = std::set<OpInfoEntry>;

// Those of the default package.
OpInfoSet getBuiltInOperations();

}  // namespace vrek::daxel
