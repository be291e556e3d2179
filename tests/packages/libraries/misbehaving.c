/* Registers one kernel and answers a name, both of which the build chooses. */
#include <oketa/oketa.h>

static int succeed(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs, uint32_t num_inputs,
                   const OketaTensor* const* inputs) {
  (void)context;
  (void)num_outputs;
  (void)outputs;
  (void)num_inputs;
  (void)inputs;
  return 0;
}

static const OketaKernel kKernel = {.name = KERNEL_NAME, .function = succeed, .resources = OKETA_RESOURCE_VECTOR};
static const OketaOperator kOperator = {.name = "Op", .num_kernels = 1, .kernels = &kKernel};

const char* oketa_init(void) {
  oketa_register_ops_v1(1, &kOperator, "stray");
  return PACKAGE_NAME;
}
