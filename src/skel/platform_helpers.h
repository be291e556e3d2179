// The platform's heap and its power requests, in the plain forms that the skel offers to the rest of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vrek::daxel::skel {

// Null when there is no room.
void* dspMalloc(size_t size);
// Answers 0, or 1 for a null pointer.
uint32_t dspFree(void* block);

// Three words, of which the last is always 0.
void makePowerConfigRequest(std::vector<uint32_t>& request, uint32_t first, uint32_t second);

}  // namespace vrek::daxel::skel
