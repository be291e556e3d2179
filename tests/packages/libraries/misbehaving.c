/* Registers one kernel, which fills its output with -7 (or FILL_VALUE), as the package that the build chooses, and
 * answers a name that the build chooses too. */
#include <oketa/oketa.h>
#include <stddef.h>

#ifndef REGISTERED_AS
#define REGISTERED_AS "stray"
#endif
#ifndef KERNEL_FUNCTION
#define KERNEL_FUNCTION fill
#endif
#ifndef FILL_VALUE
#define FILL_VALUE -7
#endif

__attribute__((unused)) static int fill(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs,
                                        uint32_t num_inputs, const OketaTensor* const* inputs) {
  (void)context;
  (void)num_inputs;
  (void)inputs;
  if (num_outputs == 0 || oketa_tensor_type(outputs[0]) != OKETA_FLOAT32) return 0;
  OketaShape shape;
  oketa_tensor_shape(&shape, outputs[0]);
  float* out = oketa_tensor_raw_data(outputs[0]);
  for (size_t i = 0; i < (size_t)shape.sizes[0] * shape.sizes[1] * shape.sizes[2] * shape.sizes[3]; ++i)
    out[i] = FILL_VALUE;
  return 0;
}

static const OketaKernel kKernel = {
    .name = KERNEL_NAME, .function = KERNEL_FUNCTION, .resources = OKETA_RESOURCE_VECTOR};
static const OketaOperator kOperator = {.name = "Op", .num_kernels = 1, .kernels = &kKernel};

const char* oketa_init(void) {
  return oketa_register_ops_v1(1, &kOperator, REGISTERED_AS) == OKETA_OK ? PACKAGE_NAME : NULL;
}
