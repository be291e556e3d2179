// Text from outside (a graph's op and tensor names, a package's name, a path, a peer's request) quoted in a log line.
//
// Such bytes are whatever a file's author chose, and a log line is read on a terminal: an escape byte there is a
// command. So every `%s` argument of the log macros reaches the log as a printable, bounded copy: bytes outside
// printable ASCII show as "\x1b", and a text longer than kQuotedLimit characters is cut and ends in "...". The format
// itself, which is the library's, and `%.*s` arguments, whose callers bound them, pass as they are.
//
//   KIVRA_ERROR("deserialize_ops", 152, "op [[%s]] not found\n", name);   // op [[\x1b[2sub_op]] not found
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kivra {

class QuotedText {
 public:
  static constexpr size_t kQuotedLimit = 256;

  // A null pointer reads "(null)", as printf has it.
  explicit QuotedText(const char* text);

  const char* c_str() const { return text_; }

 private:
  char text_[kQuotedLimit + sizeof "..."];
};

// Bit i tells that the format's argument i is a plain `%s`, without precision or length (`%ls` is wide). Widths and
// precisions given as `*` count as arguments.
consteval uint64_t plain_string_arguments(std::string_view format) {
  uint64_t strings = 0;
  unsigned argument = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[++i] == '%') continue;
    while (std::string_view("-+ #0'").find(format[i]) != std::string_view::npos) ++i;
    const auto skip_count = [&] {
      if (format[i] == '*') {
        ++argument;
        ++i;
      }
      while (format[i] >= '0' && format[i] <= '9') ++i;
    };
    skip_count();
    const bool bounded = format[i] == '.';
    if (bounded) {
      ++i;
      skip_count();
    }
    const size_t conversion = format.find_first_not_of("hljztLq", i);
    if (format[conversion] == 's' && conversion == i && !bounded) strings |= uint64_t{1} << argument;
    i = conversion;
    ++argument;
  }
  return strings;
}

// Only declared: the macros check their format in an unevaluated call of it, since write_quoted's format is no literal.
int check_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Calls `write(level, format, arguments...)` with each plain `%s` argument quoted. The copies live until it returns.
template <uint64_t kStrings, typename Write, typename... Args>
void write_quoted(Write write, int level, const char* format, Args... args) {
  const auto pass = []<size_t kIndex, typename Arg>(const Arg& arg) {
    if constexpr ((kStrings >> kIndex & 1) != 0) {
      return QuotedText(arg);
    } else {
      return arg;
    }
  };
  const auto unwrap = []<typename Arg>(const Arg& arg) {
    if constexpr (std::is_same_v<Arg, QuotedText>) {
      return arg.c_str();
    } else {
      return arg;
    }
  };
  [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
    write(level, format, unwrap(pass.template operator()<kIndex>(args))...);
  }
  (std::index_sequence_for<Args...>{});
}

}  // namespace kivra
