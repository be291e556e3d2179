/* Types that every area of the backend API shares. */
#pragma once

#include <stdint.h>
#include <vrek/error.h>
#include <vrek/version.h>

/* Handles are opaque: they name an object and are never dereferenced. */
typedef void* Vrek_Handle_t;
typedef Vrek_Handle_t Vrek_BackendHandle_t;
typedef Vrek_Handle_t Vrek_ContextHandle_t;
typedef Vrek_Handle_t Vrek_DeviceHandle_t;
typedef Vrek_Handle_t Vrek_GraphHandle_t;
typedef Vrek_Handle_t Vrek_LogHandle_t;
typedef Vrek_Handle_t Vrek_MemHandle_t;
typedef Vrek_Handle_t Vrek_ProfileHandle_t;
typedef Vrek_Handle_t Vrek_SignalHandle_t;

typedef struct {
  Vrek_Version_t coreApiVersion;
  Vrek_Version_t backendApiVersion;
} Vrek_ApiVersion_t;
