/* Lets the test that loads the package decide what the package tells the backend. */
#include <vrek/op_package.h>

Vrek_ErrorHandle_t scripted_interface(VrekOpPackage_Interface_t* interface);
void scripted_clear(void);

Vrek_ErrorHandle_t scripted_provider(VrekOpPackage_Interface_t* interface) { return scripted_interface(interface); }
void clearPackageParamAxesSetFunc(void) { scripted_clear(); }
