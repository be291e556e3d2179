/*
 * Hands both requests to the router as hooks whose target names only the context, and answers the
 * router's status unchanged.
 */
#include "backend/contexts/switched_graphs.h"

#include "backend/router/router.h"

namespace vrek::daxel {

Status switchGraph(Bundle& bundle, DaxelContext& context) {
  return bundle.router->runHook(Hook::SwitchGraph, {.context = &context});
}

Status setGraphRetentionOrder(Bundle& bundle, DaxelContext& context) {
  return bundle.router->runHook(Hook::SetGraphRetentionOrder, {.context = &context});
}

}  // namespace vrek::daxel
