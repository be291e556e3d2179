/* The library that the package "beside" needs, in its own folder. */
float beside_value(void) { return -7; }
