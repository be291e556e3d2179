// The two roads by which the example reaches the library. Each loads the context binary, classifies the images one at a
// time, and throws std::runtime_error when a call fails.
#pragma once

#include <functional>
#include <span>

#include "examples/fashion/network.h"

namespace fashion {

using OnScores = std::function<void(const Scores&)>;

// As a program on the DSP would.
void classify_through_api(std::span<const uint8_t> binary, std::span<const Image> images, const OnScores& on_scores);

// As the application processor would, by remote calls and shared memory.
void classify_through_transport(std::span<const uint8_t> binary, std::span<const Image> images,
                                const OnScores& on_scores);

}  // namespace fashion
