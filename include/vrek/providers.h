/* The one exported way into the backend API: the list of interface tables that this library provides. */
#pragma once

#include <stdint.h>
#include <vrek/error.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VrekInterface VrekInterface_t;

/* The list stays the library's. */
Vrek_ErrorHandle_t VrekInterface_getProviders(const VrekInterface_t*** providers, uint32_t* count);

#ifdef __cplusplus
}
#endif
