#include "options/graph_options.h"

#include <algorithm>
#include <string_view>
#include <variant>

#include "platform/log.h"

namespace kivra {
namespace {

constexpr char kSource[] = "options";

template <typename... Kinds>
using FieldOf = std::variant<Kinds GraphOptions::*...>;

struct Option {
  std::string_view name;
  FieldOf<bool, int32_t, uint32_t, int64_t, float, double, std::string, CheckedText, TextList, UnsignedList> field;

  void set(GraphOptions& options, const std::string& text) const {
    std::visit([&](auto member) { parse_option_value(text, options.*member); }, field);
  }

  std::string get(const GraphOptions& options) const {
    return std::visit([&](auto member) { return format_option_value(options.*member); }, field);
  }
};

constexpr Option kOptions[] = {
#define VREK_OPTION(Type, name, ...) {#name, &GraphOptions::name},
#include "options/option_list.inc"
#undef VREK_OPTION
};

const Option* find_option(std::string_view name) {
  const Option* option = std::ranges::find(kOptions, name, &Option::name);
  return option != std::end(kOptions) ? option : nullptr;
}

// The option that a read names, or null, with the lines that a read logs.
const Option* find_for_reading(const char* name) {
  KIVRA_DEBUG(kSource, 122, "Getting option <%s>\n", name);
  const Option* option = find_option(name);
  if (!option) KIVRA_WARNING(kSource, 131, "Option %s not found\n", name);
  return option;
}

}  // namespace

GraphOptions::GraphOptions() = default;
GraphOptions::GraphOptions(const GraphOptions&) = default;
GraphOptions& GraphOptions::operator=(const GraphOptions&) = default;
GraphOptions::GraphOptions(GraphOptions&&) noexcept = default;
GraphOptions& GraphOptions::operator=(GraphOptions&&) noexcept = default;
GraphOptions::~GraphOptions() = default;

int32_t GraphOptions::set_by_name(const char* name, const std::string& value) {
  KIVRA_DEBUG(kSource, 83, "Setting option <%s> to <%s>\n", name, value.c_str());
  const Option* option = find_option(name);
  if (!option) return KIVRA_FAIL(kUnknownOption, kSource, 92, "Option %s not found\n", name);
  option->set(*this, value);
  return kOk;
}

int32_t GraphOptions::get_by_name(const char* name, std::string& value) const {
  const Option* option = find_for_reading(name);
  if (!option) return kUnknownOption;
  value = option->get(*this);
  return kOk;
}

std::vector<GraphOptions::NamedValue> GraphOptions::list_all() const {
  std::vector<NamedValue> values;
  values.reserve(std::size(kOptions));
  for (const Option& option : kOptions) values.emplace_back(option.name, option.get(*this));
  return values;
}

std::string OptionTexts::listing() const {
  std::string listing;
  for (const auto& [name, value] : options_.list_all()) listing.append(name).append("=").append(value).push_back('\n');
  return listing;
}

}  // namespace kivra
