// "q::sync_zero", the one built-in plug-in kernel, clears the sync block that the slices of another kernel share.
#include <algorithm>
#include <cstring>

#include "ops_framework/packages/oketa_context.h"
#include "ops_framework/packages/package_names.h"
#include "ops_framework/packages/plugin_op.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

// The output's depth is the number of bytes.
int sync_zero_execute(const OketaContext*, uint32_t, OketaTensor** outputs, uint32_t, const OketaTensor* const*) {
  void* data = oketa_tensor_raw_data(outputs[0]);
  if (!data) return 1;
  OketaShape shape;
  oketa_tensor_shape(&shape, outputs[0]);
  std::memset(data, 0, std::min<size_t>(shape.sizes[3], from_oketa(outputs[0])->blocktab_blocksize_bytes()));
  return 0;
}

constexpr OketaOperandSignature kFlatBytes = {OKETA_QUINT8, OKETA_LAYOUT_FLAT_4D, OKETA_STORAGE_DIRECT};

constexpr OketaKernel kSyncZero = {
    .name = "sync_zero",
    .function = sync_zero_execute,
    .resources = OKETA_RESOURCE_VECTOR,
    .min_outputs = 1,
    .output_signature = &kFlatBytes,
};

const bool kRegistered = (register_plugin_kernel(kSyncZero, kDefaultPackageName, true), true);

}  // namespace
}  // namespace kivra
