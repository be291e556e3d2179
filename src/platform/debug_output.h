// Where both logs write when no callback is installed.
#pragma once

#include <cstdarg>

namespace kivra {

// Formats the message, cut at 1023 characters, and writes it behind `prefix` to the platform's debug output.
void write_debug_output(const char* file, int line, const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

}  // namespace kivra
