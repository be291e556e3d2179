/*
 * Turns the numbers in the stream into pointers through the shared tables. The main reader
 * resolves a reference as soon as it is read. A segment reader does so only for objects in its own
 * range and queues those to earlier segments, which `apply_segment_fixups` resolves through the
 * same `resolve`. Tensors and shared objects count from 1, links of block tables from 0.
 */
#include "tensors/serial/deserz.h"

#include "platform/log.h"

namespace kivra {
namespace {

constexpr size_t kMaxStringBytes = 4096;
// The top bit marks a definition and the other 31 bits are the number: 0x80000003 defines object
// 3, 0x00000003 refers to it.
constexpr uint32_t kDefinesSharedObject = 1u << 31;

// The entry for a number that counts from 1, or null.
template <typename Entry>
const Entry* find_numbered(const std::vector<Entry>& table, uint32_t number) {
  return number >= 1 && number <= table.size() ? &table[number - 1] : nullptr;
}

// `ordered` must be tested first: it proves both ends to be at least 1, so that subtracting 1
// cannot wrap. A table of 10 tensors allows an `end.tensor` of up to 11.
bool fits_tables(const SegmentObjects& objects, const LoadTables& tables) {
  const auto& [first, end] = objects;
  const bool ordered = first.tensor >= 1 && first.tensor <= end.tensor && first.blocktable <= end.blocktable &&
                       first.shared_object >= 1 && first.shared_object <= end.shared_object;
  return ordered && end.tensor - 1 <= tables.tensors.size() && end.blocktable <= tables.blocktables.size() &&
         end.shared_object - 1 <= tables.shared_objects.size();
}

}  // namespace

// The tables are shared, but the pools pointer is copied, so a later `set_pools` on `main` does
// not reach this reader. Errors, fixups and checks are its own as well.
Deserz::Deserz(const Deserz& main, std::span<const std::byte> records, const SegmentObjects& objects, Crate& crate)
    : WordStream(records),
      tables_(main.tables_),
      crate_(crate),
      pools_(main.pools_),
      next_tensor_(objects.first.tensor),
      segment_(objects) {
  if (!fits_tables(objects, tables_)) throw deser_error("segment objects out of range");
}

std::string_view Deserz::deserialize_str() {
  // The text is a view into the stream's bytes and lives no longer than they do.
  if (segment_) throw std::runtime_error("bad deserialize_str");
  const std::span<const std::byte> text = read_bytes_withlen(kMaxStringBytes);
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

const PoolTable& Deserz::pools() const {
  if (!pools_) throw deser_error("block reference before the memory plan");
  return *pools_;
}

// The main reader appends, so the number is the new size of the table. A segment fills the entry
// set aside for it, the first at `first.tensor` - 1, and never grows the vector, which would move
// entries that other threads use.
void Deserz::add_tensor(Tensor* tensor) {
  if (!segment_) {
    tables_.tensors.push_back(tensor);
    return;
  }
  if (next_tensor_ >= segment_->end.tensor) throw std::out_of_range("tensor number beyond its segment");
  tables_.tensors[next_tensor_++ - 1] = tensor;
}

void Deserz::deserialize_tensor_ptrs(std::span<const Tensor*> slots) {
  for (const Tensor*& slot : slots) {
    const uint32_t number = read_u32();
    // This checks only the bounds and does not read the entry, which another thread may be
    // writing. Number 0 names no tensor and throws.
    if (!find_numbered(tables_.tensors, number)) throw std::out_of_range("tensor number out of range");
    if (!resolve_or_defer({Reference::Target::Tensor, number, &slot}, &ObjectNumbers::tensor)) {
      throw std::runtime_error("can't make tensor fixup");
    }
  }
}

// Answers an index and not a pointer, because building the object may read further shared objects
// and make the table grow.
std::optional<uint32_t> Deserz::deserialize_shared_obj_func(void* slot, AssignShared assign, SharedKind kind) {
  const uint32_t word = read_u32();
  const uint32_t number = word & ~kDefinesSharedObject;
  std::vector<SharedObject>& table = tables_.shared_objects;

  // For the main reader a number past the end of the table defines the next object, with or
  // without the top bit: with 2 objects known, the word 3 appends an entry and answers index 2.
  if (!segment_ && number > table.size()) {
    table.emplace_back();
    return table.size() - 1;
  }
  if (word & kDefinesSharedObject) {
    // A segment may define only objects in its own range, so no two segments write the same entry.
    const bool own = !segment_ || (number >= segment_->first.shared_object && number < segment_->end.shared_object);
    if (number != 0 && own) return number - 1;
  } else {
    const Reference reference{Reference::Target::SharedObject, number, slot, 0, kind, assign};
    if (number != 0 && resolve_or_defer(reference, &ObjectNumbers::shared_object)) return std::nullopt;
  }
  throw std::runtime_error("object failed to resolve");
}

// The entry keeps a view of the table and not a copy of its pointers, so `table` must stay at its
// address while links to it are resolved.
void Deserz::define_blocktable(uint32_t link, std::span<void*> table) {
  const bool own = !segment_ || (link >= segment_->first.blocktable && link < segment_->end.blocktable);
  if (link >= tables_.blocktables.size() || !own) throw std::runtime_error("link index");
  tables_.blocktables[link] = table;
}

void Deserz::link_blocktable(std::span<void*>& slot, uint32_t link, uint32_t offset) {
  // `resolve` indexes without a check, so the bound has to be tested here.
  if (link >= tables_.blocktables.size()) throw std::runtime_error("link index");
  if (!resolve_or_defer({Reference::Target::Blocktable, link, &slot, offset}, &ObjectNumbers::blocktable)) {
    throw std::runtime_error("link sequence");
  }
}

// A segment looks at no table entry but its own, since other threads may be writing the rest.
bool Deserz::resolve_or_defer(const Reference& reference, uint32_t ObjectNumbers::*numbering) {
  if (segment_) {
    if (reference.number >= segment_->end.*numbering) return false;
    if (reference.number < segment_->first.*numbering) {
      fixups_.push_back(reference);
      return true;
    }
  }
  return resolve(reference);
}

// The number must have been checked against the table already. False means that the entry is still
// undefined, is of another kind, or is too short for the offset.
bool Deserz::resolve(const Reference& reference) const {
  if (reference.target == Reference::Target::Tensor) {
    const Tensor* tensor = tables_.tensors[reference.number - 1];
    *static_cast<const Tensor**>(reference.slot) = tensor;
    return tensor != nullptr;
  }
  if (reference.target == Reference::Target::SharedObject) {
    const SharedObject& shared = tables_.shared_objects[reference.number - 1];
    // The null test comes first because an undefined entry has no type for the comparison to look
    // at. The kinds must match since `assign` casts the object without checking.
    if (!shared.object || shared.kind != reference.kind) return false;
    reference.assign(reference.slot, shared.object);
    return true;
  }
  const std::span<void*> table = tables_.blocktables[reference.number];
  // An offset equal to the size is allowed and gives an empty span; offset 4 in a table of 10
  // gives the last 6 entries.
  if (table.empty() || reference.offset > table.size()) return false;
  *static_cast<std::span<void*>*>(reference.slot) = table.subspan(reference.offset);
  return true;
}

void Deserz::log_unresolved(const Reference& reference) {
  if (reference.target == Reference::Target::Tensor) {
    KIVRA_ERROR("segment_fixups", 365, "can't fixup tensor index %d at %p\n", reference.number, reference.slot);
  } else if (reference.target == Reference::Target::SharedObject) {
    KIVRA_ERROR("segment_fixups", 373, "can't fixup sharedobj index %d at %p\n", reference.number, reference.slot);
  } else {
    KIVRA_ERROR("segment_fixups", 382, "can't fixup blocktable index index %d at %p\n", reference.number,
                reference.slot);
  }
}

bool Deserz::apply_segment_fixups() {
  // Taking the list out of the member means that a second call does not apply it again. The first
  // failure ends the work, and then no check runs.
  for (const Reference& reference : std::exchange(fixups_, {})) {
    if (!resolve(reference)) {
      log_unresolved(reference);
      return false;
    }
  }
  try {
    // Checks may look through any slot of the segment, so they have to wait until all the fixups
    // are done.
    for (const auto& check : std::exchange(checks_, {})) check();
  } catch (const std::exception& failure) {
    KIVRA_ERROR("segment_fixups", __LINE__, "%s\n", failure.what());
    return false;
  }
  // An error recorded through `fail` while the segment was read fails it here, even if every slot
  // was filled.
  return error_ == nullptr;
}

}  // namespace kivra
