// The settings of one graph. The runtime reads them as fields; callers outside reach them by name, with the value as
// text. Nothing is locked: a set must not overlap any other access to the same structure. Readers that cannot wait for
// the graph read `OptionTexts` instead, which the graph publishes after each change (published_options.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "options/option_value.h"

namespace kivra {

struct GraphOptions {
  using NamedValue = std::pair<std::string, std::string>;

  static constexpr int32_t kOk = 0;
  static constexpr int32_t kUnknownOption = -1;

  // Out of line, so that code for hundreds of fields is generated once.
  GraphOptions();
  GraphOptions(const GraphOptions&);
  GraphOptions& operator=(const GraphOptions&);
  GraphOptions(GraphOptions&&) noexcept;
  GraphOptions& operator=(GraphOptions&&) noexcept;
  ~GraphOptions();

  // Only an unknown name fails: every text is a value of some sort (see option_value.h).
  int32_t set_by_name(const char* name, const std::string& value);

  // Leaves `value` as it was when the name is unknown.
  int32_t get_by_name(const char* name, std::string& value) const;

  std::vector<NamedValue> list_all() const;

#define VREK_OPTION(Type, name, ...) Type name = __VA_ARGS__;
#include "options/option_list.inc"
#undef VREK_OPTION
};

// Every option's value as text, as it was at one moment: the listing of them all, a line "name=value" each, and each
// value by name. It never changes, so that any thread may read it while the options themselves change. It keeps the
// values and writes only the texts that a reader asks for, so that a publication costs no more than a copy.
class OptionTexts {
 public:
  explicit OptionTexts(const GraphOptions& options) : options_(options) {}
  OptionTexts(const OptionTexts&) = delete;

  std::string listing() const;
  // As GraphOptions::get_by_name.
  int32_t get_by_name(const char* name, std::string& value) const { return options_.get_by_name(name, value); }

 private:
  const GraphOptions options_;
};

}  // namespace kivra
