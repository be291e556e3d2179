// The graph runtime's log for messages with "{}" placeholders.
#pragma once

#include <fmt/core.h>

#include "platform/log.h"

// Logs "source:line:" and the message. The caller tests the level; a bad format throws fmt::format_error.
void vrekdsp_log_fmt(int level, const char* source, int line, fmt::string_view format, fmt::format_args args);

namespace kivra {

template <typename... Args>
void log_fmt(int level, const char* source, int line, fmt::format_string<Args...> format, Args&&... args) {
  if (log_enabled(level)) vrekdsp_log_fmt(level, source, line, format, fmt::make_format_args(args...));
}

}  // namespace kivra
