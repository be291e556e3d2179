#include "ops/gather/fast_u32_div.h"

#include <algorithm>
#include <bit>

#include "platform/log.h"

namespace kivra {

std::optional<FastU32Div> FastU32Div::of(uint32_t divisor) {
  if (static_cast<int32_t>(divisor) <= 0) {
    KIVRA_ERROR("fast_u32_div.h", 40, "Divisor must be 0 < D <= 0x7FFFFFFF! Value: %llu\n",
                static_cast<unsigned long long>(divisor));
    return std::nullopt;
  }
  // The least multiplier of 32 + l bits that is exact for every dividend below 2^31, then as few bits as will do.
  const uint32_t l = 31 - std::countl_zero(divisor);
  const uint64_t top = uint64_t{1} << (32 + l);
  const uint64_t b = (uint64_t{1} << 31) - (uint64_t{1} << 31) % divisor;
  const uint64_t a = top / b;
  const uint64_t m_low = top / divisor, m_high = (top + a) / divisor;
  const auto differing = static_cast<uint32_t>(m_low ^ m_high);
  const uint32_t h = differing == 0 ? UINT32_MAX : 31 - std::countl_zero(differing);
  const uint32_t s = std::min(h, l);
  const uint64_t chosen = m_high >> s;
  return FastU32Div{
      .multiplier = static_cast<uint32_t>(chosen), .shift = l - s, .add_back = chosen > 0x7FFFFFFF ? UINT32_MAX : 0};
}

}  // namespace kivra
