// The result of an operation of the API layer: VREK_SUCCESS or a code of <vrek/error.h>.
#pragma once

#include <vrek/error.h>

namespace vrek::daxel {

using Status = Vrek_ErrorHandle_t;

// Stands where there is no result yet, or none that a code describes.
inline constexpr Status kUndefinedStatus = 0x7FFFFFFF;

// For work that goes on after a failure, and answers the first.
inline void keepFirst(Status& first, Status status) {
  if (first == VREK_SUCCESS) first = status;
}

}  // namespace vrek::daxel
