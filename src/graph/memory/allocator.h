// Main memory that lives as long as a graph, unless it is given back earlier by the aligned address that was handed
// out. Not locked: only the thread that loads or destroys the graph allocates. Pieces of 2 MB and more are
// mapped on huge pages, so that an op that reads such a pool at random, as a gather from a large table does, does not
// miss the TLB at nearly every row.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace fa {

// What is left of a large allocation that is being carved from front to back.
using BigBuff = std::span<std::byte>;

}  // namespace fa

namespace kivra {

class Allocator {
 public:
  // Aligns to at least 256 bytes. Carves from `big` if that has room; such memory cannot be freed by itself.
  std::byte* tracked_aligned_alloc(size_t align, size_t size, fa::BigBuff* big = nullptr);
  void tracked_free(const void* memory) noexcept;

  // Empty when there is no such amount of memory in one piece.
  fa::BigBuff allocate_buffer(size_t size);

 private:
  // Gives memory back to the heap, or unmaps it if it was mapped large.
  struct Release {
    size_t mapped_bytes = 0;
    void operator()(std::byte* memory) const noexcept;
  };
  using Storage = std::unique_ptr<std::byte[], Release>;

  // Null if there is no such memory.
  static Storage obtain(size_t bytes) noexcept;

  std::map<const void*, Storage> tracked_;
  std::vector<Storage> big_buffers_;
};

}  // namespace kivra
