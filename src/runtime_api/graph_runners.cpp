/*
 * Keeps one process-wide pointer, stored with release and loaded with acquire, so a reader sees
 * the runners fully built.
 */
#include "runtime_api/graph_runners.h"

#include <atomic>

namespace kivra {
namespace {

std::atomic<GraphRunners*> installed_runners = nullptr;

}  // namespace

GraphRunners* GraphRunners::installed() { return installed_runners.load(std::memory_order_acquire); }

void GraphRunners::install(GraphRunners& runners) { installed_runners.store(&runners, std::memory_order_release); }

}  // namespace kivra
