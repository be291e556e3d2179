// Tensors as the copy kernels see them: four sizes and an address map.
#pragma once

#include "kernels/address_map.h"
#include "tensors/tensor.h"

namespace kivra {

// The product of the sizes from axis `first` up to `end`.
size_t size_of_axes(const Tensor& tensor, size_t first, size_t end);

// The sizes as four. Further leading dimensions count towards the batch; missing trailing ones are 1.
Index4 sizes_of(const Tensor& tensor);

// The padding before the first element. Only blocked layouts have any.
Index4 padding_of(const Tensor& tensor);

// The map whose (0, 0, 0, 0) is the first element, and the one where it is the start of the padding. Both throw for a
// shape tensor or a fake one.
AddressMap element_map(const Tensor& tensor);
AddressMap storage_map(const Tensor& tensor);

}  // namespace kivra
