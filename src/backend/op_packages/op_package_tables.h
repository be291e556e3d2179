// What op packages have told of their ops' parameters, through the staging maps of <vrek/op_package_tables.h>. The
// tables do not lock; their owner does.
#pragma once

#include <vrek/op_package_tables.h>

#include <map>
#include <vector>

namespace vrek::daxel {

using ParamOrderMap = kivra::ParamMap;
using OpParamOrderEntry = kivra::ParamConfig_t;

class OpPackageTables {
 public:
  enum class Refusal { None, ConflictingParamOrders, CorePerChannelOps };

  // Takes over what the package has staged. Nothing is kept of a package that is refused.
  Refusal takeStaged(const std::string& package);
  static void clearStaged();

  // The parameter orders lie in the packages' libraries. The other tables are copies, and stay.
  void forgetParamOrders() { paramOrders_.clear(); }

  const std::vector<OpParamOrderEntry>* getParamOrder(const char* package, const char* opType) const;
  bool isAxisParam(const char* package, const char* parameter) const;
  bool isPerChannelQuantizedOp(const char* package, const char* opType) const;

 private:
  bool checkParamOrderValidity(const std::string& package, const ParamOrderMap* staged) const;

  std::map<std::string, std::vector<const ParamOrderMap*>> paramOrders_;  // in order of registration
  std::map<std::string, std::set<std::string>> axisParams_;
  std::set<std::string> perChannelOps_;
};

}  // namespace vrek::daxel
