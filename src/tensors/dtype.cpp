#include "tensors/dtype.h"

namespace kivra {

const char* DType_name(DType dtype) {
  if (dtype == DType::End || dtype == DType::None) return "Bad_DType";
  if (dtype == DType::Multi) return "Multi";
  return traits_of(dtype).name;
}

}  // namespace kivra
