// Powers the matrix unit.
//
// Executions vote it on and off. With hysteresis the unit stays powered between executions that follow each other
// closely, and a voter thread turns it off once it has been idle for a while.
#pragma once

#include <cstdint>

// Those with a result answer 0 or the platform's.
extern "C" {

// Each graph calls the first when it is built and the second when it is destroyed. The first throws
// std::runtime_error when the voter thread cannot be created.
void nn_os_init_perf_hysteresis(bool enable);
void nn_os_deinit_perf_hysteresis();

// The context is any address that identifies the voter to the platform.
int nn_os_dulmar_power_on(void* context);
int nn_os_dulmar_power_off(void* context);
int nn_os_destroy_client(void* context);
}

namespace kivra {

// The unit is turned off after two such intervals.
int configureDulmarTimeoutInterval(uint32_t microseconds);

// Clocks are not voted for: these only warn.
int os_set_clock_level();
int os_set_dulmar_clock();
void os_deinit();

}  // namespace kivra
