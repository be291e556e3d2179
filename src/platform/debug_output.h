// Where both logs write when no callback is installed.
#pragma once

#include <cstdarg>

namespace kivra {

// Formats the message, cut at 1023 characters, and writes it behind `prefix` to the platform's debug output.
void write_debug_output(const char* file, int line, const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Stands for printf: the text goes straight to the debug output, past both logs, and only while the graph runtime's
// level asks for debug lines.
void print_debug_output(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kivra
