/*
 * Builds tensors, changes their dimensions at run time, has their memory allocated and finds the
 * addresses of elements. The layout decides how each of these is done: an indirect tensor reaches
 * its blocks through a table in the crate, a contiguous one through the single pointer `data_`,
 * and a fake one has element lookups answered by its window. Element lookups let the layout locate
 * a block and an offset, which `address_of` turns into a pointer.
 */
#include "tensors/tensor.h"

#include <atomic>
#include <functional>
#include <stdexcept>

#include "platform/log.h"
#include "tensors/fake_tensor.h"
#include "tensors/pool_table.h"
#include "tensors/serial/crate.h"

namespace kivra {
namespace {

// Rank 0 makes the element count an empty product, which is 1.
constexpr Shape kScalarShape;

}  // namespace

Tensor::Tensor(float value) : Tensor(tensor_type(Tdefs::ScalarFloat), Interface::plain(DType::Float32), kScalarShape) {
  float_value_ = value;
}

Tensor::Tensor(int32_t value) : Tensor(tensor_type(Tdefs::ScalarInt), Interface::plain(DType::Int32), kScalarShape) {
  int_value_ = value;
}

Tensor::Tensor(const TensorType& type, const OutputDef& def, Crate& crate, void* data)
    : type_(&type), interface_(&make_interface(crate, type.dtype, def)) {
  // The rank of the type, not `def.rank`, decides how many of the sizes count.
  const Shape shape = layout().shape_for({def.sizes, rank()});
  layout().check(shape);
  shape_ = crate.emplace<Shape>(shape);
  if (is_indirect()) table_ = crate.allocate_array<void*>(blocktab_len());
  set_raw_data_despite_danger(data);
}

OutputDef Tensor::gen_output_def() const {
  OutputDef def{
      .rank = layout().rank, .dtype = dtype(), .zero_offset = interface_offset(), .stepsize = interface_scale()};
  // These are the prepared sizes, so a change made by `set_dims` does not show here.
  std::ranges::copy(std::span(shape_->dims).first(rank()), def.sizes);
  return def;
}

namespace {

std::atomic<uint64_t> run_time_dims_changes = 0;

// In 64 bits, saturated, since six sizes of 32 bits can overflow any fixed width.
uint64_t element_count_of(std::span<const uint32_t> dims) {
  uint64_t count = 1;
  for (const uint32_t size : dims) {
    // Four sizes of 65536 multiply to 2^64, which no longer fits, and the answer is UINT64_MAX.
    if (__builtin_mul_overflow(count, uint64_t{size}, &count)) return UINT64_MAX;
  }
  return count;
}

}  // namespace

// Answers false, and changes nothing, if the rank differs, the tensor has no storage or the sizes
// do not fit. The limit is the prepared shape and not the current one, so a tensor that was made
// smaller can grow back.
bool Tensor::set_dims(std::span<const uint32_t> dims) {
  const Shape& prepared = *shape_;
  if (dims.size() != rank() || !layout().has_storage()) return false;
  if (std::ranges::equal(dims, this->dims())) return true;

  const std::span ceiling = std::span(prepared.dims).first(rank());
  // A flat layout only needs enough elements in total: prepared as 1x2x8x8 it accepts 1x1x8x16. In
  // other layouts each size has its own limit, and there 16 in place of 8 is refused.
  const bool fits = layout().is_flat() ? element_count_of(dims) <= element_count_of(ceiling)
                                       : std::ranges::equal(dims, ceiling, std::less_equal<>());
  if (!fits) return false;

  if (std::ranges::equal(dims, ceiling)) {
    resized_ = false;
    return true;
  }
  // Starting from the prepared shape keeps its padding and `max_dims`. The change goes into the
  // tensor's own copy because other tensors may share `*shape_`.
  run_shape_ = prepared;
  std::ranges::copy(dims, run_shape_.dims.begin());
  // Counts the step away from the prepared shape, not each further change. Relaxed order is enough
  // for a counter that guards no other data.
  if (!resized_) run_time_dims_changes.fetch_add(1, std::memory_order_relaxed);
  resized_ = true;
  return true;
}

uint64_t Tensor::run_time_dims_count() { return run_time_dims_changes.load(std::memory_order_relaxed); }

void Tensor::change_shape_pad(std::span<const uint32_t>, std::span<const uint32_t>) {
  throw std::runtime_error("change_pad or shape w/o prepare");
}

const void* Tensor::first_block_or_value() const {
  if (layout().is_fake()) return KIVRA_FAIL(nullptr, "fake_tensor", 65, "FakeTensor bad method call\n");
  // For a scalar this is the address of the member itself, so it is valid only as long as the
  // tensor.
  if (type_->is_scalar()) return &data_;
  return table_.empty() ? nullptr : table_.front();
}

bool Tensor::is_allocated() const {
  // Blocks of size 0 need no memory, so such a tensor counts as allocated whatever its pointers
  // are.
  return blocktab_blocksize_bytes() == 0 || std::ranges::all_of(blocks(), is_assigned);
}

void Tensor::allocate_func(BlockAllocator& allocator, uint32_t flags) {
  constexpr uint32_t kSingleCellFlag = 1;
  refuse_if_fake("allocate");
  const size_t bytes = blocktab_blocksize_bytes();
  if (is_indirect()) {
    // Asks for one block per table entry, and the allocator gets the table itself to work on. In
    // the contiguous case `data_` stands in as a table of one entry. Other layouts request
    // nothing.
    allocator.allocate_n(table_.first(blocktab_len()), bytes, bytes, memory_class(), flags, dtype());
  } else if (layout().is_contiguous()) {
    if (layout().is_singular()) flags |= kSingleCellFlag;
    allocator.allocate_n({&data_, 1}, bytes, element_bytes(), memory_class(), flags, dtype());
  }
}

void Tensor::enum_memory_blocks(MemBlockEnumerator& enumerator) const {
  if (layout().has_storage()) enumerator.supply_blocks(*this, memory_class(), blocks(), blocktab_blocksize_bytes());
}

const void* Tensor::address_of(ElementPlace place) const {
  if (!layout().has_storage()) return first_block_or_value();
  // The offset is in bytes.
  return static_cast<const std::byte*>(blocktab_ptr()[place.block]) + place.offset;
}

const void* Tensor::element_addr(Coord b, Coord h, Coord w, Coord d) const {
  if (layout().is_fake())
    return static_cast<const tileExt::TileStoreWindowTensor*>(this)->window().element_addr(b, h, w, d);
  return address_of(layout().locate(shape(), b, h, w, d));
}

const void* Tensor::element_addr(std::span<const Coord> coords) const {
  // These layouts need all four coordinates, so `coords` must hold at least four here, whatever
  // the rank.
  if (layout().is_chunked() || layout().is_fake()) return element_addr(coords[0], coords[1], coords[2], coords[3]);
  size_t index = 0;
  // Row-major order: in a 2x3x4 tensor the coordinates 1, 2, 3 give 1, then 5, then 23.
  for (size_t i = 0; i < rank(); ++i) index = index * dim(i) + coords[i];
  return element_addr(index);
}

const void* Tensor::element_addr(size_t index) const {
  // The overload for coordinates sends a fake tensor on to its window and not back here, so the
  // two do not call each other forever.
  if (layout().is_fake()) return element_addr(shape_->coordinates_of(index));
  return address_of(layout().locate(shape(), index));
}

std::unique_ptr<Tensor> Tensor::clone(Crate& crate, const OutputDef* def) const {
  refuse_if_fake("clone_util");
  auto copy = std::make_unique<Tensor>(*this);
  // Only the interface is taken from `def`; its sizes are ignored.
  if (def) copy->interface_ = &make_interface(crate, dtype(), *def);
  if (is_indirect()) {
    // The copy needs its own table, or a new pointer in one tensor would show in the other. The
    // blocks themselves are still shared. The table lives in `crate`, which must therefore outlast
    // the copy.
    copy->table_ = crate.allocate_array<void*>(blocktab_len());
    std::ranges::copy(blocks(), copy->table_.begin());
  }
  return copy;
}

void Tensor::refuse_as_fake(const char* method) { throw FakeTensor_badmethod(method); }

Dims4 get_dims_4d(const Tensor& tensor) {
  // Lower ranks are refused too and not filled up with ones.
  if (tensor.rank() != 4) throw std::runtime_error("rank not 4");
  return {tensor.dim(kBatch), tensor.dim(kHeight), tensor.dim(kWidth), tensor.dim(kDepth)};
}

}  // namespace kivra
