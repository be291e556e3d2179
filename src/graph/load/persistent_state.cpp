/*
 * Sets the first contents of state tensors and of placeholder outputs. State tensors are laid one
 * after another in the persistent pool, in slices rounded up to 256 bytes, while placeholder
 * outputs are looked up by op id among the caller's init entries. Where the caller gives no
 * contents, both paths share one fill that writes the value standing for real zero.
 */
#include "graph/load/persistent_state.h"

#include <algorithm>
#include <cstring>

#include "graph/graph.h"
#include "platform/align.h"
#include "platform/log.h"
#include "tensors/serial/deserz.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

constexpr char kSource[] = "graph";
constexpr size_t kSliceAlignment = 256;

size_t slice_bytes(const Tensor& tensor) { return round_up(tensor.total_storage_bytes(), kSliceAlignment); }

// Calls `visit(block, offset)` with the memory of each block and where that lies in the tensor's storage.
template <typename Visit>
void for_each_block(const Tensor& tensor, Visit visit) {
  if (tensor.total_storage_bytes() == 0) return;
  const size_t block_bytes = tensor.blocktab_blocksize_bytes();
  size_t offset = 0;
  for (void* block : tensor.blocks()) {
    // The visitors write through the block as an ordinary pointer, which an unassigned or tagged
    // address does not allow.
    if (!is_assigned(block) || address_tag(block) != 0) throw deser_error("persistent tensor without plain storage");
    visit(std::span(static_cast<std::byte*>(block), block_bytes), offset);
    offset += block_bytes;
  }
}

// The persistent pool has been cleared, or holds what its caller wants there. Other memory holds anything.
enum class Memory : bool { Initialized, Raw };

void zero_fill_persistent_state_tensor(const Tensor& tensor, Memory memory) {
  // A quantized tensor stores real zero as its zero point. With a zero point of 128 and one-byte
  // elements, every byte becomes 0x80, so cleared memory is not enough for it.
  const int32_t zero_point = is_quantized(tensor.dtype()) ? tensor.interface_offset() : 0;
  const size_t element_bytes = tensor.element_bytes();
  for_each_block(tensor, [&](std::span<std::byte> block, size_t) {
    if (zero_point != 0) {
      for (size_t i = 0; i < block.size(); i += element_bytes) std::memcpy(&block[i], &zero_point, element_bytes);
    } else if (memory == Memory::Raw) {
      std::ranges::fill(block, std::byte{0});
    }
  });
  if (zero_point == 0) return;
  KIVRA_DEBUG(kSource, 2835, "Initialized quantized state tensor with zero_point32=0x%x (elbytes=%zu)\n\n", zero_point,
              element_bytes);
}

}  // namespace

PersistentState::PersistentState(Graph& graph, std::span<const velkor_nn_placeholder_init_entry_t> init_entries)
    : graph_(graph) {
  for (const velkor_nn_placeholder_init_entry_t& entry : init_entries) {
    KIVRA_VERBOSE(kSource, 298, "setting persistent_ops_init_data[0x%" PRIx64 "] = { 0x%" PRIx64 ", %" PRIu64 "\n",
                  entry.op_id, entry.address, entry.size);
    // If two entries name the same op, the later one wins.
    init_data_[entry.op_id] = entry;
  }
}

void PersistentState::init_persistent_state_pool() const {
  std::span<std::byte> pool = graph_.allocator().persistent_pool();
  // Noted before the loop, because `pool` shrinks and may become empty while tensors are still
  // being placed.
  const bool has_pool = !pool.empty();
  if (!graph_.allocator().layout().persistent_from_caller) std::ranges::fill(pool, std::byte{0});

  for (Tensor* tensor : graph_.io().persistent_state()) {
    if (has_pool) {
      if (tensor->total_storage_bytes() > pool.size()) throw deser_error("persistent state larger than its pool");
      tensor->set_raw_data_despite_danger(pool.data());
      // The check above uses the unrounded size, so the last slice may be cut short. In a pool of
      // 300 bytes, a tensor of 100 takes 256 and leaves 44; one of 40 still fits, and the minimum
      // keeps `subspan` within the 44.
      pool = pool.subspan(std::min(slice_bytes(*tensor), pool.size()));
    }
    zero_fill_persistent_state_tensor(*tensor, has_pool ? Memory::Initialized : Memory::Raw);
  }
}

void PersistentState::init_persistent_op_data(const Op& op, uint64_t op_id) const {
  const Tensor* tensor = op.get_input_output(0, false);
  if (tensor == nullptr) return;

  const auto found = init_data_.find(op_id);
  if (found == init_data_.end()) {
    // Without an entry, memory from the caller keeps what it holds.
    if (!graph_.allocator().layout().persistent_from_caller) zero_fill_persistent_state_tensor(*tensor, Memory::Raw);
    return;
  }
  const velkor_nn_placeholder_init_entry_t& entry = found->second;
  // The caller must give the rounded size: a tensor of 1000 bytes needs an entry of 1024. On a
  // mismatch the tensor is left untouched and the load goes on.
  if (entry.size != slice_bytes(*tensor)) {
    KIVRA_ERROR(kSource, 2898,
                "persistent tensor init for op 0x%" PRIx64 ": user size %" PRIu64 " != tensor size %zu\n", op_id,
                entry.size, slice_bytes(*tensor));
    return;
  }
  const auto* data = reinterpret_cast<const std::byte*>(entry.address);
  if (data == nullptr) throw deser_error("persistent tensor init without data");
  for_each_block(*tensor, [&](std::span<std::byte> block, size_t offset) {
    std::copy_n(data + offset, block.size(), block.data());
  });
}

}  // namespace kivra
