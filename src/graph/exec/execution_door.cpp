/*
 * Keeps one pointer to the installed door; its release store and acquire load let whoever reads it
 * see the door fully built.
 */
#include "graph/exec/execution_door.h"

#include <atomic>

namespace kivra {
namespace {

std::atomic<ExecutionDoor*> installed_door = nullptr;

}  // namespace

ExecutionDoor* ExecutionDoor::installed() { return installed_door.load(std::memory_order_acquire); }

void ExecutionDoor::install(ExecutionDoor& door) { installed_door.store(&door, std::memory_order_release); }

}  // namespace kivra
