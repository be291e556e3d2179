#include "soc/os_info.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/api_log.h"
#include "sim/debug.h"
#include "sim/optional.h"
#include "sim/soc.h"

namespace soc {
namespace {

constexpr std::string_view kKnownPerfBuilds[] = {"DAXEL.PERF.1.0-00101", "DAXEL.PERF.2.0-00204"};

// The line goes straight to the platform's debug output, past the log; it is written only where the log asks for debug
// lines, so that a program at the usual level sees nothing of it.
void logChipFamilyId(uint32_t id) {
  if (!vrek::logEnabled(VREK_LOG_LEVEL_DEBUG)) return;
  static constexpr char kFormat[] = "getChipFamilyId returns cachedChipFamilyId: %d";
  constexpr char kSource[] = "OsInfo";
  constexpr int kLine = 181;
  if (PLATFORM_OFFERS(LIRPA_debug_v2)) {
    LIRPA_debug_v2(LIRPA_DEBUG_LEVEL, kSource, kLine, kFormat, static_cast<int>(id));
  } else {
    char text[256];
    std::snprintf(text, sizeof text, kFormat, static_cast<int>(id));
    LIRPA_debug(text, LIRPA_DEBUG_LEVEL, kSource, kLine);
  }
}

bool parseValueOfKey(std::string_view line, std::string_view key, std::string& value) {
  constexpr std::string_view kPunctuation = ": \"\n,";
  const size_t colon = line.find(':');
  if (line.find(key) == line.npos || colon == line.npos) return false;

  const size_t first = line.find_first_not_of(kPunctuation, colon);
  value = first == line.npos ? "" : line.substr(first, line.find_last_not_of(kPunctuation) + 1 - first);
  return !value.empty();
}

}  // namespace

uint32_t getChipFamilyId() {
  static const uint32_t id = PLATFORM_OFFERS(LIRPA_get_chip_family_id) ? LIRPA_get_chip_family_id() : 0;
  logChipFamilyId(id);
  return id;
}

bool parseProductFlavor(const std::string& line, std::string& value) {
  return parseValueOfKey(line, "Product_Flavor", value);
}

bool parseMetaBuildId(const std::string& line, std::string& value) {
  return parseValueOfKey(line, "Meta_Build_ID", value);
}

bool isKnownPerfBuild(const std::string& buildId) {
  return std::ranges::find(kKnownPerfBuilds, buildId) != std::end(kKnownPerfBuilds);
}

bool isCurrentBuildKnownPerfBuild() { return isKnownPerfBuild(getMetaBuildId()); }

}  // namespace soc
