#include "platform/quoted_text.h"

#include <cstring>

namespace kivra {

QuotedText::QuotedText(const char* text) {
  if (text == nullptr) text = "(null)";
  constexpr char kDigits[] = "0123456789abcdef";
  size_t length = 0;
  for (; *text != '\0'; ++text) {
    const auto byte = static_cast<unsigned char>(*text);
    const bool printable = byte >= 0x20 && byte < 0x7f;
    if (length + (printable ? 1 : 4) > kQuotedLimit) {
      std::memcpy(text_ + length, "...", sizeof "...");
      return;
    }
    if (printable) {
      text_[length++] = static_cast<char>(byte);
    } else {
      const char escape[] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xf]};
      std::memcpy(text_ + length, escape, sizeof escape);
      length += sizeof escape;
    }
  }
  text_[length] = '\0';
}

}  // namespace kivra
