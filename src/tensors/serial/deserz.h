// `Deserz` is the reader that every deserializing constructor takes: the words of the stream, the crate to build in,
// and the references between records.
//
// A reference is read into a slot. While the segments of a concurrent load are read side by side, a reference to an
// earlier segment leaves its slot empty and is filled in by `apply_segment_fixups`. So a constructor must hand over
// slots at their final address and must not look through them; checks that need to go into `after_fixups`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "tensors/serial/crate.h"
#include "tensors/serial/load_tables.h"
#include "tensors/serial/word_stream.h"

namespace kivra {

class PoolTable;

// A record that is well formed in itself but does not fit the graph around it.
class deser_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The objects that one segment defines: from `first` up to, but not including, `end`.
struct SegmentObjects {
  ObjectNumbers first;
  ObjectNumbers end;
};

class Deserz : public WordStream {
 public:
  // The reader of one segment. It shares the tables of `main`, which `resize_object_tables` has sized, and builds in a
  // crate that no other thread uses. The segments' ranges of objects must not overlap.
  Deserz(const Deserz& main, std::span<const std::byte> records, const SegmentObjects& objects, Crate& crate);

  Deserz(const Deserz&) = delete;
  Deserz& operator=(const Deserz&) = delete;

  // A length-prefixed text where it lies in the stream. Segments cannot hold one.
  std::string_view deserialize_str();

  // Records an error that fails the load without stopping the reader. The first one wins; `text` is a literal.
  void fail(const char* text) {
    if (!error_) error_ = text;
  }
  const char* error() const { return error_; }

  bool has_class_index() const { return tables_.has_class_index; }
  LoadTables& tables() const { return tables_; }

  // The memory that block references name. Throws until the memory plan has been read.
  const PoolTable& pools() const;
  void set_pools(const PoolTable& pools) { pools_ = &pools; }

  Crate& crate() const { return crate_; }

  template <typename T, typename... Args>
  T* emplace(Args&&... args) {
    return crate_.emplace<T>(std::forward<Args>(args)...);
  }

  template <typename T>
  std::span<T> allocate_array(size_t count) {
    return crate_.allocate_array<T>(count);
  }

  // Gives `tensor` the next tensor number.
  void add_tensor(Tensor* tensor);
  // Reads one tensor number for each slot.
  void deserialize_tensor_ptrs(std::span<const Tensor*> slots);

  // Reads a reference to a shared object into `slot`. Where the stream defines the object here, `build()` reads it
  // and answers a `T*`. A reference to an object of another class or `variant` throws.
  template <typename T, typename Build>
  void read_shared(const T*& slot, uint32_t variant, Build build) {
    const SharedKind kind{&typeid(T), variant};
    const auto assign = [](void* place, void* object) { *static_cast<const T**>(place) = static_cast<T*>(object); };
    if (const std::optional<uint32_t> defined = deserialize_shared_obj_func(&slot, assign, kind)) {
      slot = build();
      tables_.shared_objects[*defined] = {const_cast<T*>(slot), kind};
    }
  }

  // Block tables that several tensors use are shared through a link. `link_blocktable` points `slot` at entry `offset`
  // of the linked table, whether this reader or an earlier one defined it.
  void define_blocktable(uint32_t link, std::span<void*> table);
  void link_blocktable(std::span<void*>& slot, uint32_t link, uint32_t offset);

  // Runs `check()` once every reference read so far is in its slot: at once, unless this reader reads a segment.
  // A check fails the load by throwing.
  template <typename Check>
  void after_fixups(Check check) {
    if (segment_) {
      checks_.emplace_back(std::move(check));
    } else {
      check();
    }
  }

  // Fills the slots that this segment left empty, then runs its checks. This segment and all earlier ones must have
  // been read, and that includes the first, which may refer to what precedes the segments. Logs why it answers false.
  bool apply_segment_fixups();

 protected:
  Deserz(std::span<const std::byte> bytes, LoadTables& tables, Crate& crate)
      : WordStream(bytes), tables_(tables), crate_(crate) {}

 private:
  using AssignShared = void (*)(void* slot, void* object);

  struct Reference {
    enum class Target : uint8_t { Tensor, SharedObject, Blocktable };

    Target target;
    uint32_t number;
    void* slot;
    uint32_t offset = 0;  // Into a block table.
    SharedKind kind;
    AssignShared assign = nullptr;
  };

  // Answers the table index of the object to build, or nothing if the word was a reference.
  std::optional<uint32_t> deserialize_shared_obj_func(void* slot, AssignShared assign, SharedKind kind);

  // False if the target is not there to be had.
  bool resolve_or_defer(const Reference& reference, uint32_t ObjectNumbers::*numbering);
  bool resolve(const Reference& reference) const;
  static void log_unresolved(const Reference& reference);

  LoadTables& tables_;
  Crate& crate_;
  const PoolTable* pools_ = nullptr;
  const char* error_ = nullptr;
  uint32_t next_tensor_ = 1;

  std::optional<SegmentObjects> segment_;
  std::vector<Reference> fixups_;
  std::vector<std::function<void()>> checks_;
};

}  // namespace kivra
