/*
 * Hands out memory by advancing a mark through the newest chunk, and opens another when a request
 * does not fit. Destructors are listed apart from the memory, so clearing can walk them backwards
 * and then recycle the chunks.
 */
#include "tensors/serial/crate.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace kivra {
namespace {

// A prediction comes from the serialized graph, so it may set aside only this much before any object exists.
constexpr size_t kMaxPredictedBytes = 64 * 1024 * 1024;

}  // namespace

void* Crate::Chunk::take(size_t size, size_t alignment) {
  void* place = bytes.get() + used;
  size_t room = capacity - used;
  if (!std::align(alignment, size, place, room)) return nullptr;
  // std::align has taken the padding off room, but not the size: in an 8-aligned buffer, capacity
  // 64, used 5 and a request for 8 bytes aligned to 8 leave room 56, so used becomes 16.
  used = capacity - room + size;
  return place;
}

void* Crate::allocate(size_t size, size_t alignment) {
  if (!chunks_.empty()) {
    if (void* place = chunks_.back().take(size, alignment)) return place;
  }
  // The extra alignment bytes cover the worst padding, so the request fits the chunk opened here.
  open_chunk(std::max(size + alignment, kChunkBytes));
  return chunks_.back().take(size, alignment);
}

void Crate::open_chunk(size_t capacity) {
  if (!free_chunks_.empty() && free_chunks_.back().capacity >= capacity) {
    chunks_.push_back(std::move(free_chunks_.back()));
    free_chunks_.pop_back();
    return;
  }
  chunks_.push_back({.bytes = std::make_unique_for_overwrite<std::byte[]>(capacity), .capacity = capacity});
}

void Crate::install_dtor(void* object, void (*destroy)(void*)) {
  try {
    destructors_.push_back({object, destroy});
  } catch (...) {
    // An object that could not be listed would never be destroyed later, so it dies here.
    destroy(object);
    throw;
  }
}

void Crate::enable_raw_mode(size_t predicted_bytes) {
  const size_t wanted = std::min(predicted_bytes, kMaxPredictedBytes);
  const size_t room = chunks_.empty() ? 0 : chunks_.back().capacity - chunks_.back().used;
  if (room < wanted) open_chunk(wanted);
  raw_mode_ = true;
}

void Crate::adopt(Crate& other) {
  // Both steps that allocate come before the first move, so running out of memory leaves each
  // crate owning what it had.
  chunks_.reserve(chunks_.size() + other.chunks_.size());
  destructors_.insert(destructors_.end(), other.destructors_.begin(), other.destructors_.end());
  std::ranges::move(other.chunks_, std::back_inserter(chunks_));
  other.destructors_.clear();
  other.chunks_.clear();
}

void Crate::clear() {
  if (clearing_) throw std::runtime_error("Crate::clear reenters!");
  clearing_ = true;
  for (; !destructors_.empty(); destructors_.pop_back()) {
    destructors_.back().destroy(destructors_.back().object);
  }
  // Chunks are recycled only once no destructor is left that could read them.
  for (; !chunks_.empty(); chunks_.pop_back()) {
    chunks_.back().used = 0;
    free_chunks_.push_back(std::move(chunks_.back()));
  }
  clearing_ = false;
}

size_t Crate::bytes_used() const {
  size_t total = 0;
  for (const Chunk& chunk : chunks_) total += chunk.used;
  return total;
}

}  // namespace kivra
