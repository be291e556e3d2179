/* The priorities of contexts and graphs. Work of a higher priority can take the DSP away from work of a lower one. */
#pragma once

#include <stdint.h>

typedef uint32_t Vrek_Priority_t;
enum {
  VREK_PRIORITY_LOW = 0,
  VREK_PRIORITY_NORMAL_LOW = 50,
  VREK_PRIORITY_NORMAL = 100,
  VREK_PRIORITY_DEFAULT = VREK_PRIORITY_NORMAL,
  VREK_PRIORITY_NORMAL_HIGH = 150,
  VREK_PRIORITY_HIGH = 200,
  VREK_PRIORITY_HIGH_PLUS = 300,
  VREK_PRIORITY_CRITICAL = 400,
  VREK_PRIORITY_CRITICAL_PLUS = 500,
  VREK_PRIORITY_UNDEFINED = 0x7FFFFFFF,
};
