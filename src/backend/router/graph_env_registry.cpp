#include "backend/router/graph_env_registry.h"

#include <algorithm>

namespace vrek::daxel {
namespace {

// A priority that has no name belongs to the normal class.
uint32_t envIdOf(uint32_t priority) {
  constexpr uint32_t kPriorities[] = {
      VREK_PRIORITY_NORMAL, VREK_PRIORITY_CRITICAL_PLUS, VREK_PRIORITY_CRITICAL,   VREK_PRIORITY_HIGH_PLUS,
      VREK_PRIORITY_HIGH,   VREK_PRIORITY_NORMAL_HIGH,   VREK_PRIORITY_NORMAL_LOW, VREK_PRIORITY_LOW};
  const auto found = std::ranges::find(kPriorities, priority);
  return found != std::end(kPriorities) ? static_cast<uint32_t>(found - kPriorities) : GraphEnvRegistry::kDefaultEnvId;
}

}  // namespace

size_t GraphEnvRegistry::Table::countInUse() const {
  return std::ranges::count_if(slots, [](const Environment& slot) { return slot.users != 0; });
}

uint64_t GraphEnvRegistry::Table::acquireSlot(uint32_t envId, uint32_t priority) {
  if (slots[envId].users++ == 0) {
    API_VERBOSE(
        "Registered a new graph environment %u with priority: %u, num sorvik threads: %u, num dulmar threads: %u\n",
        envId, priority, kNotSpecified, kNotSpecified);
  } else {
    API_VERBOSE("Added 1 to registered graph env %u\n", envId);
  }
  return slots[envId].remoteHandle;
}

uint64_t GraphEnvRegistry::Table::releaseSlot(uint32_t envId) {
  if (!inUse(envId)) {
    API_VERBOSE("Could not find graph env %u when trying to deregister\n", envId);
    return 0;
  }
  Environment& slot = slots[envId];
  const uint32_t remaining = --slot.users;
  if (hasDefault && envId == kDefaultEnvId) {
    slot.users = std::max(remaining, 1u);
    API_VERBOSE("Decrementing ref counter for default graph env. %u remaining in group. %zu in registry\n", remaining,
                countInUse());
    return 0;
  }
  if (remaining > 0) {
    API_VERBOSE("Decrementing ref counter for graph env id %u. %u remaining in group, %zu in registry\n", envId,
                remaining, countInUse());
    return 0;
  }
  API_VERBOSE("Removed graph env %u from registry. %zu remaining in registry\n", envId, countInUse());
  return std::exchange(slot.remoteHandle, 0);
}

// Graphs may have opened the slot while there was no default; their environment then becomes it.
void GraphEnvRegistry::Table::registerDefault() {
  if (std::exchange(hasDefault, true)) return;
  acquireSlot(kDefaultEnvId, VREK_PRIORITY_DEFAULT);
  API_VERBOSE("Create and register default graph environment, graphEnvId %u\n", kDefaultEnvId);
}

GraphEnvRegistry::GraphEnvRegistry(GraphEnvOpener& router) : router_(router) { table_.lock()->registerDefault(); }

GraphEnvRegistry::~GraphEnvRegistry() {
  if (const size_t count = table_.lock()->countInUse()) {
    API_WARNING("Destroying graph env with %zu registered graph envs\n", count);
  }
  API_VERBOSE("Cleared graph environments registry\n");
}

uint64_t GraphEnvRegistry::getRemoteHandle(uint32_t envId) const {
  const auto table = table_.lock();
  if (table->inUse(envId)) return table->slots[envId].remoteHandle;
  return table->hasDefault ? table->slots[kDefaultEnvId].remoteHandle : 0;
}

uint32_t GraphEnvRegistry::findEnvForPriority(uint32_t priority) const {
  const uint32_t envId = envIdOf(priority);
  return table_.lock()->inUse(envId) ? envId : kInvalidEnvId;
}

Status GraphEnvRegistry::openEnv(uint32_t envId, uint32_t priority) {
  const auto [status, handle] = router_.createGraphEnvironment(priority);
  if (status) return API_FAIL(status, "Failed to open graph enviornment handle, envId %u\n", envId);

  table_.lock()->slots[envId].remoteHandle = handle;
  API_VERBOSE("Set graph environment %u remote handle\n", envId);
  for (const GraphEnvUnit unit : {GraphEnvUnit::Vector, GraphEnvUnit::Matrix}) {
    if (const Status failure = router_.setGraphEnvironmentThreadCount(handle, unit, kNotSpecified)) {
      return API_FAIL(failure, "Failed to set graph environment num threads with err: %" PRIu64 ", envId %u\n", failure,
                      envId);
    }
  }
  API_VERBOSE("Successfully opened graph env handle, envId %u\n", envId);
  return VREK_SUCCESS;
}

void GraphEnvRegistry::closeEnv(uint32_t envId) {
  const uint64_t unused = table_.lock()->releaseSlot(envId);
  if (unused == 0) return;
  router_.destroyGraphEnvironment(unused);
  API_VERBOSE("Closed graph env, envId %u\n", envId);
}

GraphEnvRegistry::Joined GraphEnvRegistry::join(uint32_t priority) {
  const uint32_t envId = envIdOf(priority);
  const uint64_t handle = table_.lock()->acquireSlot(envId, priority);
  const Status status = handle == 0 ? openEnv(envId, priority) : VREK_SUCCESS;
  if (status == VREK_SUCCESS) return {status, envId};
  closeEnv(envId);
  return {status, kInvalidEnvId};
}

GraphEnvRegistry::Joined GraphEnvRegistry::addToGraphEnv(const GraphEnvParams& params) {
  const std::lock_guard operating(operationMutex_);
  const Joined joined = join(params.priority);
  if (joined.status) return API_FAIL(joined, "Failed to open graph environment during add to graph env\n");
  API_VERBOSE("Registered to graph env, envId %u \n", joined.envId);
  return joined;
}

GraphEnvRegistry::Joined GraphEnvRegistry::switchGraphEnv(DaxelGraph& graph, const GraphEnvParams& params) {
  const std::lock_guard operating(operationMutex_);
  const uint32_t current = graph.getGraphEnvId();
  if (current == envIdOf(params.priority) && table_.lock()->inUse(current)) return {VREK_SUCCESS, current};

  closeEnv(current);
  const Joined joined = join(params.priority);
  graph.settings.set(GraphDaxelSettings::kGraphEnvId, joined.status ? kDefaultEnvId : joined.envId);
  if (joined.status) return API_FAIL(joined, "Failed to open graph env during switch graph env\n");
  API_VERBOSE("Switched from graph env id %u to id %u\n", current, joined.envId);
  return joined;
}

void GraphEnvRegistry::closeGraphEnv(uint32_t envId) {
  const std::lock_guard operating(operationMutex_);
  closeEnv(envId);
}

Status GraphEnvRegistry::openDefaultGraphEnv() {
  const std::lock_guard operating(operationMutex_);
  table_.lock()->registerDefault();
  if (getDefaultRemoteHandle() != 0) return VREK_SUCCESS;

  const auto [status, handle] = router_.createGraphEnvironment(VREK_PRIORITY_DEFAULT);
  if (status) return status;
  table_.lock()->slots[kDefaultEnvId].remoteHandle = handle;
  API_VERBOSE("Set default graph environment %u remoteHandle %" PRIu64 "\n", kDefaultEnvId, handle);
  API_VERBOSE("Opened default graph env, envRemoteHandle %" PRIu64 "\n", handle);
  return VREK_SUCCESS;
}

// Graphs that still use the environment keep it open, and the last of them closes it.
void GraphEnvRegistry::closeDefaultGraphEnv() {
  const std::lock_guard operating(operationMutex_);
  if (std::exchange(table_.lock()->hasDefault, false)) {
    API_VERBOSE("Unset default graph environment %u\n", kDefaultEnvId);
    const uint64_t unused = table_.lock()->releaseSlot(kDefaultEnvId);
    if (unused != 0) {
      router_.destroyGraphEnvironment(unused);
      API_VERBOSE("Closed default graph env %" PRIu64 "\n", unused);
    }
  }
  API_VERBOSE("Destroyed default graph env\n");
}

}  // namespace vrek::daxel
