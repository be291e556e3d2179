/*
 * Answers from the graph's options alone, so the result is the same for every tensor.
 */
#include "ops_framework/crouton_forms.h"

#include "options/graph_options.h"

namespace kivra {

bool tensor_wide_crouton_disabled(const GraphHandle& graph) { return graph.options().disable_wide_croutons; }
bool tensor_tall_crouton_disabled(const GraphHandle& graph) { return graph.options().disable_tall_croutons; }

}  // namespace kivra
