// The priorities of contexts and their graphs: limited by the backend, and accepted or not by the platform.
#pragma once

#include "backend/contexts/configuration.h"
#include "backend/provider/bundle.h"

namespace vrek::daxel {

// For a priority that the client did not ask for: the default, or one that a binary records.
Status capContextDefaultPriority(const Bundle& bundle, uint32_t backendHandle, uint32_t& priority);

// `apply` stays false on a platform that has no priorities, which is no error.
Status validateContextPriority(const Router& router, uint32_t priority, bool& apply);

// Gives a context or a graph the priority that its binary records.
Status adoptStoredPriority(const Bundle& bundle, DaxelContext& context, uint32_t priority);
Status adoptStoredPriority(const Bundle& bundle, const DaxelContext& context, DaxelGraph& graph, uint32_t priority);

// The context's graphs follow it, each into the graph environment of the new priority.
Status updateContextPriority(Bundle& bundle, DaxelContext& context, uint32_t priority, ContextConfigStage stage);

// Applies the list's first priority, and nothing else of it.
Status applyPriorityConfigBeforeGraphInit(Bundle& bundle, DaxelContext& context, ContextConfigs configs);

}  // namespace vrek::daxel
