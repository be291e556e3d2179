// Frees contexts, and their graphs, on other grounds than the client's asking.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

class ProfileWriter;

// For a context whose creation failed, at whatever stage, or whose device has been freed.
void discardContext(Bundle& bundle, DaxelContext& context);

// For a context whose backend is being freed. A default device is left to the caller.
void destroyContext(Bundle& bundle, DaxelContext& context);

// Takes a graph out of the runtime and the context. Its handle stays, and tells the client that the graph is invalid.
void retireGraph(Bundle& bundle, DaxelContext& context, DaxelGraph& graph);

// These take graphs out of the runtime, the context and the registry. Nothing may be executing them.
Status freeGraph(Bundle& bundle, DaxelContext& context, DaxelGraph& graph, ProfileWriter* profile = nullptr);
Status freeContextGraphs(Bundle& bundle, DaxelContext& context, ProfileWriter* profile = nullptr);

}  // namespace vrek::daxel
