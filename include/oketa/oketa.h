/* The plug-in interface for op packages, in C.
 *
 * A package is a shared library that exports `oketa_init`. That function hands `oketa_register_ops_v1` a constant table
 * of operators, each with its kernels, and answers the package's name. A serialized graph then names a kernel as
 * "package::kernel"; a package that registers a kernel under another package's name is refused whole. Kernels look at
 * their tensors through the functions below, all of which accept a null tensor. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OketaTensor OketaTensor;
/* Valid during one call of a kernel. */
typedef struct OketaContext OketaContext;

/* ---- Tensors ---- */

typedef uint32_t OketaElementType;
enum {
  OKETA_UNKNOWN_ELEMENT = 0,
  OKETA_QUINT8 = 1,
  OKETA_QUINT16 = 2,
  OKETA_QINT16 = 3,
  OKETA_FLOAT32 = 4,
  OKETA_INT32 = 5,
  OKETA_QINT32 = 6,
  OKETA_QINT8 = 7,
  OKETA_FLOAT16 = 8,
  OKETA_INT64 = 9,
  OKETA_ANY_ELEMENT = 240,
  OKETA_PREPARE_ERROR = 241 /* The type of a null tensor. */
};

typedef uint32_t OketaLayout;
enum {
  OKETA_LAYOUT_UNKNOWN = 0,
  OKETA_LAYOUT_SHAPE = 1, /* Sizes without elements. */
  OKETA_LAYOUT_FLAT_4D = 2,
  OKETA_LAYOUT_FLAT_5D = 3,
  /* These four can be described, but no tensor answers them. */
  OKETA_LAYOUT_FLAT_6D = 4,
  OKETA_LAYOUT_DEPTH_MAJOR = 6,
  OKETA_LAYOUT_DEPTH32 = 7,
  OKETA_LAYOUT_WEIGHTS = 8,
  /* Blocks of 2048 bytes, reached through a block table. */
  OKETA_LAYOUT_CROUTON_8 = 9,
  OKETA_LAYOUT_CROUTON_16 = 10,
  OKETA_LAYOUT_CROUTON_32 = 11,
  OKETA_LAYOUT_CROUTON_4X1_8 = 12,
  OKETA_LAYOUT_CROUTON_2X2_8 = 13,
  OKETA_LAYOUT_WIDE_CROUTON_8 = 14,
  OKETA_LAYOUT_WIDE_CROUTON_32 = 15,
  OKETA_LAYOUT_WIDE_CROUTON_2X2_8 = 16,
  OKETA_LAYOUT_NO_TENSOR = 0x7FFFFFFF
};

enum { OKETA_PLACEMENT_MAIN = 0, OKETA_PLACEMENT_VTCM = 1, OKETA_PLACEMENT_NO_TENSOR = 0x7FFFFFFF };

#define OKETA_MAX_RANK 8
#define OKETA_NO_RANK UINT32_MAX /* The rank of a null tensor. */

typedef struct {
  uint32_t rank;
  uint32_t sizes[OKETA_MAX_RANK]; /* 0 beyond the rank. */
} OketaShape;

/* A stored element stands for scale * (element - offset). A null tensor has the offset INT32_MAX. */
typedef struct {
  int32_t offset;
  float scale;
} OketaQuantParameters;

/* These four write nothing where `shape` or `padding` is null. */
void oketa_tensor_shape(OketaShape* shape, const OketaTensor* tensor);
/* With the padding and the slack of partly used blocks. */
void oketa_tensor_padded_shape(OketaShape* shape, const OketaTensor* tensor);
/* The elements that precede the first one in each dimension. */
void oketa_tensor_padding(OketaShape* padding, const OketaTensor* tensor);
/* The extent of each dimension's innermost step in the description of a crouton layout; otherwise all zeros. */
void oketa_tensor_block_shape(OketaShape* shape, const OketaTensor* tensor);

OketaElementType oketa_tensor_type(const OketaTensor* tensor);
OketaLayout oketa_tensor_layout(const OketaTensor* tensor);
uint32_t oketa_tensor_placement(const OketaTensor* tensor);
OketaQuantParameters oketa_tensor_quant_parameters(const OketaTensor* tensor);

bool oketa_tensor_is_indirect(const OketaTensor* tensor);
void* const* oketa_tensor_block_table(const OketaTensor* tensor);
uint32_t oketa_tensor_block_table_length(const OketaTensor* tensor);
/* The elements of a flat tensor, or the first block of another. */
void* oketa_tensor_raw_data(const OketaTensor* tensor);

/* The bits of the NaNs with which `oketa_tensor_get` fails. */
enum {
  OKETA_NAN_NO_TENSOR = 0x7FC00001,
  OKETA_NAN_BAD_COORDINATES = 0x7FC00002,
  OKETA_NAN_NO_ELEMENT = 0x7FC00003,
  OKETA_NAN_BAD_ELEMENT_TYPE = 0x7FC00004
};

/* One element as it is stored, not dequantized. Both take `rank` coordinates of type uint32_t, and `set` then takes the
 * value as a double. It rounds integers toward zero, keeps their low bits, and writes nothing where `get` would fail.
 */
float oketa_tensor_get(const OketaTensor* tensor, uint32_t rank, ...);
void oketa_tensor_set(OketaTensor* tensor, uint32_t rank, ...);

/* In bytes. */
uint32_t oketa_element_type_size(OketaElementType type);

/* A layout as nested loops over dimensions, outermost first. An extent of 0 is what the inner steps leave over. */
typedef struct {
  uint8_t dimension;
  uint8_t extent;
} OketaLayoutStep;

typedef struct {
  uint32_t rank;
  uint32_t step_count;
  OketaLayoutStep steps[12];
} OketaLayoutDescription;

enum { OKETA_OK = 0, OKETA_NO_DESCRIPTION = 1, OKETA_BUFFER_TOO_SMALL = 2, OKETA_REFUSED = 4 };

/* `size` is that of the description in bytes; 12 and 2 for each step are enough. */
uint32_t oketa_chunked_layout(OketaLayout layout, OketaLayoutDescription* description, uint32_t size);

/* ---- The execution of a kernel ---- */

enum {
  OKETA_RESOURCE_SCALAR = 0,
  OKETA_RESOURCE_VECTOR = 2,
  OKETA_RESOURCE_MATRIX = 4,
  OKETA_RESOURCE_FENNOR = 8,
  /* Every thread of the execution runs the kernel, and nothing else runs meanwhile. */
  OKETA_RESOURCE_EXCLUSIVE = 15
};

/* How many threads share the work, and which of them this is. An exclusive kernel counts within each resource. Each of
 * these answers 0 (or null) for a null context. */
uint32_t oketa_num_slices(const OketaContext* context);
uint32_t oketa_slice_number(const OketaContext* context);
/* The resource that this thread holds. */
uint32_t oketa_thread_resources(const OketaContext* context);
/* Memory that the slices share, the data of the kernel's sync-block input: for each of its functions, whether it has
 * `function` or precomputed data. Null unless the kernel has a sync-block input. */
void* oketa_sync_block(const OketaContext* context);
/* The graph's context with the compute-resource manager. */
uint32_t oketa_srm_context(const OketaContext* context);

/* ---- Operators and kernels ---- */

enum { OKETA_STORAGE_DIRECT = 0, OKETA_STORAGE_INDIRECT = 1, OKETA_STORAGE_EITHER = 2 };

/* What the host is to give a kernel for one operand. The runtime does not enforce it. */
typedef struct {
  OketaElementType element_type;
  OketaLayout layout;
  uint8_t storage;
} OketaOperandSignature;

/* Functions answer 0 for success. A kernel has either `function`, or all three fields for precomputed data. */
typedef struct {
  const char* name;
  int (*function)(const OketaContext* context, uint32_t num_outputs, OketaTensor** outputs, uint32_t num_inputs,
                  const OketaTensor* const* inputs);
  uint8_t resources;
  uint8_t extra_flag; /* Bit 0 shows in the op's flags. */

  /* A graph that gives the kernel fewer operands fails to load. Each signature has that many entries. */
  uint32_t min_inputs;
  const OketaOperandSignature* input_signature;
  uint32_t min_outputs;
  const OketaOperandSignature* output_signature;
  const void* reserved;

  /* If not 0, the last input's data is the sync block, and `function` is not given that input; the precomputation is
   * given every input. A graph that gives such a kernel no input fails to load. */
  uint32_t sync_block_input;

  /* Each op has this much data, which is filled when the graph is compiled. If that fails, so does every execution. */
  uint32_t precomputed_data_size;
  int (*do_precomputation_function)(const OketaContext* context, void* data, uint32_t num_outputs,
                                    OketaTensor** outputs, uint32_t num_inputs, const OketaTensor* const* inputs);
  int (*function_with_precomputed_data)(const OketaContext* context, void* data);
  const void* for_preparation[5];
} OketaKernel;

typedef struct {
  const char* name;
  uint32_t num_kernels;
  const OketaKernel* kernels;
  const void* for_preparation[10];
} OketaOperator;

/* Registers every kernel that is valid, and answers OKETA_REFUSED if there was another. The tables are not copied.
 * Kernels are taken only while their package loads, from its `oketa_init`: a call at any other time, from a kernel say,
 * registers nothing and answers OKETA_REFUSED, since nothing would take its kernels away when the library closes.
 * A kernel's result is the status of that execution alone: the next one runs, whatever it returned. */
uint32_t oketa_register_ops_v1(uint32_t count, const OketaOperator* operators, const char* package);

/* Defined by the package. */
__attribute__((visibility("default"))) const char* oketa_init(void);

#ifdef __cplusplus
}
#endif
