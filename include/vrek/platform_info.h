/* The hardware that a device stands for: a list of hardware devices, each with its cores. */
#pragma once

#include <stdint.h>

enum { VREK_DEVICE_PLATFORM_INFO_VERSION_1 = 1 };
enum { VREK_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1 = 1 };
enum { VREK_DEVICE_CORE_INFO_VERSION_1 = 1 };

typedef struct {
  uint32_t version;
  uint32_t coreId;
  uint32_t coreType;
  void* coreInfoExtension; /* specific to the backend */
} VrekDevice_CoreInfo_t;

typedef struct {
  uint32_t version;
  uint32_t deviceId;
  uint32_t deviceType;
  uint32_t numCores;
  VrekDevice_CoreInfo_t* cores;
  void* deviceInfoExtension; /* specific to the backend */
} VrekDevice_HardwareDeviceInfo_t;

typedef struct {
  uint32_t version;
  uint32_t numHwDevices;
  VrekDevice_HardwareDeviceInfo_t* hwDevices;
} VrekDevice_PlatformInfo_t;
