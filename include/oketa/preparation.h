/* The part of the plug-in interface with which a package takes part in preparing a graph. This runtime only executes
 * graphs. It has these functions so that a package built for both sides loads, and each answers "nothing": zero, a null
 * pointer, the null reference or the null output. */
#pragma once

#include <oketa/oketa.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OketaOp OketaOp;

/* One output of an op. The null reference has no op and the index UINT32_MAX. */
typedef struct {
  const OketaOp* op;
  uint32_t output_index;
} OketaOpRef;

/* The null output has the type, the quantization and the shape of a null tensor. */
typedef struct {
  OketaElementType element_type;
  OketaQuantParameters quantization;
  OketaShape shape;
} OketaOutput;

const char* oketa_op_name(const OketaOp* op);
uint64_t oketa_op_id(const OketaOp* op);
uint32_t oketa_op_num_inputs(const OketaOp* op);
uint32_t oketa_op_num_outputs(const OketaOp* op);
uint32_t oketa_op_num_uses(const OketaOp* op);
OketaOpRef oketa_op_input(const OketaOp* op, uint32_t index);
OketaOutput oketa_op_output(const OketaOp* op, uint32_t index);
const OketaOp* oketa_op_producer_for(const OketaOp* op, uint32_t input_index);
bool oketa_op_is_constant(const OketaOp* op);
const void* oketa_op_constant_data(const OketaOp* op);
int32_t oketa_option_int(const OketaOp* op, const char* name);

/* Both are always true. */
bool oketa_op_is_error(const OketaOp* op);
bool oketa_output_is_error(const OketaOutput* output);
const char* oketa_op_error_description(const OketaOp* op);
const char* oketa_output_error_description(const OketaOutput* output);

/* `origin` is the op that the new one helps to replace. */
const OketaOp* oketa_op_create(const OketaOp* origin, const char* name, uint32_t num_inputs, const OketaOpRef* inputs,
                               const OketaOutput* output);
const OketaOp* oketa_op_create_multi_output(const OketaOp* origin, const char* name, uint32_t num_inputs,
                                            const OketaOpRef* inputs, uint32_t num_outputs, const OketaOutput* outputs);
const OketaOp* oketa_op_create_constant(const OketaOp* origin, const OketaOutput* output, const void* data);
const OketaOp* oketa_op_create_error(const OketaOp* origin, const char* description);
OketaOpRef oketa_op_create_shape(const OketaOp* origin, const OketaShape* shape);
OketaOpRef oketa_op_slice(const OketaOp* origin, OketaOpRef input, const OketaShape* start, const OketaShape* sizes);
OketaOpRef oketa_op_concat(const OketaOp* origin, uint32_t axis, uint32_t num_inputs, const OketaOpRef* inputs);

#ifdef __cplusplus
}
#endif
