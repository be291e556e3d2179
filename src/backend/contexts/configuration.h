// A client's options for a context. A creation walks its list several times, since some options must be known before
// the context has a device, some need the device, and the rest need the graphs.
//
// Options are applied in order. The first refusal ends a walk, and those before it stay applied.
#pragma once

#include <vrek/context.h>
#include <vrek/daxel_config.h>

#include <vector>

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// Ended by a null pointer. A null list is an empty one.
using ContextConfigs = const VrekContext_Config_t* const*;

enum class ContextConfigStage { SetConfig, GraphInit, EmptyCreation };

Status validateContextConfigsBeforeCreation(ContextConfigs configs);
// Those that need the device. `existingContext` is true for a context of a list.
Status applyAdditionalContextConfigs(Bundle& bundle, DaxelContext& context, const DaxelDevice& device,
                                     bool existingContext, ContextConfigs configs);
Status applyContextConfigs(Bundle& bundle, DaxelContext& context, ContextConfigs configs, ContextConfigStage stage);

// Null for any other option than the custom one.
inline const VrekDaxelContext_CustomConfig_t* customConfigOf(const VrekContext_Config_t& config) {
  if (config.option != VREK_CONTEXT_CONFIG_OPTION_CUSTOM) return nullptr;
  return static_cast<const VrekDaxelContext_CustomConfig_t*>(config.customConfig);
}

// A copy of a list for the GraphInit stage, which can come long after the client's list has gone. That stage reads no
// arrays of names, so they are not copied.
class KeptConfigs {
 public:
  explicit KeptConfigs(ContextConfigs configs);
  KeptConfigs(const KeptConfigs&) = delete;
  KeptConfigs& operator=(const KeptConfigs&) = delete;

  // Null if the original was.
  ContextConfigs list() const { return list_.empty() ? nullptr : list_.data(); }

 private:
  struct Entry {
    VrekContext_Config_t config;
    VrekDaxelContext_CustomConfig_t custom;
  };

  std::vector<Entry> entries_;
  std::vector<const VrekContext_Config_t*> list_;
};

}  // namespace vrek::daxel
