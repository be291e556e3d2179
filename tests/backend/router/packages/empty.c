/*
 * Its init answers a fixed string and does nothing else.
 */
#include <oketa/oketa.h>

const char* oketa_init(void) { return "empty"; }
