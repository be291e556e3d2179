// Orders the ops of different run lists through checkpoints.
//
// An op and the concurrent ops that follow it form a stage, and a stage starts when the one before it has ended. The
// main list is in order by itself, so only stages on the workers' lists need checkpoints; sync ops on the main list
// release such a stage and wait for it.
#pragma once

#include "testing/writer/graph_plan.h"

namespace vrek::testing {

// Gives every op of the plan its checkpoints, unless it has them already.
void schedule(GraphPlan& plan);

}  // namespace vrek::testing
