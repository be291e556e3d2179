// The failures of the context binary's serializer and of the model container. Neither logs; their callers do.
#pragma once

#include <vrek/error.h>

namespace vrek {

// A null pointer, a buffer that is too small, or a version that is not accepted.
inline constexpr Vrek_ErrorHandle_t kSystemInvalidArgument = 30001;
// Contents that cannot be read or built, or a call in the wrong state.
inline constexpr Vrek_ErrorHandle_t kSystemOperationFailed = 30002;
// Parts that contradict each other or the size of the whole.
inline constexpr Vrek_ErrorHandle_t kSystemIntegrityError = 30010;

}  // namespace vrek
