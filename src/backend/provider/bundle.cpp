/*
 * Builds the bundle around the router, which comes first because the logger and the graph
 * environments are built from it.
 */
#include "backend/provider/bundle.h"

#include "backend/router/router.h"

namespace vrek::daxel {

Bundle::Bundle(std::unique_ptr<Router> platformRouter)
    : router(std::move(platformRouter)),
      opValidators(std::make_unique<OpValidatorRegistry>()),
      logger(*router),
      graphEnvs(*router) {}

Bundle::~Bundle() = default;

}  // namespace vrek::daxel
