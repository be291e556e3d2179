/* Lets the test that loads the package decide what the package tells the backend. Like a real package, it answers
 * that it is initialized already for as long as its library stays open after an init that succeeded. */
#include <vrek/error.h>
#include <vrek/op_package.h>

Vrek_ErrorHandle_t scripted_interface(VrekOpPackage_Interface_t* interface);
void scripted_clear(void);

static Vrek_ErrorHandle_t (*scripted_init)(void* infrastructure);
static Vrek_ErrorHandle_t (*scripted_terminate)(void);
static int initialized;

static Vrek_ErrorHandle_t init_once(void* infrastructure) {
  if (initialized) return VREK_OP_PACKAGE_ERROR_LIBRARY_ALREADY_INITIALIZED;
  const Vrek_ErrorHandle_t status = scripted_init(infrastructure);
  initialized = status == VREK_SUCCESS;
  return status;
}

static Vrek_ErrorHandle_t terminate(void) {
  initialized = 0;
  return scripted_terminate();
}

Vrek_ErrorHandle_t scripted_provider(VrekOpPackage_Interface_t* interface) {
  const Vrek_ErrorHandle_t status = scripted_interface(interface);
  if (interface->init) {
    scripted_init = interface->init;
    interface->init = init_once;
  }
  if (interface->terminate) {
    scripted_terminate = interface->terminate;
    interface->terminate = terminate;
  }
  return status;
}

void clearPackageParamAxesSetFunc(void) { scripted_clear(); }
