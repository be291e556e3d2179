/*
 * Passes custom device options to the router and, for a device that involves the extension, brings
 * its contexts and the client's extension record up to date. The router acts first, because the
 * values handed on are read from the device afterwards.
 */
#include "backend/devices/custom_config.h"

#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

constexpr uint32_t kExtensionVersion = 1;

template <typename T>
std::vector<uint32_t> handlesOf(const HandleMap<T>& registry) {
  std::vector<uint32_t> handles;
  // Works on a snapshot, so an object may leave the registry before its handle is used.
  for (const auto& [handle, object] : registry.snapshot()) handles.push_back(handle);
  return handles;
}

VrekDaxelDevice_Extension_t* findExtensionRecord(DeviceConfigs configs) {
  for (const VrekDevice_Config_t* config : configs) {
    if (config->option != VREK_DEVICE_CONFIG_OPTION_CUSTOM) continue;
    const auto* custom = static_cast<const VrekDaxelDevice_CustomConfig_t*>(config->customConfig);
    // The first extension option with a record wins; one without a record is passed over.
    if (custom->option == VREK_DAXEL_DEVICE_CONFIG_EXTENSION && custom->extension) return custom->extension;
  }
  return nullptr;
}

Status manageExtension(Bundle& bundle, DaxelDevice& device, DeviceConfigs configs) {
  const Status status = bundle.router->manageExtensionUsecase(
      device, {handlesOf(bundle.devices), handlesOf(bundle.contexts), handlesOf(bundle.graphs)});
  // Done before the status is looked at, so the contexts agree with the device's flag even after a
  // failure. A handle whose context has gone is skipped.
  for (const uint32_t handle : device.getContextHandles()) {
    if (const auto context = bundle.contexts.get(handle)) context->usesExtension = device.usesExtension;
  }
  if (status) return API_FAIL(status, "Failed to manage DAXEL extension skel from custom config\n");

  VrekDaxelDevice_Extension_t* record = findExtensionRecord(configs);
  if (!record) return VREK_SUCCESS;
  // The version is checked before anything is written to the client's record.
  if (record->version != kExtensionVersion) {
    return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Unsupported daxelextension version %u\n", record->version);
  }
  // The client gets a borrowed pointer into the device's string, valid only until that string
  // changes or the device goes.
  record->name = device.extensionName.c_str();
  return VREK_SUCCESS;
}

}  // namespace

Status applyCustomConfig(Bundle& bundle, DaxelDevice& device, const VrekDevice_Config_t& config, bool creating) {
  API_VERBOSE("Validating device config %p\n", static_cast<const void*>(&config));
  const auto* custom = static_cast<const VrekDaxelDevice_CustomConfig_t*>(config.customConfig);
  if (!custom) return API_FAIL(VREK_DEVICE_ERROR_INVALID_CONFIG, "Invalid config passed\n");
  API_VERBOSE("Setting device config %p via router\n", static_cast<const void*>(&config));
  return bundle.router->applyDeviceConfig(device, *custom, creating);
}

bool involvesExtension(const DaxelDevice& device) {
  // Either is enough: the extension is in use already, or the setting asks for it. An unset
  // setting counts as false.
  return device.usesExtension || device.settings.getOr(DeviceDaxelSettings::kExtensionUseCase, false);
}

Status deviceCheckDaxelExtensionUsecase(Bundle& bundle, DaxelDevice& device, DeviceConfigs configs) {
  const Status status = involvesExtension(device) ? manageExtension(bundle, device, configs) : VREK_SUCCESS;
  if (status) API_ERROR("Failed to populate DAXEL extension config with updated values\n");
  return status;
}

}  // namespace vrek::daxel
