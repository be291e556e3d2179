/* Plug-in kernels that report in their output, a flat int32 tensor, what the runtime gave them. */
#include <oketa/oketa.h>
#include <stdatomic.h>

/* Each slice counts itself in the sync block, and notes the numbers of slices and of inputs. */
static int count_slices(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs, uint32_t num_inputs,
                        const OketaTensor* const* inputs) {
  (void)num_outputs;
  (void)inputs;
  int32_t* out = oketa_tensor_raw_data(outputs[0]);
  out[atomic_fetch_add((atomic_int*)oketa_sync_block(context), 1)] = 10 * oketa_num_slices(context) + num_inputs;
  return 0;
}

/* Counts the threads of each resource, and fails with the value of its input. */
static int census(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs, uint32_t num_inputs,
                  const OketaTensor* const* inputs) {
  (void)num_outputs;
  (void)num_inputs;
  int32_t* out = oketa_tensor_raw_data(outputs[0]);
  out[4 * oketa_thread_resources(context) + oketa_slice_number(context)] = oketa_num_slices(context);
  return (int)oketa_tensor_get(inputs[0], 0);
}

typedef struct {
  int32_t* out;
  int32_t slices;
  int32_t precomputations;
} Precomputed;

/* Fails with the value of its input. */
static int precompute(const OketaContext* context, void* data, uint32_t num_outputs, OketaTensor** outputs,
                      uint32_t num_inputs, const OketaTensor* const* inputs) {
  (void)num_outputs;
  (void)num_inputs;
  Precomputed* precomputed = data;
  precomputed->out = oketa_tensor_raw_data(outputs[0]);
  precomputed->slices = oketa_num_slices(context);
  ++precomputed->precomputations;
  return (int)oketa_tensor_get(inputs[0], 0);
}

static int use_precomputed(const OketaContext* context, void* data) {
  const Precomputed* precomputed = data;
  precomputed->out[oketa_slice_number(context)] = 10 * precomputed->slices + precomputed->precomputations;
  return 0;
}

/* Fails with the value of its input, a graph input of one element. */
static int answer(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs, uint32_t num_inputs,
                  const OketaTensor* const* inputs) {
  (void)context;
  (void)num_outputs;
  (void)outputs;
  (void)num_inputs;
  return (int)oketa_tensor_get(inputs[0], 4, 0, 0, 0, 0);
}

static const OketaOperandSignature kAny = {OKETA_ANY_ELEMENT, OKETA_LAYOUT_FLAT_4D, OKETA_STORAGE_EITHER};

#define ONE_OF_EACH .min_inputs = 1, .input_signature = &kAny, .min_outputs = 1, .output_signature = &kAny

static const OketaKernel kKernels[] = {
    {"count_slices", count_slices, OKETA_RESOURCE_VECTOR, ONE_OF_EACH, .sync_block_input = 1},
    {"census", census, OKETA_RESOURCE_EXCLUSIVE, ONE_OF_EACH},
    {"precomputed", .resources = OKETA_RESOURCE_VECTOR, ONE_OF_EACH, .precomputed_data_size = sizeof(Precomputed),
     .do_precomputation_function = precompute, .function_with_precomputed_data = use_precomputed},
    {"answer", answer, OKETA_RESOURCE_VECTOR, ONE_OF_EACH},
};

static const OketaOperator kOperator = {.name = "Report", .num_kernels = 4, .kernels = kKernels};

static const OketaKernel kLaterKernel = {"later", answer, OKETA_RESOURCE_VECTOR, ONE_OF_EACH};
static const OketaOperator kLaterOperator = {.name = "Later", .num_kernels = 1, .kernels = &kLaterKernel};

/* Tries to register another kernel while it runs, and writes what the registration answered. */
static int register_later(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs, uint32_t num_inputs,
                          const OketaTensor* const* inputs) {
  (void)context;
  (void)num_outputs;
  (void)num_inputs;
  (void)inputs;
  *(int32_t*)oketa_tensor_raw_data(outputs[0]) = (int32_t)oketa_register_ops_v1(1, &kLaterOperator, "kernels");
  return 0;
}

static const OketaKernel kRegisteringKernel = {"register_later", register_later, OKETA_RESOURCE_VECTOR, ONE_OF_EACH};
static const OketaOperator kRegisteringOperator = {
    .name = "Register", .num_kernels = 1, .kernels = &kRegisteringKernel};

const char* oketa_init(void) {
  oketa_register_ops_v1(1, &kOperator, "kernels");
  oketa_register_ops_v1(1, &kRegisteringOperator, "kernels");
  return "kernels";
}
