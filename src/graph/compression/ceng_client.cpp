#include "graph/compression/ceng_client.h"

#include <iterator>

namespace kivra {
namespace {

constexpr uint32_t kOpenFlags = 0xC0000000;

// The driver takes addresses of 32 bits.
uint32_t device_address(const void* address) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)); }

}  // namespace

CengClient::CengClient() : handle_(openCengDevice(0, kOpenFlags)) {}

CengClient::~CengClient() {
  release_apertures();
  if (handle_ >= 0) cengCloseDevice(handle_);
}

bool CengClient::add_aperture(const Aperture& aperture) {
  if (apertures_.size() == kMaxApertures) return false;
  apertures_.push_back({aperture});
  return true;
}

int CengClient::register_apertures() {
  int result = 0;
  for (auto& [aperture, id] : apertures_) {
    const CengRegion region = {
        .type = aperture.type,
        .words = {device_address(aperture.data.data()), static_cast<uint32_t>(aperture.data.size()),
                  device_address(aperture.metadata)}};
    result += cengRegisterRegion(handle_, region, &id);
  }
  return result;
}

void CengClient::release_apertures() {
  for (const Slot& slot : apertures_) {
    if (slot.id != 0) cengReleaseRegion(handle_, slot.id);
  }
  apertures_.clear();
}

void CengClient::clear_statistics() {
  if (cleared_and_unread_ || apertures_.empty()) return;
  cengClearStats(handle_);
  statistics_ = {};
  cleared_and_unread_ = true;
}

// The driver is asked once, so that all kinds are read at the same moment.
uint64_t CengClient::read_statistic(uint32_t kind) {
  if (cleared_and_unread_ && !apertures_.empty()) {
    if (handle_ < 0 || cengReadStats(handle_, &statistics_) != 0) statistics_ = {};
    cleared_and_unread_ = false;
  }
  return kind >= 1 && kind <= std::size(statistics_.counters) ? statistics_.counters[kind - 1] : 0;
}

}  // namespace kivra
