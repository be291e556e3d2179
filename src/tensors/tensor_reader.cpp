// The body of a tensor record: the interface (quantized types only), the shape, and a block reference or a block table.
// Interfaces and shapes are shared objects, written out by the first tensor that uses them. A shape tensor is just its
// sizes, and a scalar its value.
//
// Storage has two encodings. Graphs that list their classes in advance use the compact one.

#include <stdexcept>

#include "platform/align.h"
#include "tensors/pool_table.h"
#include "tensors/serial/deserz.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

const Interface* read_interface(Deserz& reader, DType dtype) {
  const int32_t offset = reader.read_i32();
  const float scale = reader.read_f32();
  return reader.emplace<Interface>(dtype, offset, scale);
}

// Four bits describe a dimension: two give the form of its size word, two announce a word for the extent and the pad.
void read_dimension(Deserz& reader, uint32_t descriptor, Shape& shape, size_t i) {
  enum SizeForm : uint32_t { kOne, kSize16Slack8Pad8, kSize24Pad8, kSize32 };
  constexpr uint32_t kFormMask = 3;
  constexpr uint32_t kExplicitExtent = 4;
  constexpr uint32_t kExplicitPad = 8;

  const uint32_t form = descriptor & kFormMask;
  const uint32_t word = form == kOne ? 1 : reader.read_u32();
  if (form == kSize16Slack8Pad8) {
    shape.dims[i] = word & 0xFFFF;
    shape.max_dims[i] = shape.dims[i] + (word >> 16 & 0xFF);
  } else {
    shape.dims[i] = shape.max_dims[i] = form == kSize24Pad8 ? word & 0xFFFFFF : word;
  }
  if (form != kSize32) shape.pad[i] = word >> 24;
  if (descriptor & kExplicitExtent) shape.max_dims[i] = reader.read_u32();
  if (descriptor & kExplicitPad) shape.pad[i] = static_cast<uint8_t>(reader.read_u32());
}

const Shape* read_shape(Deserz& reader, uint8_t rank) {
  constexpr uint32_t kFlagsMarker = 0xCCCC;
  Shape shape{.rank = rank};
  uint32_t descriptors = reader.read_u32();
  if (descriptors >> 16 == kFlagsMarker) {
    shape.flags = static_cast<uint16_t>(descriptors);
    descriptors = reader.read_u32();
  }
  for (size_t i = 0; i < rank; ++i) read_dimension(reader, descriptors >> (4 * i), shape, i);
  return reader.emplace<Shape>(shape);
}

const Shape* read_sizes(Deserz& reader, const Layout& layout) {
  uint32_t sizes[kMaxRank];
  reader.deserialize_uint32_arr(sizes, layout.rank);
  return reader.emplace<Shape>(layout.shape_for({sizes, layout.rank}));
}

struct BlockReference {
  uint32_t pool_id;
  uint32_t offset;
};

BlockReference read_compact_reference(Deserz& reader) {
  constexpr uint32_t kFirstLongForm = 0x40000000;
  const uint32_t word = reader.read_u32();
  if (word < kFirstLongForm) return {word >> 16, (word & 0xFFFF) * 64};
  return {word & 0x0FFFFFFF, reader.read_u32()};
}

// A block table of one entry, and a word that nothing uses.
BlockReference read_early_reference(Deserz& reader) {
  constexpr uint32_t kLongForm = 2;
  const uint32_t word = reader.read_u32();
  const BlockReference reference = word & kLongForm ? BlockReference{word >> 3, reader.read_u32()}
                                                    : BlockReference{word >> 22, (word >> 2 & 0xFFFFF) * 256};
  reader.deserialize_skip_words(1);
  return reference;
}

void* deserialize_block_pointer(Deserz& reader) {
  const auto [pool_id, offset] =
      reader.has_class_index() ? read_compact_reference(reader) : read_early_reference(reader);
  if (pool_id == 0) return nullptr;
  if (offset >= reader.pools().checked_pool(pool_id).size) reader.fail("bad offset");
  return reader.pools().map_block_reference(pool_id, offset);
}

std::span<void*> read_entries(Deserz& reader, size_t count) {
  if (count == 0) return {};
  reader.require_words(ceil_div(count, PoolTable::kLongestRun));
  const std::span<void*> table = reader.allocate_array<void*>(count);
  reader.pools().deserialize_blocks(reader, table);
  return table;
}

// As many entries as the shape has blocks, and a word that nothing uses.
std::span<void*> read_early_table(Deserz& reader, const Layout& layout, const Shape* shape) {
  if (!shape) throw std::runtime_error("object failed to resolve");
  layout.check(*shape);
  const std::span<void*> table = read_entries(reader, layout.block_count(*shape));
  reader.deserialize_skip_words(1);
  return table;
}

struct TableLink {
  uint32_t link;
  uint32_t first_entry;
};

TableLink read_link(Deserz& reader) {
  constexpr uint32_t kLongForm = 1u << 31;
  const uint32_t word = reader.read_u32();
  if (word & kLongForm) return {word & ~kLongForm, reader.read_u32()};
  return {word >> 16, word & 0xFFFF};
}

// A header with two 14-bit fields, of which the upper is the number of entries. A field of all ones is followed by a
// word that replaces it. A linked table is shared: the tensor that comes with entries defines it for the others.
void read_compact_table(Deserz& reader, std::span<void*>& slot) {
  constexpr uint32_t kFieldMask = 0x3FFF;
  constexpr uint32_t kLinked = 1 << 30;

  const uint32_t header = reader.read_u32();
  if ((header & kFieldMask) == kFieldMask) reader.deserialize_skip_words(1);
  uint32_t count = header >> 14 & kFieldMask;
  if (count == kFieldMask) count = reader.read_u32();

  if (!(header & kLinked)) {
    slot = read_entries(reader, count);
    return;
  }
  const auto [link, first_entry] = read_link(reader);
  if (count > 0) reader.define_blocktable(link, read_entries(reader, count));
  reader.link_blocktable(slot, link, first_entry);
}

}  // namespace

Tensor::Tensor(const TensorType& type, Deserz& reader) : type_(&type), interface_(&Interface::plain(type.dtype)) {
  if (type.is_scalar()) {
    *this = dtype() == DType::Float32 ? Tensor(reader.read_f32()) : Tensor(reader.read_i32());
    return;
  }
  if (type.is_shape()) {
    shape_ = read_sizes(reader, layout());
    return;
  }

  if (is_quantized(dtype())) {
    reader.read_shared(interface_, static_cast<uint32_t>(dtype()), [&] { return read_interface(reader, dtype()); });
  }
  reader.read_shared(shape_, layout().rank, [&] { return read_shape(reader, layout().rank); });
  if (!is_indirect()) {
    data_ = deserialize_block_pointer(reader);
  } else if (reader.has_class_index()) {
    read_compact_table(reader, table_);
  } else {
    table_ = read_early_table(reader, layout(), shape_);
  }
  reader.after_fixups([this, &reader] { check_after_load(reader); });
}

void Tensor::check_after_load(const Deserz& reader) const {
  layout().check(*shape_);
  if (is_indirect() && table_.size() < blocktab_len()) throw std::runtime_error("block table shorter than its shape");
  if (std::ranges::any_of(blocks(), is_assigned) && !reader.pools().holds(blocks(), blocktab_blocksize_bytes())) {
    throw std::runtime_error("tensor storage outside its pool");
  }
  if (reader.tables().storage_is_required && !is_allocated()) throw std::runtime_error("tensor without storage");
}

}  // namespace kivra
