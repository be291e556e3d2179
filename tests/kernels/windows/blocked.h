// One batch of a host tensor in the forms in which kernels take it.
#pragma once

#include <vector>

#include "kernels/crouton_image.h"
#include "testing/writer/host_tensor.h"

namespace vrek::testing {

// Cuts a host tensor's storage into 2048-byte blocks and passes kernels a table of pointers to
// them through implicit conversions. Kernels write through those pointers straight into `tensor`,
// where a test then reads the result. A copy's table would still point into the first object's
// storage, so copying is ruled out.
class Blocked {
 public:
  explicit Blocked(HostTensor contents) : tensor(std::move(contents)) {
    for (size_t start = 0; start < tensor.storage().size(); start += 2048) blocks_.push_back(&tensor.storage()[start]);
  }
  explicit Blocked(const TensorSpec& spec) : Blocked(HostTensor(spec)) {}
  Blocked(const Blocked&) = delete;

  void* const* table() const { return blocks_.data(); }

  template <typename Code>
  operator kivra::CroutonPixel<Code>() const {
    return {table(), 0};
  }

  operator kivra::crouton_desc() const {
    const Dims& extent = tensor.geometry().extent();
    const uint32_t block_rows = extent[1] / (tensor.spec().type == "wB" ? 2 : 8);
    const Dims& dims = tensor.dims();
    // Blocks divided by block rows gives the table entries per row of blocks: 30 blocks in 3 rows
    // make 10.
    return {table(), extent[3] / 32, static_cast<uint32_t>(blocks_.size()) / block_rows, dims[2], dims[1], dims[3]};
  }

  HostTensor tensor;

 private:
  std::vector<void*> blocks_;
};

}  // namespace vrek::testing
