#include "backend/op_packages/op_package_tables.h"

#include <vrek/op_config.h>

#include <algorithm>

#include "ops_framework/packages/package_names.h"

std::unordered_map<std::string, kivra::ParamMap*>& getPkgParamTmpMap() {
  static std::unordered_map<std::string, kivra::ParamMap*> staged;
  return staged;
}

std::unordered_map<std::string, std::set<std::string>*>& getPkgParamAxesTmpMap() {
  static std::unordered_map<std::string, std::set<std::string>*> staged;
  return staged;
}

std::unordered_map<std::string, std::set<std::string>*>& getPkgPerChannelOpsTmpMap() {
  static std::unordered_map<std::string, std::set<std::string>*> staged;
  return staged;
}

namespace vrek::daxel {
namespace {

std::string opKey(std::string_view package, std::string_view opType) {
  return std::string(package).append("::").append(opType);
}

bool isCoreOp(const std::string& key) { return key.starts_with(opKey(kivra::kDefaultPackageName, "")); }

std::set<std::string> takeNames(std::unordered_map<std::string, std::set<std::string>*>& staged,
                                const std::string& package) {
  const auto entry = staged.extract(package);
  return entry && entry.mapped() ? *entry.mapped() : std::set<std::string>{};
}

// Only scalars can agree, and their values are compared as floats whatever their type.
bool sameDefault(const Vrek_Param_t* one, const Vrek_Param_t* other) {
  if (!one || !other) return one == other;
  return one->paramType == VREK_PARAMTYPE_SCALAR && other->paramType == VREK_PARAMTYPE_SCALAR &&
         one->scalar.dataType == other->scalar.dataType && one->scalar.floatValue == other->scalar.floatValue;
}

bool sameParam(const OpParamOrderEntry& one, const OpParamOrderEntry& other) {
  if (one.name != other.name || one.mandatory != other.mandatory) return false;
  return one.mandatory || sameDefault(static_cast<const Vrek_Param_t*>(one.default_value),
                                      static_cast<const Vrek_Param_t*>(other.default_value));
}

// Of the ops that both have.
bool ordersAgree(const ParamOrderMap& one, const ParamOrderMap& other) {
  return std::ranges::all_of(one, [&](const auto& row) {
    const auto same = other.find(row.first);
    return same == other.end() || std::ranges::equal(row.second, same->second, sameParam);
  });
}

}  // namespace

OpPackageTables::Refusal OpPackageTables::takeStaged(const std::string& package) {
  const auto orders = getPkgParamTmpMap().extract(package);
  std::set<std::string> perChannelOps = takeNames(getPkgPerChannelOpsTmpMap(), package);
  std::set<std::string> axes = takeNames(getPkgParamAxesTmpMap(), package);

  if (orders && !checkParamOrderValidity(package, orders.mapped())) return Refusal::ConflictingParamOrders;
  if (std::ranges::any_of(perChannelOps, isCoreOp)) return Refusal::CorePerChannelOps;

  if (orders && !orders.mapped()->empty()) paramOrders_[package].push_back(orders.mapped());
  perChannelOps_.merge(perChannelOps);
  if (package != kivra::kDefaultPackageName) axisParams_[package].merge(axes);
  return Refusal::None;
}

void OpPackageTables::clearStaged() {
  getPkgParamTmpMap().clear();
  getPkgParamAxesTmpMap().clear();
  getPkgPerChannelOpsTmpMap().clear();
}

bool OpPackageTables::checkParamOrderValidity(const std::string& package, const ParamOrderMap* staged) const {
  if (!staged) return false;
  if (staged->empty()) return true;
  if (package == kivra::kDefaultPackageName) return false;
  const auto earlier = paramOrders_.find(package);
  return earlier == paramOrders_.end() ||
         std::ranges::all_of(earlier->second, [&](const ParamOrderMap* known) { return ordersAgree(*staged, *known); });
}

const std::vector<OpParamOrderEntry>* OpPackageTables::getParamOrder(const char* package, const char* opType) const {
  if (!package || !opType || !paramOrders_.contains(package)) return nullptr;
  for (const ParamOrderMap* orders : paramOrders_.at(package)) {
    if (const auto row = orders->find(opKey(package, opType)); row != orders->end()) return &row->second;
  }
  return nullptr;
}

bool OpPackageTables::isAxisParam(const char* package, const char* parameter) const {
  const auto axes = axisParams_.find(package);
  return axes != axisParams_.end() && axes->second.contains(parameter);
}

bool OpPackageTables::isPerChannelQuantizedOp(const char* package, const char* opType) const {
  return perChannelOps_.contains(opKey(package, opType));
}

}  // namespace vrek::daxel
