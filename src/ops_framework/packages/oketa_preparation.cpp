#include <oketa/preparation.h>

namespace {

constexpr OketaOpRef kNullReference = {nullptr, UINT32_MAX};

}  // namespace

const char* oketa_op_name(const OketaOp*) { return nullptr; }
uint64_t oketa_op_id(const OketaOp*) { return 0; }
uint32_t oketa_op_num_inputs(const OketaOp*) { return 0; }
uint32_t oketa_op_num_outputs(const OketaOp*) { return 0; }
uint32_t oketa_op_num_uses(const OketaOp*) { return 0; }
OketaOpRef oketa_op_input(const OketaOp*, uint32_t) { return kNullReference; }
const OketaOp* oketa_op_producer_for(const OketaOp*, uint32_t) { return nullptr; }
bool oketa_op_is_constant(const OketaOp*) { return false; }
const void* oketa_op_constant_data(const OketaOp*) { return nullptr; }
int32_t oketa_option_int(const OketaOp*, const char*) { return 0; }

OketaOutput oketa_op_output(const OketaOp*, uint32_t) {
  return {OKETA_PREPARE_ERROR, oketa_tensor_quant_parameters(nullptr), {.rank = OKETA_NO_RANK}};
}

bool oketa_op_is_error(const OketaOp*) { return true; }
bool oketa_output_is_error(const OketaOutput*) { return true; }
const char* oketa_op_error_description(const OketaOp*) { return nullptr; }
const char* oketa_output_error_description(const OketaOutput*) { return nullptr; }

const OketaOp* oketa_op_create(const OketaOp*, const char*, uint32_t, const OketaOpRef*, const OketaOutput*) {
  return nullptr;
}

const OketaOp* oketa_op_create_multi_output(const OketaOp*, const char*, uint32_t, const OketaOpRef*, uint32_t,
                                            const OketaOutput*) {
  return nullptr;
}

const OketaOp* oketa_op_create_constant(const OketaOp*, const OketaOutput*, const void*) { return nullptr; }
const OketaOp* oketa_op_create_error(const OketaOp*, const char*) { return nullptr; }
OketaOpRef oketa_op_create_shape(const OketaOp*, const OketaShape*) { return kNullReference; }
OketaOpRef oketa_op_slice(const OketaOp*, OketaOpRef, const OketaShape*, const OketaShape*) { return kNullReference; }
OketaOpRef oketa_op_concat(const OketaOp*, uint32_t, uint32_t, const OketaOpRef*) { return kNullReference; }
