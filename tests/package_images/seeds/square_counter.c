/* An op package, "counter", whose op "counter::square" squares a flat float tensor and counts its runs in thread-local
 * data. It compiles as C and as C++; as C++ it also has a constructor to run at load and thread-local data that its
 * first access initializes. Its init functions are chosen by a function of its own, through a hidden symbol and one
 * that others see. With BESIDE_LIBRARIES it also takes factors of 1 from two libraries of its own folder, one with a
 * name of its own and one without, and counts its runs in thread-local data of the first. */
#include <oketa/oketa.h>
#include <stddef.h>

#ifdef __cplusplus
#define THREAD_LOCAL thread_local
#else
#define THREAD_LOCAL _Thread_local
#endif

/* Zero, so that the file holds none of the thread-local data. */
static THREAD_LOCAL unsigned runs;

/* Set to 1 by each init function, and multiplied into every result. */
static float initialized_hidden, initialized_seen;

#ifdef __cplusplus
#define C_NAME extern "C"
#else
#define C_NAME
#endif

static void initialize_hidden(void) { initialized_hidden = 1; }
static void initialize_seen(void) { initialized_seen = 1; }
C_NAME void (*choose_hidden(void))(void) { return initialize_hidden; }
C_NAME void (*choose_seen(void))(void) { return initialize_seen; }
C_NAME __attribute__((visibility("hidden"))) void hidden_init(void) __attribute__((ifunc("choose_hidden")));
C_NAME __attribute__((visibility("default"))) void seen_init(void) __attribute__((ifunc("choose_seen")));
/* Each alone, as an array of two would be aligned to 16 bytes and leave a slot of zeros before it. */
__attribute__((section(".init_array"), used)) static void (*kHiddenInit)(void) = hidden_init;
__attribute__((section(".init_array"), used)) static void (*kSeenInit)(void) = seen_init;

#ifdef BESIDE_LIBRARIES
C_NAME float counter_named_one(void);
C_NAME float counter_bare_one(void);
extern THREAD_LOCAL unsigned counter_beside_runs;
#define BESIDE (counter_named_one() * counter_bare_one() * (float)(++counter_beside_runs != 0))
#else
#define BESIDE 1.0f
#endif

#ifdef __cplusplus
/* Both set to 1 by the code that the loader and the first access run, and multiplied into every result. */
struct One {
  One() : value(1) {}
  float value;
};
static const One kConstructed;
static thread_local One per_thread;
#define ONE (kConstructed.value * per_thread.value * initialized_hidden * initialized_seen * BESIDE)
#else
#define ONE (initialized_hidden * initialized_seen * BESIDE)
#endif

static size_t count_floats(const OketaTensor* tensor) {
  if (oketa_tensor_type(tensor) != OKETA_FLOAT32 || oketa_tensor_layout(tensor) != OKETA_LAYOUT_FLAT_4D) return 0;
  OketaShape shape;
  oketa_tensor_shape(&shape, tensor);
  return (size_t)shape.sizes[0] * shape.sizes[1] * shape.sizes[2] * shape.sizes[3];
}

static int square(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs, uint32_t num_inputs,
                  const OketaTensor* const* inputs) {
  (void)context;
  const size_t count = count_floats(inputs[0]);
  if (num_outputs != 1 || num_inputs != 1 || count == 0 || count_floats(outputs[0]) != count) return -1;
  if (++runs == 0) return -1;
  const float* in = (const float*)oketa_tensor_raw_data(inputs[0]);
  float* out = (float*)oketa_tensor_raw_data(outputs[0]);
  for (size_t i = 0; i < count; ++i) out[i] = in[i] * in[i] * ONE;
  return 0;
}

static const OketaOperandSignature kFlatFloats = {OKETA_FLOAT32, OKETA_LAYOUT_FLAT_4D, OKETA_STORAGE_DIRECT};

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

const char* oketa_init(void) { return oketa_register_ops_v1(1, &kOperator, "counter") == OKETA_OK ? "counter" : NULL; }
