// The processor's timer and cycle counter, its pause instruction, and sleeping.
#pragma once

#include <cstdint>

#include "sim/blocking.h"

extern "C" {

// The free-running 19.2 MHz timer.
uint64_t velkor_timer_ticks();
// Monotonic, and cheap enough to read around every op.
uint64_t velkor_cycle_count();
// One turn of a spin loop. A thread that keeps spinning gives up its core every few turns.
VELKOR_BLOCKING void velkor_pause();
// One turn of a spin that lasts a few microseconds at most before its thread sleeps: it keeps the core.
VELKOR_BLOCKING void velkor_relax();

VELKOR_BLOCKING int LIRPA_timer_sleep(uint64_t microseconds);
}

constexpr uint64_t velkor_ticks_to_us(uint64_t ticks) { return ticks * 10 / 192; }
