// How much memory of its process domain a context will need, judged from the headers of its graphs before any is
// loaded.
#pragma once

#include "backend/objects/context.h"
#include "formats/bytes.h"

namespace vrek::daxel {

class Router;

// Fills in the graph's table of sizes and its `pdEstimate`.
Status estimateGraphPdSize(DaxelGraph& graph, const DaxelContext& context, Bytes serialized);

// Adds the graphs' estimates up, with what the context needs besides, in its memory account.
void estimateContextPdSize(const Router& router, DaxelContext& context);

}  // namespace vrek::daxel
