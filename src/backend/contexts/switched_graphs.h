// A context that switches graphs holds more of them than fit in memory at once. Which graphs are loaded first, and
// which stay longest, is the platform's to decide; the context only asks.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// Loads the first graphs of a context that switches them.
Status switchGraph(Bundle& bundle, DaxelContext& context);
// Tells the platform which graphs to keep longest.
Status setGraphRetentionOrder(Bundle& bundle, DaxelContext& context);

}  // namespace vrek::daxel
