/* A signal bounds a long call: the client triggers it, or it goes off by itself after a time. */
#pragma once

#include <vrek/common.h>

typedef uint32_t VrekSignal_ConfigOption_t;
enum {
  VREK_SIGNAL_CONFIG_OPTION_CUSTOM = 0,
  VREK_SIGNAL_CONFIG_OPTION_ABORT = 1,
  VREK_SIGNAL_CONFIG_OPTION_TIMEOUT = 2,
  VREK_SIGNAL_CONFIG_OPTION_UNDEFINED = 0x7FFFFFFF,
};

/* Only the first entry of a list is read. */
typedef struct {
  VrekSignal_ConfigOption_t option; /* selects the member below */
  union {
    uint32_t customValue;
    uint64_t timeoutUs;
  };
} VrekSignal_Config_t;
