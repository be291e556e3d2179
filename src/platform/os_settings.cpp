/*
 * Accepts two of the runtime's settings and ignores their values.
 */
#include "platform/os_settings.h"

void nn_os_set_prof_filename(const char*) {}
void nn_os_set_error_injection(const char*, int, int, int, bool) {}
