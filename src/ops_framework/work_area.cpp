#include "ops_framework/work_area.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/align.h"

namespace kivra::detail {

WorkBytes::WorkBytes(size_t part_bytes, uint32_t parts) : part_bytes_(part_bytes), parts_(std::max(parts, 1u)) {
  if (part_bytes > SIZE_MAX - kPartAlignment) throw std::length_error("work area too large");
  part_stride_ = round_up(part_bytes, kPartAlignment);
  if (part_stride_ != 0 && parts_ > SIZE_MAX / part_stride_) throw std::length_error("work area too large");
  const size_t total = part_stride_ * parts_;
  if (total == 0) return;
  bytes_.reset(static_cast<std::byte*>(::operator new (total, std::align_val_t{kPartAlignment})));
  std::memset(bytes_.get(), 0, total);
}

void WorkBytes::Free::operator()(std::byte* bytes) const {
  ::operator delete (bytes, std::align_val_t{kPartAlignment});
}

std::span<std::byte> WorkBytes::part(OsS slice) const {
  if (parts_ <= 1) return {bytes_.get(), part_bytes_};
  if (slice.slice_index() >= parts_) throw std::out_of_range("slice beyond the parts of its work area");
  return {bytes_.get() + part_stride_ * slice.slice_index(), part_bytes_};
}

}  // namespace kivra::detail
