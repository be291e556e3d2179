/* An op package with one op, "example::square", which squares a flat float tensor.
 *
 * Load it with velkor_nn_load_op_pkg before the graphs that use it. */
#include <oketa/oketa.h>
#include <stddef.h>

/* The number of elements of a flat float tensor, or 0 for any other. A graph may hand a kernel anything. */
static size_t count_floats(const OketaTensor* tensor) {
  if (oketa_tensor_type(tensor) != OKETA_FLOAT32 || oketa_tensor_layout(tensor) != OKETA_LAYOUT_FLAT_4D) return 0;
  OketaShape shape;
  oketa_tensor_shape(&shape, tensor);
  return (size_t)shape.sizes[0] * shape.sizes[1] * shape.sizes[2] * shape.sizes[3];
}

static int square(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs, uint32_t num_inputs,
                  const OketaTensor* const* inputs) {
  const size_t count = count_floats(inputs[0]);
  if (num_outputs != 1 || num_inputs != 1 || count == 0 || count_floats(outputs[0]) != count) return -1;

  /* Several threads may run the op at once, each on its own slice. */
  const size_t first = count * oketa_slice_number(context) / oketa_num_slices(context);
  const size_t end = count * (oketa_slice_number(context) + 1) / oketa_num_slices(context);

  const float* in = oketa_tensor_raw_data(inputs[0]);
  float* out = oketa_tensor_raw_data(outputs[0]);
  for (size_t i = first; i < end; ++i) out[i] = in[i] * in[i];
  return 0;
}

static const OketaOperandSignature kFlatFloats = {OKETA_FLOAT32, OKETA_LAYOUT_FLAT_4D, OKETA_STORAGE_DIRECT};

/* An operator may have several kernels, for other types or layouts. The host picks one and names it in the graph. */
static const OketaKernel kKernel = {
    .name = "square",
    .function = square,
    .resources = OKETA_RESOURCE_VECTOR,
    .min_inputs = 1,
    .input_signature = &kFlatFloats,
    .min_outputs = 1,
    .output_signature = &kFlatFloats,
};

static const OketaOperator kOperator = {.name = "Square", .num_kernels = 1, .kernels = &kKernel};

/* Answers the package's name, or null to refuse loading. */
const char* oketa_init(void) { return oketa_register_ops_v1(1, &kOperator, "example") == OKETA_OK ? "example" : NULL; }
