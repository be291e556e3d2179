// Lets the host tell which build of the library runs on the DSP, and whether it was loaded afresh.
#pragma once

#include <string_view>

extern "C" {

const char* getBuildId();

// Records whether `status` is 1, and answers what the previous call recorded.
bool verifySharedObjectLoadStatus(int status);
}

namespace vrek::daxel {

// True when the ids differ.
inline bool compareBuildId(std::string_view other) { return other != getBuildId(); }

}  // namespace vrek::daxel
