// The ops that build site tables: one from a list of keys, in groups of 32 as the vector unit inserts them, and one
// of the output sites that a strided convolution reaches from its input sites, in 3-D and in 2-D.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "ops/sparse/site_keys.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra::sparse {
namespace {

constexpr const char* kSource = "sparse_conv.cc";
constexpr size_t kLanes = 32;

bool has_words(const Tensor& tensor, size_t count) { return words_of(tensor).size() >= count; }

// One group of keys as the vector unit inserts them: every lane reads the slot it stands on, and a lane is placed
// when that slot is empty and no lane before it stands there too; the others step on and all read again. Answers the
// number of passes, or nothing when the group found no room within `pass_limit` passes.
std::optional<uint32_t> insert_group(SiteTable& table, std::span<const int32_t> keys, uint64_t pass_limit) {
  std::array<size_t, kLanes> slot{}, step{};
  std::array<bool, kLanes> active{};
  for (size_t lane = 0; lane < keys.size(); ++lane) {
    active[lane] = keys[lane] != kNoSite;
    slot[lane] = table.home(keys[lane]);
    step[lane] = table.step(slot[lane]);
  }
  for (uint32_t pass = 1;; ++pass) {
    std::array<bool, kLanes> placed{};
    bool all_placed = true;
    for (size_t lane = 0; lane < keys.size(); ++lane) {
      if (!active[lane]) continue;
      bool contested = false;
      for (size_t before = 0; before < lane && !contested; ++before)
        contested = active[before] && slot[before] == slot[lane];
      placed[lane] = table[slot[lane]] == kNoSite && !contested;
      all_placed = all_placed && placed[lane];
    }
    if (all_placed) {
      for (size_t lane = 0; lane < keys.size(); ++lane) {
        if (active[lane]) table[slot[lane]] = keys[lane];
      }
      return pass;
    }
    if (pass >= pass_limit) return std::nullopt;
    for (size_t lane = 0; lane < keys.size(); ++lane) {
      if (active[lane] && !placed[lane]) slot[lane] = table.next(slot[lane], step[lane]);
    }
  }
}

// The table of the first `count` keys, with the largest number of passes that a group of them needed.
GraphStatus hash_from_coords(Tensor& table_tensor, Tensor& max_probe, Tensor& /*scratch*/, const Tensor& keys,
                             const Tensor& count) {
  std::optional<SiteTable> table = SiteTable::of(table_tensor);
  const std::optional<uint64_t> n = count_value(count);
  if (!table || !n || !has_words(keys, *n) || !has_words(max_probe, 1)) return GraphStatus::ShapeMismatch;
  std::ranges::fill(words_of(table_tensor), kNoSite);
  const std::span<const int32_t> listed = words_of(keys).first(*n);
  const uint64_t pass_limit = 4 * uint64_t{table_tensor.total_storage_elements()};
  uint32_t most_passes = 0;
  for (size_t first = 0; first < listed.size(); first += kLanes) {
    const std::span<const int32_t> group = listed.subspan(first, std::min(kLanes, listed.size() - first));
    const std::optional<uint32_t> passes = insert_group(*table, group, pass_limit);
    if (!passes) {
      return KIVRA_FAIL(GraphStatus::Failed, kSource, 1189,
                        "SparseConv:HashFromCoords: no room for key %d among %zu slots\n",
                        static_cast<int>(group.front()), table->size());
    }
    most_passes = std::max(most_passes, *passes);
  }
  words_of(max_probe)[0] = static_cast<int32_t>(most_passes);
  return GraphStatus::Ok;
}

__extension__ typedef __int128 Wide;

// The output coordinate that input coordinate `at` reaches through kernel index `k`, if it lies on the output grid.
std::optional<int64_t> reached(const ConvAxis& axis, int64_t at, int64_t k) {
  const Wide t = Wide{at} - Wide{k} * axis.dilation + axis.pad;
  const Wide o = t / axis.stride;
  if (o < 0 || o >= axis.out || o * axis.stride != t) return std::nullopt;
  return static_cast<int64_t>(o);
}

// Quotients rounded down and up, for a positive divisor.
Wide floor_quotient(Wide n, Wide d) { return n / d - (n % d < 0); }
Wide ceil_quotient(Wide n, Wide d) { return n / d + (n % d > 0); }

// The kernel indices [first, end) that may take `at` onto the output grid: outside them, at - k d + pad lies below 0
// or past the last output's position. Where the dilation is 0, every index reaches where index 0 does. A kernel far
// wider than the output thus costs only the indices that land on it.
std::array<int64_t, 2> reaching_taps(const ConvAxis& axis, int64_t at) {
  if (axis.out < 1 || axis.kernel < 1) return {0, 0};
  const Wide base = Wide{at} + axis.pad, last = Wide{axis.out - 1} * axis.stride, d = axis.dilation;
  Wide first = 0, end = axis.kernel;
  if (d == 0) {
    end = 1;
  } else if (d > 0) {  // at - k d + pad falls as k grows
    first = std::max(first, ceil_quotient(base - last, d));
    end = std::min(end, floor_quotient(base, d) + 1);
  } else {  // and rises
    first = std::max(first, ceil_quotient(-base, -d));
    end = std::min(end, floor_quotient(last - base, -d) + 1);
  }
  if (first >= end) return {0, 0};
  return {static_cast<int64_t>(first), static_cast<int64_t>(end)};
}

// Enters `key` unless it is there. `max_probe` is the longest walk from a home slot so far; nothing if the table is
// full.
bool insert_once(SiteTable& table, int32_t key, uint32_t& max_probe) {
  if (table.find(key, max_probe) >= 0) return true;
  size_t slot = table.home(key);
  const size_t step = table.step(slot);
  for (uint32_t walked = 0; walked < table.size(); ++walked, slot = table.next(slot, step)) {
    if (table[slot] == kNoSite) {
      table[slot] = key;
      max_probe = std::max(max_probe, walked);
      return true;
    }
  }
  return false;
}

// The output sites that some input site reaches through some kernel offset, each once.
template <size_t kSpatialAxes>
GraphStatus gen_hash_table(Tensor& table_tensor, Tensor& max_probe, Tensor& /*unused*/, const Tensor& in_keys,
                           const Tensor& in_shape, const Tensor& kernel, const Tensor& strides, const Tensor& pads,
                           const Tensor& dilations, const Tensor& out_shape) {
  const std::optional<ConvGeometry> geometry =
      ConvGeometry::read(kSpatialAxes, in_shape, kernel, strides, pads, dilations, out_shape);
  std::optional<SiteTable> table = SiteTable::of(table_tensor);
  const size_t n = in_keys.dim(3);
  if (!geometry || !table || !has_words(in_keys, n) || !has_words(max_probe, 1)) return GraphStatus::ShapeMismatch;
  for (size_t slot = 0; slot < table->size(); ++slot) (*table)[slot] = kNoSite;
  const auto& [z_axis, y_axis, x_axis] = geometry->axes;
  uint32_t most = 0;
  for (const int32_t key : words_of(in_keys).first(n)) {
    if (key == kNoSite) continue;
    const auto [z, y, x] = geometry->in_fields.unpack(key);
    const auto [z_first, z_end] = reaching_taps(z_axis, z);
    const auto [y_first, y_end] = reaching_taps(y_axis, y);
    const auto [x_first, x_end] = reaching_taps(x_axis, x);
    for (int64_t kz = z_first; kz < z_end; ++kz) {
      const std::optional<int64_t> oz = reached(z_axis, z, kz);
      if (!oz) continue;
      for (int64_t ky = y_first; ky < y_end; ++ky) {
        const std::optional<int64_t> oy = reached(y_axis, y, ky);
        if (!oy) continue;
        for (int64_t kx = x_first; kx < x_end; ++kx) {
          const std::optional<int64_t> ox = reached(x_axis, x, kx);
          if (!ox) continue;
          const int32_t out_key = geometry->out_fields.pack(*oz, *oy, *ox);
          if (kSpatialAxes == 2 && log_enabled(VELKOR_LOG_DEBUG) && table->find(out_key, most) < 0) {
            KIVRA_DEBUG(kSource, 1275,
                        "SparseConv:GenHashTable: Adding out hash location once, key is at (z,y,x)=(%d,%d,%d)\n", -1,
                        static_cast<int>(*oy), static_cast<int>(*ox));
          }
          if (!insert_once(*table, out_key, most)) {
            return KIVRA_FAIL(GraphStatus::Failed, kSource, 1262,
                              "SparseConv:GenHashTable: no room for output key %d among %zu slots\n",
                              static_cast<int>(out_key), table->size());
          }
        }
      }
    }
  }
  words_of(max_probe)[0] = static_cast<int32_t>(most);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<hash_from_coords>, {"HashFromCoords@Fi.fi.Fi.fi.ni"}},
    {op<gen_hash_table<3>>, {"GenHashTable@Fi.fi.Fi.{Fi,fi}.t*6"}},
    {op<gen_hash_table<2>>, {"GenHashTable2D@Fi.fi.Fi.{Fi,fi}.t*6"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::sparse
