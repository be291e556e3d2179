/* A device is the choice of hardware on which contexts are placed. */
#pragma once

#include <vrek/common.h>
#include <vrek/platform_info.h>

typedef uint32_t VrekDevice_ConfigOption_t;
enum {
  VREK_DEVICE_CONFIG_OPTION_CUSTOM = 0,
  VREK_DEVICE_CONFIG_OPTION_PLATFORM_INFO = 1,
};

typedef struct {
  VrekDevice_ConfigOption_t option; /* selects the member below */
  union {
    void* customConfig; /* a VrekDaxelDevice_CustomConfig_t */
    VrekDevice_PlatformInfo_t* platformInfo;
  };
} VrekDevice_Config_t;
