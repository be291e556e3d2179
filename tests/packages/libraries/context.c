/* Kernels of every kind, each of which writes what its context answers into a row of its output, a flat int32 tensor
 * of REPORT_ROWS rows of REPORT_WORDS words: the row of its thread's resource and slice. A kernel that finds a sync
 * block counts itself there. */
#include <oketa/oketa.h>
#include <stdatomic.h>
#include <stddef.h>

#include "context_report.h"

/* Compares the whole value, so anything but exactly one of the three named resources, a
   combination of them included, takes slot 3. */
static int32_t resource_slot(uint32_t resources) {
  switch (resources) {
    case OKETA_RESOURCE_SCALAR:
      return 0;
    case OKETA_RESOURCE_VECTOR:
      return 1;
    case OKETA_RESOURCE_MATRIX:
      return 2;
    default:
      return 3;
  }
}

/* 0 for none, 1 for the data of `input`, 2 for other memory. */
static int32_t sync_block_state(const void* sync_block, const OketaTensor* input) {
  if (!sync_block) return 0;
  return sync_block == oketa_tensor_raw_data(input) ? 1 : 2;
}

/* Slices that run at once write different rows and so need no lock among themselves. The output
   must hold 4 * REPORT_SLICES rows: slot 2 with slice 1 writes row 2 * REPORT_SLICES + 1. */
static void report(const OketaContext* context, int32_t* out, int32_t inputs, int32_t precomputation_sync) {
  const uint32_t slice = oketa_slice_number(context);
  const uint32_t resources = oketa_thread_resources(context);
  /* A larger slice number would spill into the rows of the next resource, or past the last row
     from slot 3. Such a slice is not counted in the sync block either. */
  if (slice >= REPORT_SLICES) return;
  int32_t* row = out + (resource_slot(resources) * REPORT_SLICES + slice) * REPORT_WORDS;
  void* sync_block = oketa_sync_block(context);
  row[REPORT_RAN] = 1;
  row[REPORT_SLICE_COUNT] = (int32_t)oketa_num_slices(context);
  row[REPORT_SLICE] = (int32_t)slice;
  row[REPORT_SYNC_BLOCK] = sync_block != NULL;
  row[REPORT_INPUTS] = inputs;
  row[REPORT_GRAPH] = (int32_t)oketa_srm_context(context);
  row[REPORT_PRECOMPUTATION_SYNC] = precomputation_sync;
  /* Atomic because slices may share the block. Its first int is the counter, so where the block is
     an input's data, that input's first element changes. */
  if (sync_block) atomic_fetch_add((atomic_int*)sync_block, 1);
}

static int report_function(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs,
                           uint32_t num_inputs, const OketaTensor* const* inputs) {
  (void)num_outputs;
  (void)inputs;
  /* -1 stands for a kernel without precomputation, apart from the states 0 to 2. */
  report(context, oketa_tensor_raw_data(outputs[0]), (int32_t)num_inputs, -1);
  return 0;
}

/* Filled by precompute and only read by report_precomputed, which is given no tensors and so needs
   the output pointer and input count kept here. */
typedef struct {
  int32_t* out;
  int32_t inputs;
  int32_t sync_block;
  const void* sync_block_address;
} Precomputed;

static int precompute(const OketaContext* context, void* data, uint32_t num_outputs, OketaTensor** outputs,
                      uint32_t num_inputs, const OketaTensor* const* inputs) {
  (void)num_outputs;
  Precomputed* precomputed = data;
  precomputed->out = oketa_tensor_raw_data(outputs[0]);
  precomputed->inputs = (int32_t)num_inputs;
  precomputed->sync_block_address = oketa_sync_block(context);
  /* Without inputs there is no last one to compare with, and num_inputs - 1 would wrap around, so
     the state is 2 whatever the block is. */
  precomputed->sync_block =
      num_inputs == 0 ? 2 : sync_block_state(precomputed->sync_block_address, inputs[num_inputs - 1]);
  return 0;
}

/* Reports the precomputation's sync block as 2 where the execution's is other memory. */
static int report_precomputed(const OketaContext* context, void* data) {
  const Precomputed* precomputed = data;
  const void* sync_block = oketa_sync_block(context);
  /* If precompute found the last input's data (1), the same address now keeps the 1 and another
     address gives 2. Null both times keeps the 0 of a kernel that has inputs. */
  const int32_t agreed = sync_block == precomputed->sync_block_address ? precomputed->sync_block : 2;
  report(context, precomputed->out, precomputed->inputs, agreed);
  return 0;
}

#define WITH_FUNCTION .function = report_function
#define WITH_PRECOMPUTED_DATA                                                             \
  .precomputed_data_size = sizeof(Precomputed), .do_precomputation_function = precompute, \
  .function_with_precomputed_data = report_precomputed

static const OketaOperandSignature kAny = {OKETA_ANY_ELEMENT, OKETA_LAYOUT_FLAT_4D, OKETA_STORAGE_EITHER};
#define ONE_OUTPUT .min_outputs = 1, .output_signature = &kAny

/* One kernel for each mix of plain or precomputed, vector or exclusive, with or without
   sync_block_input: 2 * 2 * 2 = 8. min_inputs is left at zero in each. */
static const OketaKernel kKernels[] = {
    {"function", WITH_FUNCTION, .resources = OKETA_RESOURCE_VECTOR, ONE_OUTPUT},
    {"function_sync", WITH_FUNCTION, .resources = OKETA_RESOURCE_VECTOR, ONE_OUTPUT, .sync_block_input = 1},
    {"function_exclusive", WITH_FUNCTION, .resources = OKETA_RESOURCE_EXCLUSIVE, ONE_OUTPUT},
    {"function_exclusive_sync", WITH_FUNCTION, .resources = OKETA_RESOURCE_EXCLUSIVE, ONE_OUTPUT,
     .sync_block_input = 1},
    {"precomputed", .resources = OKETA_RESOURCE_VECTOR, ONE_OUTPUT, WITH_PRECOMPUTED_DATA},
    {"precomputed_sync", .resources = OKETA_RESOURCE_VECTOR, ONE_OUTPUT, .sync_block_input = 1, WITH_PRECOMPUTED_DATA},
    {"precomputed_exclusive", .resources = OKETA_RESOURCE_EXCLUSIVE, ONE_OUTPUT, WITH_PRECOMPUTED_DATA},
    {"precomputed_exclusive_sync", .resources = OKETA_RESOURCE_EXCLUSIVE, ONE_OUTPUT, .sync_block_input = 1,
     WITH_PRECOMPUTED_DATA},
};

static const OketaOperator kOperator = {
    .name = "Report", .num_kernels = sizeof kKernels / sizeof kKernels[0], .kernels = kKernels};

/* The package's name is returned only once its operator is registered; a failed registration gives
   NULL. */
const char* oketa_init(void) { return oketa_register_ops_v1(1, &kOperator, "context") == OKETA_OK ? "context" : NULL; }
