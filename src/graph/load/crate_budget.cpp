#include "graph/load/crate_budget.h"

#include <charconv>
#include <string_view>

#include "options/graph_options.h"
#include "platform/align.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr char kSource[] = "deser_concurrent";

constexpr std::string_view kMeasure = "measure";
constexpr std::string_view kMeasureWithSlack = "measure+";
constexpr std::string_view kDeltas = "extra:";
constexpr std::string_view kNoSegments = "no_segments";

constexpr uint64_t kDeltaUnit = 64;
constexpr uint32_t kMaxExtraKb = 102400;
constexpr uint64_t kMaxExtraBytes = uint64_t{kMaxExtraKb} * 1024;

std::optional<uint32_t> parse_decimal(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.begin(), text.end(), value);
  return error == std::errc() && end == text.end() ? std::optional(value) : std::nullopt;
}

bool unreadable_patch() {
  return KIVRA_FAIL(false, "graph", 3804,
                    "Invalid concurrent deserialization patch value!! Please refer to "
                    "docs/measured_decode/measured_decode.md for more details...\n");
}

// One field for each segment; fields may be empty, and those at the end left out.
bool check_deltas(std::string_view fields, const std::optional<SegmentTable>& segments) {
  for (size_t segment = 0; !fields.empty(); ++segment) {
    const std::string_view field = fields.substr(0, fields.find(':'));
    fields.remove_prefix(std::min(field.size() + 1, fields.size()));
    if (field.empty()) continue;
    const std::optional<uint32_t> units = parse_decimal(field);
    if (!units || !segments || segment >= segments->size()) return unreadable_patch();
    if (*units * kDeltaUnit > (*segments)[segment].crate_size / 8) {
      return KIVRA_FAIL(false, "graph", 3807,
                        "Invalid concurrent deserialization patch value!! The per-segment delta exceeds 1/8 of "
                        "original predicted crate chunk size.\n");
    }
  }
  return true;
}

bool check_patch(std::string_view patch, const std::optional<SegmentTable>& segments) {
  if (patch.starts_with(kDeltas)) return check_deltas(patch.substr(kDeltas.size()), segments);
  if (patch.starts_with(kMeasureWithSlack) && parse_decimal(patch.substr(kMeasureWithSlack.size()))) return true;
  return patch == kMeasure || patch == kNoSegments || unreadable_patch();
}

// The budget is shared out in proportion to the segments' predicted sizes.
bool check_extra_size(uint32_t extra_kb, const std::optional<SegmentTable>& segments) {
  if (extra_kb > kMaxExtraKb) {
    return KIVRA_FAIL(false, kSource, 617, "concurrent_deserialize_extra_size_kb (%u) exceeds maximum (%u KB)\n",
                      extra_kb, kMaxExtraKb);
  }
  const size_t count = segments ? segments->size() : 0;
  uint64_t total_weight = 0;
  for (size_t i = 0; i < count; ++i) total_weight += (*segments)[i].crate_size;

  uint64_t total = 0;
  for (size_t i = 0; i < count && total_weight != 0; ++i) {
    const uint64_t share = ceil_div(uint64_t{(*segments)[i].crate_size} * extra_kb * 1024, total_weight);
    const uint64_t extra = round_up(share, kDeltaUnit);
    KIVRA_INFO(kSource, 656, "Seg %zu: extra allocated %" PRIu64 " bytes\n", i, extra);
    total += extra;
  }
  if (total > kMaxExtraBytes) {
    return KIVRA_FAIL(false, kSource, 663,
                      "Aligned extra size (%" PRIu64 ") bytes exceeds maximum (%" PRIu64 ") bytes\n", total,
                      kMaxExtraBytes);
  }
  KIVRA_INFO(kSource, 668,
             "Applied cd_extra_size_kb: %u KB budget → %" PRIu64 " bytes total delta across %zu segments\n", extra_kb,
             total, count);
  return true;
}

}  // namespace

bool check_crate_budget(const GraphOptions& options, const std::optional<SegmentTable>& segments) {
  if (!options.concurrent_deserialize_patch.empty()) return check_patch(options.concurrent_deserialize_patch, segments);
  const uint32_t extra_kb = options.concurrent_deserialize_extra_size_kb;
  return extra_kb == 0 || check_extra_size(extra_kb, segments);
}

void measure_segment_crates(GraphOptions& options, const std::optional<SegmentTable>& segments) {
  std::string& patch = options.concurrent_deserialize_patch;
  if (patch.empty() || patch.find(':') != std::string::npos) return;
  if (segments) {
    patch = std::string(kDeltas).append(segments->size() - 1, ':');
  } else {
    KIVRA_INFO("graph", 3108, "Graph has no runlist segments, skipping measure\n");
    patch = kNoSegments;
  }
  KIVRA_INFO("graph", 3626, "Warm up solution -- Crate delta string: %s\n\n", patch.c_str());
}

}  // namespace kivra
