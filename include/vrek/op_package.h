/* What an op package offers the backend API, beside the ops that it registers with the graph runtime (<oketa/oketa.h>).
 *
 * The package exports an interface provider, under a name that the client gives when it registers the package. */
#pragma once

#include <vrek/common.h>
#include <vrek/log.h>
#include <vrek/op_config.h>

/* The package of the built-in operations. */
#define VREK_DEFAULT_OP_PACKAGE_NAME "tolvo.ravon"

/* The only version of the interface that is accepted. */
enum {
  VREK_OP_PACKAGE_INTERFACE_MAJOR = 1,
  VREK_OP_PACKAGE_INTERFACE_MINOR = 4,
  VREK_OP_PACKAGE_INTERFACE_PATCH = 0,
};

/* It belongs to the package, and stays valid while that is loaded. */
typedef struct {
  const char* packageName;
  const char* const* operationNames;
  const void* reserved0;
  uint32_t numOperations;
  const void* reserved1[3];
  const Vrek_ApiVersion_t* apiVersion; /* that the package was built against; may be null */
  const void* reserved2;
  const Vrek_Version_t* opSetVersion; /* may be null */
} VrekOpPackage_Info_t;

typedef Vrek_ErrorHandle_t (*VrekOpPackage_ValidateOpConfigFn_t)(Vrek_OpConfig_t config);

/* The first three functions are required. A registration calls init, then getInfo, then logInitialize where the call
 * has a log callback and logSetLevel where it has none. Where one of them throws, the registration answers as for any
 * exception (1100 for a standard one) and the package is unloaded; a failing status from a log function is only
 * logged. The callback that logInitialize gets is the library's own: a line written through it reaches the log of the
 * call that writes it, as the library's lines do, and what the client's callback does with it never reaches the
 * package. */
typedef struct {
  Vrek_Version_t interfaceVersion;
  /* Answers VREK_OP_PACKAGE_ERROR_LIBRARY_ALREADY_INITIALIZED when it has run before. */
  Vrek_ErrorHandle_t (*init)(void* infrastructure);
  Vrek_ErrorHandle_t (*terminate)(void);
  Vrek_ErrorHandle_t (*getInfo)(const VrekOpPackage_Info_t** info);
  VrekOpPackage_ValidateOpConfigFn_t validateOpConfig;
  void (*reserved[2])(void);
  Vrek_ErrorHandle_t (*logInitialize)(VrekLog_Callback_t callback, VrekLog_Level_t maxLevel);
  Vrek_ErrorHandle_t (*logSetLevel)(VrekLog_Level_t maxLevel);
  Vrek_ErrorHandle_t (*logTerminate)(void);
} VrekOpPackage_Interface_t;

/* Fills a zeroed table. */
typedef Vrek_ErrorHandle_t (*VrekOpPackage_InterfaceProvider_t)(VrekOpPackage_Interface_t* interface);
