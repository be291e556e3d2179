/*
 * Sizes the tables of a load and parses lists of class names. Object counts are held against the
 * stream's length before they size a table, so a damaged count cannot ask for a huge one. A reader
 * that appends needs only the reserved capacity, while segment readers write by index and need the
 * entries that `resize_object_tables` creates.
 */
#include "tensors/serial/deserializer.h"

#include <algorithm>
#include <array>

#include "platform/log.h"

namespace kivra {

void Deserializer::require_plausible(uint32_t object_count) const {
  if (object_count > bytes().size() / kWordBytes) throw deser_error("object table larger than the graph");
}

void Deserializer::auxdata_temparr_sizes(uint32_t length) {
  // Missing words count as 0 and surplus ones are skipped: a length of 2 leaves `blocktables` at
  // 0, a length of 5 skips two words.
  std::array<uint32_t, 3> sizes{};
  const uint32_t known = std::min<uint32_t>(length, sizes.size());
  deserialize_uint32_arr(sizes.data(), known);
  deserialize_skip_words(length - known);

  const auto [tensors, shared_objects, blocktables] = sizes;
  own_tables_.tensors.reserve(std::min<size_t>(tensors, words_left()));
  own_tables_.shared_objects.reserve(std::min<size_t>(shared_objects, words_left()));
  require_plausible(blocktables);
  // Links index this table directly, so it needs entries and not just capacity.
  if (blocktables != 0) own_tables_.blocktables.resize(blocktables);
}

void Deserializer::resize_object_tables(const ObjectNumbers& end) {
  // Numbers start at 1, so an end of 5 means 4 tensors. The `max` keeps an end of 0 from wrapping.
  const uint32_t tensors = std::max(end.tensor, 1u) - 1;
  const uint32_t shared_objects = std::max(end.shared_object, 1u) - 1;
  require_plausible(std::max({tensors, shared_objects, end.blocktable}));
  own_tables_.tensors.resize(tensors);
  own_tables_.shared_objects.resize(shared_objects);
  own_tables_.blocktables.resize(end.blocktable);
}

// The payload is the number of names, the length of the name area in words, the NUL-terminated names, and at least one
// further word for each name.
std::vector<std::string_view> Deserializer::read_class_names(uint32_t length, bool table_is_empty,
                                                             const char* error_text) {
  own_tables_.has_class_index = true;
  if (length < 2) {
    KIVRA_ERROR("deserializer", 822, "%s: Aux Data must be at least 2 words long\n", error_text);
    throw std::runtime_error("Aux Data must be at least 2 words long");
  }
  const uint64_t count = read_u32();
  const uint64_t name_words = read_u32();
  const std::span<const std::byte> rest = read_bytes((length - 2) * kWordBytes);
  // With its NUL a name takes at least two bytes, so 3 names need 2 words, and with their further
  // words a `length` of 7. The payload is already consumed here, so a refused record still leaves
  // the stream behind it.
  if (!table_is_empty || (count + 1) / 2 > name_words || name_words + count > length - 2) {
    fail(error_text);
    return {};
  }

  std::vector<std::string_view> names;
  std::string_view area(reinterpret_cast<const char*>(rest.data()), rest.size());
  while (names.size() < count) {
    const size_t size = area.find('\0');
    if (size == 0 || size == area.npos) {
      fail(error_text);
      break;
    }
    names.push_back(area.substr(0, size));
    area.remove_prefix(size + 1);
  }
  return names;
}

}  // namespace kivra
