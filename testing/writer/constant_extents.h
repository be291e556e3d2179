// Constants that travel outside the memory plan: a descriptor, which maps pools to offsets, and then their data.
#pragma once

#include <string_view>

#include "testing/writer/graph_plan.h"

namespace vrek::testing {

struct ConstantExtents {
  Words descriptor;
  ByteVector weights;  // The descriptor, and one extent that holds every constant pool.
};

ConstantExtents write_constant_extents(const GraphPlan& plan, std::string_view name);

}  // namespace vrek::testing
