// A tensor that owns its shape, interface and storage, for tests that need no graph:
//
//   OwnedTensor in("cB", {1, 5, 9, 40}, {.pad = {0, 2, 1, 0}, .offset = 128, .scale = 0.5f});
//   in->set_float(0, 4, 8, 39, 1.25f);
//
// Blocks lie in reverse order with guard bytes around each, so that code which assumes neighbours shows itself, unless
// they are asked to lie adjacent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/align.h"
#include "tensors/tensor.h"

namespace vrek::testing {

struct OwnedTensorOptions {
  std::vector<uint32_t> pad;
  int32_t offset = 0;
  float scale = 1.0f;
  bool adjacent_blocks = false;  // one after another in the table's order, as a graph's memory plan lays them out
};

class OwnedTensor {
 public:
  // What the guards and, at first, all elements hold.
  static constexpr std::byte kFill{0xA5};

  OwnedTensor(std::string_view code, const std::vector<uint32_t>& sizes, const OwnedTensorOptions& options = {})
      : type_(type_of(code)),
        interface_(type_.dtype, options.offset, options.scale),
        shape_(type_.layout.shape_for(sizes, options.pad)),
        table_(type_.layout.block_count(shape_)),
        tensor_(type_, interface_, shape_, table_) {
    const size_t block_bytes = tensor_.blocktab_blocksize_bytes();
    const size_t pitch =
        options.adjacent_blocks ? block_bytes : kivra::round_up(block_bytes, kGuardBytes) + kGuardBytes;
    memory_.assign(table_.size() * pitch + 2 * kGuardBytes, kFill);
    std::byte* const first = kivra::align_up(memory_.data() + kGuardBytes, kGuardBytes);
    for (size_t i = 0; i < table_.size(); ++i) {
      table_[i] = first + (options.adjacent_blocks ? i : table_.size() - 1 - i) * pitch;
    }
    tensor_.set_raw_data_despite_danger(first);
  }

  OwnedTensor(const OwnedTensor&) = delete;
  OwnedTensor& operator=(const OwnedTensor&) = delete;

  kivra::Tensor& operator*() { return tensor_; }
  const kivra::Tensor& operator*() const { return tensor_; }
  kivra::Tensor* operator->() { return &tensor_; }
  const kivra::Tensor* operator->() const { return &tensor_; }

  bool guards_intact() const {
    std::vector<std::byte> guards = memory_;
    for (const void* block : table_) {
      const ptrdiff_t offset = static_cast<const std::byte*>(block) - memory_.data();
      std::fill_n(guards.begin() + offset, tensor_.blocktab_blocksize_bytes(), kFill);
    }
    return std::ranges::all_of(guards, [](std::byte byte) { return byte == kFill; });
  }

 private:
  static constexpr size_t kGuardBytes = kivra::kCroutonBytes;

  static const kivra::TensorType& type_of(std::string_view code) {
    const kivra::TensorType* type = kivra::find_tensor_type(code);
    if (!type) throw std::invalid_argument("unknown tensor type code");
    return *type;
  }

  const kivra::TensorType& type_;
  kivra::Interface interface_;
  kivra::Shape shape_;
  std::vector<void*> table_;
  std::vector<std::byte> memory_;
  kivra::Tensor tensor_;
};

}  // namespace vrek::testing
