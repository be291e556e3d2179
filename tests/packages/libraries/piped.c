/* A package that needs a library of its own from an absolute folder of its search path. */
float beside_value(void);
#define FILL_VALUE beside_value()
#include "misbehaving.c"
