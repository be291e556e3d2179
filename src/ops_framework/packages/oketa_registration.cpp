// Checks the tables that a plug-in package hands over, and registers the kernels that pass.
#include <fmt/format.h>
#include <oketa/op_names.h>

#include <span>

#include "ops_framework/packages/oketa_layouts.h"
#include "ops_framework/packages/package_library.h"
#include "ops_framework/packages/plugin_op.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "morlet_oketa";

// Answers false.
template <typename... Args>
bool refuse(int line, fmt::format_string<Args...> format, Args&&... args) {
  return KIVRA_FAIL(false, kSource, line, "%s\n", fmt::format(format, std::forward<Args>(args)...).c_str());
}

bool check_functions(const OketaKernel& kernel) {
  if (!kernel.function && !kernel.function_with_precomputed_data) {
    return refuse(__LINE__, "kernel {} has neither 'function' nor 'function_with_precomputed_data'", kernel.name);
  }
  if (!kernel.function_with_precomputed_data) {
    if (kernel.precomputed_data_size != 0) {
      KIVRA_WARNING(kSource, 81, "precomputed_data_size should be 0 for kernel %s\n", kernel.name);
    }
    if (kernel.do_precomputation_function) {
      KIVRA_WARNING(kSource, 83, "do_precomputation_function should be null for kernel %s\n", kernel.name);
    }
    return true;
  }
  if (kernel.function) {
    return refuse(66, "may not specify both 'function' and 'function_with_precomputed_data' of kernel {}", kernel.name);
  }
  if (kernel.precomputed_data_size == 0) {
    return refuse(71, "Invalid 0 size precomputed data size for kernel {}", kernel.name);
  }
  if (!kernel.do_precomputation_function) {
    return refuse(75, "Missing 'do_precomputation_function' for kernel {}", kernel.name);
  }
  return true;
}

// Reports every fault, not only the first.
bool check_signature(const OketaKernel& kernel, std::span<const OketaOperandSignature> operands, const char* side) {
  bool valid = true;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (operands[i].storage == OKETA_STORAGE_INDIRECT && !is_oketa_crouton(operands[i].layout)) {
      valid = refuse(99, "for kernel {}, invalid storage type: Indirect at {} position {}", kernel.name, side, i);
    }
    if (operands[i].element_type == OKETA_UNKNOWN_ELEMENT) {
      valid = refuse(106, "for kernel {}, invalid element type: UNKNOWN at {} position {}", kernel.name, side, i);
    }
  }
  return valid;
}

bool check_kernel(const OketaOperator& op, uint32_t index) {
  const OketaKernel& kernel = op.kernels[index];
  if (!kernel.name) return refuse(61, "missing name for kernel {} of operator {}", index, op.name);
  if (!check_functions(kernel)) return false;
  if (kernel.min_inputs != 0 && !kernel.input_signature) {
    return refuse(86, "'min_inputs' is non-zero by 'input_signature' is null' for kernel {} of operator {}", index,
                  op.name);
  }
  if (kernel.min_outputs != 0 && !kernel.output_signature) {
    return refuse(91, "'min_outputs' is non-zero by 'output_signature' is null' for kernel {} of operator {}", index,
                  op.name);
  }
  const bool inputs_valid = check_signature(kernel, {kernel.input_signature, kernel.min_inputs}, "input");
  const bool outputs_valid = check_signature(kernel, {kernel.output_signature, kernel.min_outputs}, "output");
  return inputs_valid && outputs_valid;
}

bool register_operator(const OketaOperator& op, uint32_t index, const char* package) {
  if (!op.name) return refuse(44, "missing operator name for operator in index {}", index);
  if (op.num_kernels != 0 && !op.kernels) {
    return refuse(48, "operator {} has non-zero 'num_kernels' but 'kernels' field is null", op.name);
  }
  make_opname(op.name, package);

  bool all_valid = true;
  for (uint32_t i = 0; i < op.num_kernels; ++i) {
    if (!check_kernel(op, i) || !register_plugin_kernel(op.kernels[i], package)) all_valid = false;
  }
  return all_valid;
}

}  // namespace
}  // namespace kivra

uint32_t oketa_register_ops_v1(uint32_t count, const OketaOperator* operators, const char* package) {
  if (count != 0 && (!operators || !package)) return OKETA_REFUSED;
  try {
    bool all_valid = true;
    for (uint32_t i = 0; i < count; ++i) all_valid &= kivra::register_operator(operators[i], i, package);
    return all_valid ? OKETA_OK : OKETA_REFUSED;
  } catch (const std::exception&) {
    // The caller may be C, so the failure goes round it to the load.
    kivra::PackageLoad::note_clash();
    return OKETA_REFUSED;
  }
}
