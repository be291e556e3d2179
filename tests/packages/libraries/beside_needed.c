/* The library that the package "beside" needs, in its own folder. */
#ifndef BESIDE_VALUE
#define BESIDE_VALUE -7
#endif
float beside_value(void) { return BESIDE_VALUE; }
