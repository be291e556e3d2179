// Calls a function that the platform may lack.
#pragma once

#include "sim/optional.h"
#include "sim/status.h"

// The function's result, or LIRPA_ERROR_UNAVAILABLE.
#define CALL_IF_OFFERED(function, ...) (PLATFORM_OFFERS(function) ? function(__VA_ARGS__) : LIRPA_ERROR_UNAVAILABLE)
