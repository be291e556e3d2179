/* The version of an interface or of a stored format. */
#pragma once

#include <stdint.h>

typedef struct {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
} Vrek_Version_t;
