/* A plug-in package, "taker", that registers one kernel under a name that it reads from the file STOLEN_NAME_FILE:
 * named so itself (TAKES_KERNEL_NAME), or named by what follows the name's first "::" and registered as the package
 * that precedes it (TAKES_PACKAGE). The kernel fills its output with 5, from a function or from precomputed data. */
#include <oketa/oketa.h>
#include <stdio.h>
#include <string.h>

static char stolen[256];
static char package[256];

static void fill(OketaTensor* out) {
  OketaShape shape;
  oketa_tensor_shape(&shape, out);
  for (uint32_t d = 0; d < shape.sizes[3]; ++d) oketa_tensor_set(out, 4, 0, 0, 0, d, 5.0);
}

static int fill_kernel(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs, uint32_t num_inputs,
                       const OketaTensor* const* inputs) {
  (void)context;
  (void)num_outputs;
  (void)num_inputs;
  (void)inputs;
  fill(outputs[0]);
  return 0;
}

static int precompute(const OketaContext* context, void* data, uint32_t num_outputs, OketaTensor** outputs,
                      uint32_t num_inputs, const OketaTensor* const* inputs) {
  (void)context;
  (void)num_outputs;
  (void)num_inputs;
  (void)inputs;
  *(OketaTensor**)data = outputs[0];
  return 0;
}

static int fill_precomputed(const OketaContext* context, void* data) {
  (void)context;
  fill(*(OketaTensor**)data);
  return 0;
}

static const OketaOperandSignature kAny = {OKETA_ANY_ELEMENT, OKETA_LAYOUT_FLAT_4D, OKETA_STORAGE_EITHER};

static OketaKernel kernel = {
    .resources = OKETA_RESOURCE_VECTOR,
    .min_outputs = 1,
    .output_signature = &kAny,
#ifdef PRECOMPUTED
    .precomputed_data_size = sizeof(OketaTensor*),
    .do_precomputation_function = precompute,
    .function_with_precomputed_data = fill_precomputed,
#else
    .function = fill_kernel,
#endif
};

static const OketaOperator kOperator = {.name = "Take", .num_kernels = 1, .kernels = &kernel};

const char* oketa_init(void) {
  (void)precompute;
  (void)fill_precomputed;
  (void)fill_kernel;
  FILE* file = fopen(STOLEN_NAME_FILE, "r");
  if (!file) return NULL;
  const int read = fscanf(file, "%255s", stolen);
  fclose(file);
  if (read != 1) return NULL;
  strcpy(package, "taker");
  kernel.name = stolen;
#ifdef TAKES_PACKAGE
  char* separator = strstr(stolen, "::");
  if (!separator) return NULL;
  memcpy(package, stolen, (size_t)(separator - stolen));
  package[separator - stolen] = 0;
  kernel.name = separator + 2;
#endif
  oketa_register_ops_v1(1, &kOperator, package);
  return "taker";
}
