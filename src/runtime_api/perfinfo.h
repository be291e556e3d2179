// The read of a graph's counts that velkor_nn_get_perfinfo makes, for a caller that also needs to know how many values
// it wrote: a program, which writes the sums over its subgraphs only once every one of them has answered.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstddef>
#include <span>

namespace kivra {

// Answers as velkor_nn_get_perfinfo does, with its log lines, once the environment has been checked. `written` counts
// the values written: all of them, none, or on -29 those before the first event whose counter was taken.
int32_t get_perfinfo(VelkorNNGraph* graph, std::span<velkor_nn_perfinfo_t> values, size_t& written);

}  // namespace kivra
