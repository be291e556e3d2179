/* A backend is a client's claim on the runtime: its contexts and signals live no longer than it does. */
#pragma once

#include <vrek/common.h>

enum { VREK_DAXEL_BACKEND_ID = 6 };

typedef uint32_t VrekBackend_ConfigOption_t;
enum {
  VREK_BACKEND_CONFIG_OPTION_PLATFORM_OPTIONS = 1,
};

typedef struct {
  VrekBackend_ConfigOption_t option;
  const char* platformOptions; /* "key:value" pairs, separated by semicolons */
} VrekBackend_Config_t;

typedef struct {
  const char* packageName;
  const char* name;
  const char* backendName;
} VrekBackend_Operation_t;
