#include "backend/settings/settings_store.h"

#include <mutex>

#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

const char* typeName(const SettingValue& value) {
  constexpr const char* kNames[] = {"bool", "int32_t", "uint32_t", "uint64_t"};
  return kNames[value.index()];
}

}  // namespace

UntypedSettingsStore::UntypedSettingsStore(uint32_t count, std::span<const SettingRow> rows) : settings_(count) {
  for (const SettingRow& row : rows) {
    if (row.byDefault) settings_.at(row.id) = {SettingStatus::Default, *row.byDefault};
  }
}

void UntypedSettingsStore::setById(uint32_t id, SettingValue value, SettingStatus status) {
  if (status != SettingStatus::Default && status != SettingStatus::Override) {
    return API_ERROR("Setting error, status is %u, it should be OVERRIDE(2) or DEFAULT(1)\n",
                     static_cast<uint32_t>(status));
  }
  if (id >= settings_.size()) {
    return API_ERROR("Attempted to set an out-of-bound setting %u, bound is %zu\n", id, settings_.size());
  }

  const std::lock_guard lock(mutex_);
  Setting& setting = settings_[id];
  if (setting.status != SettingStatus::NotSet && setting.value.index() != value.index()) {
    API_ERROR("Attempted to set a different type %s for setting %u of type %s\n", typeName(value), id,
              typeName(setting.value));
  } else if (setting.status == SettingStatus::Override && status == SettingStatus::Default) {
    API_WARNING("Attempted to set a default value of type %s for setting %u which is already set\n", typeName(value),
                id);
  } else {
    setting = {status, value};
  }
}

Setting UntypedSettingsStore::getById(uint32_t id) const {
  if (id >= settings_.size()) {
    API_ERROR("Attempted to check existance of an out-of-bound setting %u\n", id);
    return {SettingStatus::OutOfBounds, {}};
  }
  const std::shared_lock lock(mutex_);
  return settings_[id];
}

SettingValue UntypedSettingsStore::getLike(uint32_t id, SettingValue zero) const {
  if (id >= settings_.size()) return API_FAIL(zero, "Attempted to get an out-of-bound setting %u\n", id);
  const Setting setting = getById(id);
  if (setting.status == SettingStatus::NotSet) return zero;
  if (setting.value.index() != zero.index()) {
    return API_FAIL(zero, "Attempted to get a different type %s for setting %u of type %s\n", typeName(zero), id,
                    typeName(setting.value));
  }
  return setting.value;
}

}  // namespace vrek::daxel
