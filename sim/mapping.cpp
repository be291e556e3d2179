#include "sim/mapping.h"

#include <mutex>

#include "sim/immortal.h"
#include "sim/optional.h"
#include "sim/status.h"
#include "sim/window.h"

namespace sim {
namespace {

// The process's window, locked for as long as this object lives.
class LockedWindow {
 public:
  Window* operator->() const { return &immortal<Window>(); }

 private:
  static constinit inline std::mutex mutex_;
  std::lock_guard<std::mutex> lock_{mutex_};
};

int result_of(bool succeeded) { return succeeded ? 0 : LIRPA_ERROR_BAD_ARGUMENT; }

bool serve(LIRPA_mem_request_t& request) {
  const LockedWindow window;
  switch (request.kind) {
    case LIRPA_MEM_RESERVE:
      request.address = window->reserve(request.size).value_or(0);
      return request.address != 0;
    case LIRPA_MEM_MAP_RESERVED: {
      const auto file = BufferFile::of(request.fd);
      return file && window->map_reserved(request.address, *file, request.offset, request.size, request.protection);
    }
    case LIRPA_MEM_UNMAP_RESERVED:
      return window->unmap_reserved(request.address);
    case LIRPA_MEM_RELEASE_RESERVED:
      return window->release_reserved(request.address);
  }
  return false;
}

}  // namespace

WindowUse window_use() { return LockedWindow()->use(); }

}  // namespace sim

uint32_t LIRPA_mmap(uint32_t size, uint32_t protection, int fd, uint64_t offset) {
  const auto file = sim::BufferFile::of(fd);
  if (!file || sim::made_to_fail(__func__)) return LIRPA_MAP_FAILED;
  return sim::LockedWindow()->map(*file, offset, size, protection).value_or(LIRPA_MAP_FAILED);
}

int LIRPA_munmap(uint32_t address, uint32_t size) { return sim::result_of(sim::LockedWindow()->unmap(address, size)); }

uint32_t LIRPA_mmap2(uint32_t size, uint32_t protection, int fd, uint64_t offset) {
  return LIRPA_mmap(size, protection, fd, offset);
}

int LIRPA_munmap2(uint32_t address, uint32_t size) { return LIRPA_munmap(address, size); }

int LIRPA_mmap_get(int fd, uint64_t* address, uint64_t* physical_address) {
  const auto file = sim::BufferFile::of(fd);
  if (!file || sim::made_to_fail(__func__)) return LIRPA_ERROR_BAD_ARGUMENT;

  const sim::LockedWindow window;
  if (address != nullptr) {
    auto mapped = window->latest_mapping(*file);
    if (!mapped) mapped = window->map(*file, 0, file->size, LIRPA_PROT_READ | LIRPA_PROT_WRITE);
    if (!mapped) return LIRPA_ERROR_FAILED;
    *address = *mapped;
  }
  // Any number will do that is the buffer's own.
  if (physical_address != nullptr) *physical_address = file->id << 32;
  window->add_reference(*file);
  return 0;
}

int LIRPA_mmap_put(int fd) {
  const auto file = sim::BufferFile::of(fd);
  return sim::result_of(file && sim::LockedWindow()->drop_reference(*file));
}

int LIRPA_mem_request(LIRPA_mem_request_t* request) {
  return sim::result_of(!sim::made_to_fail(__func__) && sim::serve(*request));
}

uint8_t* LIRPA_window_pointer(uint64_t address, uint64_t size, uint32_t protection) {
  return sim::LockedWindow()->pointer(address, size, protection);
}

uint32_t LIRPA_window_address(const void* pointer) { return sim::LockedWindow()->address_of(pointer); }

int adsp_mmap_fd_getinfo(int fd, uint32_t* size) {
  const auto file = sim::BufferFile::of(fd);
  if (!file || file->size > UINT32_MAX) return LIRPA_ERROR_BAD_ARGUMENT;
  *size = file->size;
  return 0;
}
