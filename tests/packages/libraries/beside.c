/* A package whose kernel takes its value from a library of its own, which lies beside it. */
float beside_value(void);
#define FILL_VALUE beside_value()
#include "misbehaving.c"
