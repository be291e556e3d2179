// Settings that the runtime hands to its platform. This platform needs none of them, so they have no effect.
#pragma once

#include <cstdint>

extern "C" {

void nn_os_set_prof_filename(const char* name);
void nn_os_set_error_injection(const char* name, int first, int second, int third, bool first_call);
}

namespace kivra {

inline void os_set_mc_enabled(bool) {}
inline void os_set_core_id(uint32_t) {}
inline void os_set_num_cores(uint32_t) {}
inline void os_set_vtcm_pointer(const void*) {}
inline void os_set_l2tcm_pointer(const void*) {}
inline void os_set_mcaddrs_pointer(const void*) {}
inline void os_set_mc_shared_buffer(const void*) {}
inline void os_set_dlsym_func(const void*) {}

}  // namespace kivra
