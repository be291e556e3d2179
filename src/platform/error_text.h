// The fixed text of every error code of the backend API.
#pragma once

#include <vrek/error.h>

namespace vrek {

// Stores the text of the status's code, a constant. An unknown code stores null and answers
// VREK_ERROR_INVALID_ERROR_HANDLE.
Vrek_ErrorHandle_t errorCodeToText(Vrek_ErrorHandle_t status, const char** text);

}  // namespace vrek
