// A package that registers an op of each kind under its own name, "owner": classes found by signatures that name the
// package, plug-in kernels with a function and with precomputed data, and an op name that only queries find. Its
// scaling ops multiply by 3, and the class "owner::Report" writes what its context answers (context_report.h).
#include <oketa/op_names.h>
#include <oketa/op_package.h>

#include "context_report.h"

namespace {

void scale(OketaTensor* out, const OketaTensor* in) {
  OketaShape shape;
  oketa_tensor_shape(&shape, out);
  for (uint32_t d = 0; d < shape.sizes[3]; ++d)
    oketa_tensor_set(out, 4, 0, 0, 0, d, 3 * oketa_tensor_get(in, 4, 0, 0, 0, d));
}

class Scale final : public kivra::PackageOp {
 public:
  explicit Scale(kivra::Deserz& reader) : PackageOp(reader, 1, 1) {}
  int execute(const OketaContext*) const override {
    scale(output(0), input(0));
    return 0;
  }
};

class Report final : public kivra::PackageOp {
 public:
  explicit Report(kivra::Deserz& reader) : PackageOp(reader, 1, 0) {}
  int execute(const OketaContext* context) const override {
    const uint32_t resources = oketa_thread_resources(context);
    // Resources that equal none of the three values named here, combinations included, land in the
    // last eight rows. A vector thread of slice 2 has slot 1, so row 1 * 8 + 2 = 10, which starts
    // at word 10 * 7 = 70.
    const uint32_t slot = resources == OKETA_RESOURCE_SCALAR   ? 0
                          : resources == OKETA_RESOURCE_VECTOR ? 1
                          : resources == OKETA_RESOURCE_MATRIX ? 2
                                                               : 3;
    const uint32_t slice = oketa_slice_number(context);
    // Checked before the row is computed: slice 8 of slot 0 would write into row 8, which belongs
    // to slice 0 of slot 1, and in slot 3 it would pass the last row.
    if (slice >= REPORT_SLICES) return 1;
    auto* row = static_cast<int32_t*>(oketa_tensor_raw_data(output(0))) + (slot * REPORT_SLICES + slice) * REPORT_WORDS;
    row[REPORT_RAN] = 1;
    row[REPORT_SLICE_COUNT] = static_cast<int32_t>(oketa_num_slices(context));
    row[REPORT_SLICE] = static_cast<int32_t>(slice);
    row[REPORT_SYNC_BLOCK] = oketa_sync_block(context) != nullptr;
    row[REPORT_INPUTS] = static_cast<int32_t>(num_inputs());
    row[REPORT_GRAPH] = static_cast<int32_t>(oketa_srm_context(context));
    row[REPORT_PRECOMPUTATION_SYNC] = -1;
    return 0;
  }
};

int scale_kernel(const OketaContext*, uint32_t, OketaTensor** outputs, uint32_t, const OketaTensor* const* inputs) {
  scale(outputs[0], inputs[0]);
  return 0;
}

// Keeps pointers, not values: the output first and then the input, the order in which
// scale_precomputed reads them. The kernel's precomputed_data_size has room for just these two.
int precompute(const OketaContext*, void* data, uint32_t, OketaTensor** outputs, uint32_t,
               const OketaTensor* const* inputs) {
  auto* operands = static_cast<const void**>(data);
  operands[0] = outputs[0];
  operands[1] = inputs[0];
  return 0;
}

int scale_precomputed(const OketaContext*, void* data) {
  auto* operands = static_cast<const void**>(data);
  scale(static_cast<OketaTensor*>(const_cast<void*>(operands[0])), static_cast<const OketaTensor*>(operands[1]));
  return 0;
}

constexpr OketaOperandSignature kFloats = {OKETA_FLOAT32, OKETA_LAYOUT_FLAT_4D, OKETA_STORAGE_EITHER};

const OketaKernel kKernels[] = {
    {.name = "scale",
     .function = scale_kernel,
     .resources = OKETA_RESOURCE_VECTOR,
     .min_inputs = 1,
     .input_signature = &kFloats,
     .min_outputs = 1,
     .output_signature = &kFloats},
    {.name = "scale_precomputed",
     .resources = OKETA_RESOURCE_VECTOR,
     .min_inputs = 1,
     .input_signature = &kFloats,
     .min_outputs = 1,
     .output_signature = &kFloats,
     .precomputed_data_size = 2 * sizeof(void*),
     .do_precomputation_function = precompute,
     .function_with_precomputed_data = scale_precomputed},
};

const OketaOperator kOperator = {.name = "Scale", .num_kernels = 2, .kernels = kKernels};

}  // namespace

// The map keeps the address of the list, which is static so as to outlive this call. A failed
// plug-in registration shows in a null name, while the return value stays 0.
int op_pkg_init(op_pkg_info& info) {
  static kivra::PackageOpList ops;
  ops.push_back(kivra::declare_package_op<Scale>("owner::Scale", "owner::Scale@ff*2"));
  ops.push_back(kivra::declare_package_op<Report>("owner::Report", "owner::Report@fi"));
  kivra::get_pkg_op_tmp_map()["owner"] = &ops;
  kivra::register_op(kivra::make_opname("Queried", "owner"), kivra::op_factory_generate, true);
  info.name = oketa_register_ops_v1(1, &kOperator, "owner") == OKETA_OK ? "owner" : nullptr;
  return 0;
}
