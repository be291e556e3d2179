/* A graph is a network that can be executed. It belongs to a context and is freed with it. */
#pragma once

#include <vrek/common.h>
#include <vrek/priority.h>

typedef uint32_t VrekGraph_ConfigOption_t;
enum {
  VREK_GRAPH_CONFIG_OPTION_CUSTOM = 0,
  VREK_GRAPH_CONFIG_OPTION_PRIORITY = 3,
  VREK_GRAPH_CONFIG_OPTION_PROFILE_HANDLE = 4,
  VREK_GRAPH_CONFIG_OPTION_SET_PROFILING_STATE = 5,
  VREK_GRAPH_CONFIG_OPTION_SET_PROFILING_NUM_EXECUTIONS = 6,
  VREK_GRAPH_CONFIG_OPTION_FLAG = 7,
  VREK_GRAPH_CONFIG_OPTION_UNDEFINED = 0x7FFFFFFF,
};

typedef struct {
  VrekGraph_ConfigOption_t option; /* selects the member below */
  union {
    void* customConfig; /* a VrekDaxelGraph_CustomConfig_t */
    Vrek_Priority_t priority;
    uint8_t flag;
  };
} VrekGraph_Config_t;

typedef uint32_t VrekGraph_ExecutionEnvironmentOption_t;
enum {
  VREK_GRAPH_ENV_OPTION_BIND_MEM_HANDLES = 0,
  VREK_GRAPH_ENV_OPTION_POPULATE_CLIENT_BUFS = 1,
};

typedef struct {
  VrekGraph_ExecutionEnvironmentOption_t option;
} VrekGraph_ExecutionEnvironment_t;

/* Tells that an asynchronous execution has ended. */
typedef void (*VrekGraph_NotifyFn_t)(void* notifyParam, Vrek_ErrorHandle_t status);
