// The crate is the arena in which a load builds a graph's objects: ops, tensors, shapes, interfaces and their arrays.
// Objects never move and are never freed alone. They all die together, newest first, when the crate is cleared.
//
// A crate is used by one thread at a time. Each segment of a concurrent load fills a crate of its own, which the
// graph's crate then adopts.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivra {

class Crate {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;

  Crate() = default;
  Crate(const Crate&) = delete;
  Crate& operator=(const Crate&) = delete;
  ~Crate() { clear(); }

  // Raw storage. `alignment` is a power of two.
  void* allocate(size_t size, size_t alignment);

  // Builds one object. Its constructor may build further objects; if it throws, only those are destroyed later.
  template <typename T, typename... Args>
  T* emplace(Args&&... args) {
    T* object = ::new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
    if constexpr (!std::is_trivially_destructible_v<T>) {
      install_dtor(object, [](void* dying) { static_cast<T*>(dying)->~T(); });
    }
    return object;
  }

  // `count` value-initialized elements.
  template <typename T>
  std::span<T> allocate_array(size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count == 0) return {};
    T* first = static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
    std::uninitialized_value_construct_n(first, count);
    return {first, count};
  }

  // Has `clear` call `destroy(object)`.
  void install_dtor(void* object, void (*destroy)(void*));

  // Raw mode is for graphs that predict their size: one chunk is set aside so that their objects lie together. The
  // prediction is a hint, and the crate grows past it like any other.
  void enable_raw_mode(size_t predicted_bytes);
  bool raw_mode() const { return raw_mode_; }

  // Takes over the objects of `other`, which count as newer than this crate's own.
  void adopt(Crate& other);

  // Destroys every object and keeps the memory for reuse. Throws if a destructor clears the same crate.
  void clear();

  size_t bytes_used() const;

 private:
  struct Chunk {
    std::unique_ptr<std::byte[]> bytes;
    size_t capacity = 0;
    size_t used = 0;

    void* take(size_t size, size_t alignment);
  };

  struct Destructor {
    void* object;
    void (*destroy)(void*);
  };

  void open_chunk(size_t capacity);

  std::vector<Chunk> chunks_;  // The last one is being filled.
  std::vector<Chunk> free_chunks_;
  std::vector<Destructor> destructors_;
  bool raw_mode_ = false;
  bool clearing_ = false;
};

}  // namespace kivra
