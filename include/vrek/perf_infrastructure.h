/* The functions through which a client votes for clocks and voltages and sets how the DSP's heap grows. Votes are made
 * under a power configuration id, and last until it is destroyed. */
#pragma once

#include <vrek/common.h>

/* clang-format off */
#define VREK_DAXEL_PERF_ERROR_INVALID_HANDLE      UINT64_C(13000)
#define VREK_DAXEL_PERF_ERROR_INVALID_INPUT       UINT64_C(13001)
#define VREK_DAXEL_PERF_ERROR_UNSUPPORTED_CONFIG  UINT64_C(13002)
#define VREK_DAXEL_PERF_ERROR_UNSUPPORTED         UINT64_C(13004)
#define VREK_DAXEL_PERF_ERROR_FAILED              UINT64_C(13006)
/* clang-format on */

/* Legacy voltage corners lie below the expanded ones. */
enum {
  VREK_DAXEL_CORNER_DISABLE = 0,
  VREK_DAXEL_CORNER_LEGACY_BUS_MAX = 160,
  VREK_DAXEL_CORNER_EXPANDED_MIN = 0x100,
  VREK_DAXEL_CORNER_EXPANDED_MAX = 0xFFFF,
  VREK_DAXEL_CLK_PERF_MAX = 0xFF,
};

typedef struct {
  uint32_t min;
  uint32_t target;
  uint32_t max;
} VrekDaxelPerf_Corners_t;

/* A value counts only when the `set` word before it is not 0. */
typedef struct {
  uint32_t contextId; /* the power configuration id */
  uint32_t setDcvsEnable;
  uint32_t dcvsEnable;
  uint32_t powerMode;
  uint32_t setSleepLatency;
  uint32_t sleepLatency;
  uint32_t setSleepDisable;
  uint32_t sleepDisable;
  uint32_t setBusParams;
  VrekDaxelPerf_Corners_t busCorners;
  uint32_t setCoreParams;
  VrekDaxelPerf_Corners_t coreCorners;
} VrekDaxelPerf_DcvsV3_t;

typedef struct {
  uint32_t contextId;
  uint32_t platformWords[5]; /* handed to the platform as they are */
  uint32_t setBusParams;
  VrekDaxelPerf_Corners_t busCorners;
  uint32_t setCoreParams;
  VrekDaxelPerf_Corners_t coreCorners;
  uint32_t corePerfMode;
  uint32_t busPerfMode;
} VrekDaxelPerf_DcvsV3Exp_t;

typedef struct {
  uint32_t mode;
  VrekDaxelPerf_Corners_t corners;
  uint32_t perfMode;
} VrekDaxelPerf_DulmarV2_t;

typedef struct {
  VrekDaxelPerf_Corners_t corners;
  uint32_t perfMode;
} VrekDaxelPerf_Ceng_t;

typedef uint32_t VrekDaxelPerf_PowerOption_t;
enum {
  VREK_DAXEL_POWER_DCVS_V3 = 1,
  VREK_DAXEL_POWER_RPC_CONTROL_LATENCY = 2,
  VREK_DAXEL_POWER_RPC_POLLING_TIME = 3,
  VREK_DAXEL_POWER_DULMAR_TIMEOUT = 4,
  VREK_DAXEL_POWER_DULMAR_V2 = 5,
  VREK_DAXEL_POWER_ADAPTIVE_POLLING_TIME = 6,
  VREK_DAXEL_POWER_DDR_PERF_MODE = 7,
  VREK_DAXEL_POWER_CENG = 8,
  VREK_DAXEL_POWER_DCVS_V3_EXP = 9,
  VREK_DAXEL_POWER_CENG_EXP = 10,
};

typedef struct {
  VrekDaxelPerf_PowerOption_t option; /* selects the member below */
  union {
    VrekDaxelPerf_DcvsV3_t dcvsV3;
    uint32_t rpcControlLatency;
    uint32_t rpcPollingTime;
    uint32_t dulmarTimeoutUs;
    VrekDaxelPerf_DulmarV2_t dulmarV2;
    uint32_t adaptivePollingTime;
    uint32_t ddrPerfMode;
    VrekDaxelPerf_Ceng_t ceng; /* for both of its options */
    VrekDaxelPerf_DcvsV3Exp_t dcvsV3Exp;
  };
} VrekDaxelPerf_PowerConfig_t;

enum { VREK_DAXEL_MEMORY_GROW_SIZE = 1 };

typedef struct {
  uint32_t option;
  uint32_t growSize;
} VrekDaxelPerf_MemoryConfig_t;

/* Lists of configurations end with a null pointer. */
typedef struct {
  Vrek_ErrorHandle_t (*createPowerConfigId)(uint32_t deviceId, uint32_t coreId, uint32_t* powerConfigId);
  Vrek_ErrorHandle_t (*destroyPowerConfigId)(uint32_t powerConfigId);
  Vrek_ErrorHandle_t (*setPowerConfig)(uint32_t powerConfigId, const VrekDaxelPerf_PowerConfig_t** configs);
  Vrek_ErrorHandle_t (*setMemoryConfig)(uint32_t deviceId, uint32_t coreId,
                                        const VrekDaxelPerf_MemoryConfig_t** configs);
} VrekDaxelPerf_Infrastructure_t;

enum { VREK_DAXEL_INFRASTRUCTURE_PERF = 0 };

typedef struct {
  uint32_t type;
  VrekDaxelPerf_Infrastructure_t perf;
} VrekDaxelDevice_Infrastructure_t;
