// A tensor is a type, an interface, a shape and the address of its storage. It owns none of them: the first is a row of
// the type table, the next two live in the graph's crate, and the elements lie in the allocator's pools.
//
// This one class serves every type, shape tensors and scalars included, and has no virtual functions. typed_tensor.h
// adds faces for code that knows the element type or the layout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "tensors/interface.h"
#include "tensors/output_def.h"
#include "tensors/shape.h"
#include "tensors/tensor_type.h"

namespace kivra {

class Crate;
class Deserz;
class Tensor;

// Gives a tensor its storage by filling `table` with the addresses of blocks.
class BlockAllocator {
 public:
  virtual void allocate_n(std::span<void*> table, size_t block_bytes, size_t alignment, MemoryClass memory_class,
                          uint32_t flags, DType dtype) = 0;

 protected:
  ~BlockAllocator() = default;
};

// Is shown all the blocks of a tensor in one call.
class MemBlockEnumerator {
 public:
  virtual void supply_blocks(const Tensor& tensor, MemoryClass memory_class, std::span<void* const> table,
                             size_t block_bytes) = 0;

 protected:
  ~MemBlockEnumerator() = default;
};

class Tensor {
 public:
  // A tensor in one buffer, or a shape tensor. The interface and the shape must outlive it.
  Tensor(const TensorType& type, const Interface& interface, const Shape& shape, void* data = nullptr)
      : type_(&type), interface_(&interface), shape_(&shape), data_(data) {}
  // A tensor in blocks.
  Tensor(const TensorType& type, const Interface& interface, const Shape& shape, std::span<void*> table)
      : type_(&type), interface_(&interface), shape_(&shape), table_(table) {}
  // Scalars.
  explicit Tensor(float value);
  explicit Tensor(int32_t value);
  // A tensor of the sizes and quantization of `def`, with its parts in `crate`. A type with blocks ignores `data` and
  // gets a table of nulls.
  Tensor(const TensorType& type, const OutputDef& def, Crate& crate, void* data = nullptr);
  // Reads the body of a tensor record. The tensor must not move before the reader's fix-ups have been applied. Then it
  // checks itself, and fails the load unless its shape suits its layout and every assigned block lies inside a pool.
  Tensor(const TensorType& type, Deserz& reader);

  // ---- Type ----

  const TensorType& type() const { return *type_; }
  const Layout& layout() const { return type_->layout; }
  DType dtype() const { return type_->dtype; }
  size_t element_bytes() const { return layout().element_bytes; }
  MemoryClass memory_class() const { return type_->memory_class; }
  bool is_flat() const { return layout().is_flat(); }
  bool is_indirect() const { return layout().is_indirect(); }
  const char* true_name() const { return type_->code.data(); }
  uint32_t get_tensor_info() const { return type_->tensor_info(); }
  uint32_t get_tensor_format_code() const { return type_->format_code(); }

  // This tensor behind one of the faces of typed_tensor.h, which must accept its type.
  template <typename Typed>
  Typed& as() {
    static_assert(sizeof(Typed) == sizeof(Tensor));
    return static_cast<Typed&>(*this);
  }
  template <typename Typed>
  const Typed& as() const {
    return const_cast<Tensor*>(this)->as<Typed>();
  }

  // ---- Shape ----

  // The sizes as they are now: those of the load, unless an op has set others during this execution.
  const Shape& shape() const { return resized_ ? run_shape_ : *shape_; }
  size_t rank() const { return layout().rank; }
  // Beyond the rank, sizes are 1; only a shape tensor of rank 1 repeats its size.
  uint32_t dim(size_t i) const { return shape().dims[std::min(i, kMaxRank - 1)]; }
  uint32_t max_dim(size_t i) const { return shape_->max_dims[i]; }
  uint32_t pad(size_t i) const { return shape_->pad[i]; }
  std::span<const uint32_t> dims() const { return {shape().dims.data(), rank()}; }
  size_t element_count() const { return shape().element_count(); }
  // Describes the tensor as it was loaded, whatever an execution has made of its sizes.
  OutputDef gen_output_def() const;

  // ---- Sizes that an op sets at run time ----
  //
  // An op that learns the shape of its result while it runs (a count of hits, of boxes, of selected elements) gives
  // its output those sizes here. They must fit what the graph prepared, which is a ceiling: a flat tensor keeps its
  // elements in row-major order of its sizes, so any sizes do whose element count is at most the prepared one; a
  // tensor in blocks keeps every element where it was, so each size must be at most the prepared size. The rank never
  // changes, and tensors without storage take no sizes. Answers false and changes nothing when the sizes do not fit.
  //
  // Later ops see the new sizes, and a graph output carries them back to the caller. Every execution starts again
  // from the sizes of the load.
  [[nodiscard]] bool set_dims(std::span<const uint32_t> dims);
  // The sizes of `other`, which must have the same rank.
  [[nodiscard]] bool set_dims(const Tensor& other) { return other.rank() == rank() && set_dims(other.dims()); }
  const Shape& prepared_shape() const { return *shape_; }
  bool has_run_time_dims() const { return resized_; }
  void restore_prepared_dims() { resized_ = false; }
  // Grows whenever some tensor anywhere takes sizes other than its prepared ones, so that an executor that has seen
  // the same count since its last restore knows that none of its tensors needs one.
  static uint64_t run_time_dims_count();

  // Only graph preparation may change a shape or its padding, so this always throws.
  [[noreturn]] void change_shape_pad(std::span<const uint32_t> dims, std::span<const uint32_t> pad = {});

  // ---- Quantization ----

  const Interface& interface() const { return *interface_; }
  float interface_scale() const { return interface_->scale(); }
  float interface_scale_recip() const { return interface_->scale_recip(); }
  int32_t interface_offset() const { return interface_->offset(); }

  // ---- Storage ----

  // The buffer, the first block, or a scalar's value; null for a shape tensor.
  const void* raw_data() const { return layout().is_contiguous() ? data_ : first_block_or_value(); }
  void* raw_data() { return const_cast<void*>(std::as_const(*this).raw_data()); }
  // Points a tensor that lies in one buffer at another; does nothing to other tensors.
  void set_raw_data_despite_danger(void* data) {
    if (layout().is_contiguous()) data_ = data;
  }

  // Padding and the slack of partly used blocks count. Scalars and shape tensors have no storage.
  size_t total_storage_elements() const {
    refuse_if_fake("total_storage_elements");
    return layout().has_storage() ? shape_->storage_elements() : 0;
  }
  size_t total_storage_bytes() const {
    refuse_if_fake("total_storage_bytes");
    return total_storage_elements() * element_bytes();
  }

  // The block table. A tensor in one buffer shows that buffer as its only block.
  void* const* blocktab_ptr() const { return is_indirect() ? table_.data() : &data_; }
  size_t blocktab_len() const { return layout().block_count(*shape_); }
  size_t blocktab_blocksize_bytes() const { return layout().block_bytes(*shape_); }
  std::span<void* const> blocks() const { return {blocktab_ptr(), blocktab_len()}; }
  Dims4 block_counts() const { return layout().block_counts(*shape_); }
  Dims4 tile_strides() const { return layout().tile_strides(*shape_); }

  // Whether every block has memory. A serialized graph may leave blocks without, as it does for its inputs.
  bool is_allocated() const;
  void allocate_func(BlockAllocator& allocator, uint32_t flags);
  void enum_memory_blocks(MemBlockEnumerator& enumerator) const;

  // ---- Elements, of any type and layout. No coordinate is checked. ----

  // A scalar answers its value for all coordinates. In a tensor of rank 5 or 6 they are the last four.
  const void* element_addr(Coord b, Coord h, Coord w, Coord d) const;
  void* element_addr(Coord b, Coord h, Coord w, Coord d) {
    return const_cast<void*>(std::as_const(*this).element_addr(b, h, w, d));
  }
  // Takes one coordinate for each dimension.
  const void* element_addr(std::span<const Coord> coords) const;
  void* element_addr(std::span<const Coord> coords) {
    return const_cast<void*>(std::as_const(*this).element_addr(coords));
  }
  // The element that is number `index` in row-major order.
  const void* element_addr(size_t index) const;
  void* element_addr(size_t index) { return const_cast<void*>(std::as_const(*this).element_addr(index)); }

  // Real values, through the interface.
  float get_float(Coord b, Coord h, Coord w, Coord d) const { return interface_->read(element_addr(b, h, w, d)); }
  float get_float(size_t index) const { return interface_->read(element_addr(index)); }
  void set_float(Coord b, Coord h, Coord w, Coord d, float value) {
    interface_->write(element_addr(b, h, w, d), value);
  }
  void set_float(size_t index, float value) { interface_->write(element_addr(index), value); }

  // ---- Tiles: see tile.h ----

  // Answers where the tile is: in `buffer`, or in the tensor's own block.
  const void* read_tile(uint32_t flags, void* buffer, uint32_t b, int32_t h, int32_t w, int32_t d) const;
  // Where to build a tile that `write_tile` will be given: in place if possible, otherwise in `buffer`.
  void* tile_for_writing(uint32_t flags, void* buffer, uint32_t b, int32_t h, int32_t w, int32_t d);
  void write_tile(uint32_t flags, const void* tile, uint32_t b, int32_t h, int32_t w, int32_t d);
  uint32_t tile_support_bits() const;

  // ---- Contents ----

  // Of the elements in row-major order, so the same in every layout; 0 unless the rank is 4.
  uint64_t get_checksum() const;
  // Depends on the type and the quantization only. Equal hashes mark candidates for `compare_sametype`.
  uint32_t find_content_hash() const;
  // Orders this tensor against one of the same type: by quantization, then sizes, then stored bytes.
  int compare_sametype(const Tensor* other) const;
  // A tensor that shares this one's shape and elements, with the quantization of `def` if that is given. A new
  // interface and the clone's own block table go into `crate`.
  std::unique_ptr<Tensor> clone(Crate& crate, const OutputDef* def = nullptr) const;

 protected:
  // The storage of whichever kind a face knows the tensor to have.
  void* buffer() const { return data_; }
  void* block(size_t index) const { return table_[index]; }

 private:
  void check_after_load(const Deserz& reader) const;
  const void* first_block_or_value() const;
  const void* address_of(ElementPlace place) const;
  void refuse_if_fake(const char* method) const {
    if (layout().is_fake()) refuse_as_fake(method);
  }
  [[noreturn]] static void refuse_as_fake(const char* method);

  const TensorType* type_;
  const Interface* interface_ = nullptr;
  const Shape* shape_ = nullptr;  // as loaded
  union {
    void* data_ = nullptr;
    float float_value_;
    int32_t int_value_;
  };
  std::span<void*> table_;  // may be longer than the shape needs
  bool resized_ = false;
  Shape run_shape_;  // the prepared shape with the sizes that an op set, while `resized_`
};

// Throws unless the rank is 4.
Dims4 get_dims_4d(const Tensor& tensor);

}  // namespace kivra
