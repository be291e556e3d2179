#include "sim/window.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace sim {
namespace {

// Small numbers and LIRPA_MAP_FAILED are never addresses.
constexpr uint64_t kFirstAddress = 0x100000;
constexpr uint64_t kWindowEnd = 0xFFFF0000;

uint64_t page_size() { return getpagesize(); }
uint64_t page_start(uint64_t position) { return position - position % page_size(); }
uint64_t page_end(uint64_t position) { return page_start(position + page_size() - 1); }

void* map_nothing(void* where, uint64_t size, int flags) {
  return mmap(where, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | flags, -1, 0);
}

// The entry, in a map of disjoint sized ranges by their starts, that holds the address.
template <typename Map>
auto find_holder(Map& ranges, uint64_t address) {
  auto entry = ranges.upper_bound(address);
  if (entry == ranges.begin()) return ranges.end();
  --entry;
  return address - entry->first < entry->second.size ? entry : ranges.end();
}

}  // namespace

std::optional<BufferFile> BufferFile::of(int fd) {
  // Only files in memory answer for their seals, which keeps the process's other descriptors out.
  struct stat status;
  if (fcntl(fd, F_GET_SEALS) < 0 || fstat(fd, &status) != 0) return std::nullopt;
  return BufferFile{.fd = fd, .id = status.st_ino, .size = static_cast<uint64_t>(status.st_size)};
}

Window::Window() : base_(static_cast<uint8_t*>(map_nothing(nullptr, kWindowEnd, 0))) {
  if (base_ == MAP_FAILED) throw std::bad_alloc();
}

std::optional<uint64_t> Window::map(const BufferFile& file, uint64_t offset, uint64_t size, uint32_t protection) {
  const uint64_t lead = offset % page_size();
  const auto start = size < kWindowEnd ? take_range(lead + size, false) : std::nullopt;
  if (!start) return std::nullopt;
  if (place(*start + lead, file, offset, size, protection)) return *start + lead;
  ranges_.erase(*start);
  return std::nullopt;
}

bool Window::unmap(uint64_t address, uint64_t size) {
  const auto mapping = mappings_.find(address);
  if (mapping == mappings_.end() || size > page_end(mapping->second.size)) return false;
  const auto range = find_holder(ranges_, address);
  if (range->second.reserved) return false;
  if (is_pinned(mapping->second)) return true;
  remove(mapping);
  ranges_.erase(range);
  return true;
}

std::optional<uint64_t> Window::reserve(uint64_t size) { return take_range(size, true); }

bool Window::release_reserved(uint64_t address) {
  const auto range = ranges_.find(address);
  if (range == ranges_.end() || !range->second.reserved) return false;
  auto mapping = mappings_.lower_bound(address);
  while (mapping != mappings_.end() && mapping->first < address + range->second.size) mapping = remove(mapping);
  ranges_.erase(range);
  return true;
}

bool Window::map_reserved(uint64_t address, const BufferFile& file, uint64_t offset, uint64_t size,
                          uint32_t protection) {
  const auto range = find_holder(ranges_, address);
  if (range == ranges_.end() || !range->second.reserved) return false;
  if (size > range->first + range->second.size - address || address % page_size() != offset % page_size()) return false;

  const auto present = mappings_.find(address);
  if (present == mappings_.end())
    return pages_are_free(address, size) && place(address, file, offset, size, protection);
  Mapping& mapping = present->second;
  const bool same =
      mapping.file == file.id && mapping.offset == offset && mapping.size == size && mapping.protection == protection;
  if (same) ++mapping.uses;
  return same;
}

bool Window::unmap_reserved(uint64_t address) {
  const auto range = find_holder(ranges_, address);
  const auto mapping = mappings_.find(address);
  if (mapping == mappings_.end() || !range->second.reserved) return false;
  if (--mapping->second.uses == 0) remove(mapping);
  return true;
}

bool Window::drop_reference(const BufferFile& file) {
  const auto count = references_.find(file.id);
  if (count == references_.end()) return false;
  if (--count->second == 0) references_.erase(count);
  return true;
}

std::optional<uint64_t> Window::latest_mapping(const BufferFile& file) const {
  std::optional<uint64_t> latest;
  uint64_t latest_serial = 0;
  for (const auto& [address, mapping] : mappings_) {
    if (mapping.file != file.id || mapping.serial < latest_serial) continue;
    latest = address;
    latest_serial = mapping.serial;
  }
  return latest;
}

uint8_t* Window::pointer(uint64_t address, uint64_t size, uint32_t protection) const {
  // Inside a reservation, mappings may adjoin and a range may run through several.
  uint64_t position = address;
  do {
    const auto mapping = find_holder(mappings_, position);
    if (mapping == mappings_.end() || (protection & ~mapping->second.protection) != 0) return nullptr;
    position = mapping->first + mapping->second.size;
  } while (position - address < size);
  return base_ + address;
}

uint32_t Window::address_of(const void* pointer) const {
  const uint64_t position = reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(base_);
  return position < kWindowEnd ? position : 0;
}

WindowUse Window::use() const {
  WindowUse use{.mappings = mappings_.size()};
  for (const auto& [start, range] : ranges_) use.reservations += range.reserved;
  for (const auto& [file, count] : references_) use.references += count;
  return use;
}

// First fit, with an unmapped page behind every range so that an overrun faults.
std::optional<uint64_t> Window::take_range(uint64_t size, bool reserved) {
  if (size == 0 || size >= kWindowEnd) return std::nullopt;
  const uint64_t needed = page_end(size) + page_size();
  uint64_t start = kFirstAddress;
  for (const auto& [taken, range] : ranges_) {
    if (start + needed <= taken) break;
    start = taken + range.size + page_size();
  }
  if (start + needed > kWindowEnd) return std::nullopt;
  ranges_[start] = {.size = page_end(size), .reserved = reserved};
  return start;
}

bool Window::place(uint64_t address, const BufferFile& file, uint64_t offset, uint64_t size, uint32_t protection) {
  const uint64_t file_end = page_end(file.size);
  if (size == 0 || offset > file_end || size > file_end - offset) return false;
  const uint64_t start = page_start(address);
  const int access = (protection & LIRPA_PROT_WRITE) != 0 ? PROT_READ | PROT_WRITE : PROT_READ;
  if (mmap(base_ + start, page_end(address + size) - start, access, MAP_SHARED | MAP_FIXED, file.fd,
           static_cast<off_t>(page_start(offset))) == MAP_FAILED) {
    return false;
  }
  mappings_[address] = {
      .size = size, .protection = protection, .file = file.id, .offset = offset, .serial = ++last_serial_};
  return true;
}

Window::Mappings::iterator Window::remove(Mappings::iterator mapping) {
  const uint64_t start = page_start(mapping->first);
  map_nothing(base_ + start, page_end(mapping->first + mapping->second.size) - start, MAP_FIXED);
  return mappings_.erase(mapping);
}

bool Window::pages_are_free(uint64_t address, uint64_t size) const {
  auto before_end = mappings_.lower_bound(page_end(address + size));
  if (before_end == mappings_.begin()) return true;
  --before_end;
  return before_end->first + before_end->second.size <= page_start(address);
}

bool Window::is_pinned(const Mapping& mapping) const {
  const auto of_same_file = [&](const auto& other) { return other.second.file == mapping.file; };
  return references_.contains(mapping.file) && std::ranges::count_if(mappings_, of_same_file) == 1;
}

}  // namespace sim
