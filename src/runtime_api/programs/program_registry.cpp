#include "runtime_api/programs/program_registry.h"

#include "platform/api_log.h"
#include "platform/pickle_header.h"
#include "platform/scope_guard.h"

namespace kivra::gpe {

ProgramRegistry::ProgramRegistry() { API_VERBOSE("In GPE!!\n"); }

// Never destroyed: the backend's own static destructors still delete programs.
ProgramRegistry& ProgramRegistry::instance() {
  static ProgramRegistry& registry = *new ProgramRegistry;
  return registry;
}

GPEProgram* ProgramRegistry::find(uint32_t id) {
  const std::lock_guard lock(mutex_);
  return programs_.contains(id) ? &programs_.at(id) : nullptr;
}

GPEProgram* ProgramRegistry::find_handle(const VelkorNNGraph* handle) {
  if (handle == nullptr) return nullptr;
  const std::lock_guard lock(mutex_);
  for (auto& [id, program] : programs_) {
    if (static_cast<const VelkorNNGraph*>(&program) == handle) return &program;
  }
  return nullptr;
}

GPEProgram* GPEProgram::from_handle(VelkorNNGraph* handle) { return ProgramRegistry::instance().find_handle(handle); }

GPEProgram& ProgramRegistry::create(uint32_t id) {
  const std::lock_guard lock(mutex_);
  if (id == kAnyId) {
    for (id = 1; programs_.contains(id);) ++id;
    API_VERBOSE("Auto-assigned free program ID %u\n", id);
  }
  const auto [entry, is_new] = programs_.try_emplace(id, id);
  if (!is_new) API_VERBOSE("Program %u already exists, returning existing program\n", id);
  return entry->second;
}

void ProgramRegistry::erase(uint32_t id) {
  const std::lock_guard lock(mutex_);
  if (!programs_.contains(id)) return API_VERBOSE("Program %u not found, nothing to delete\n", id);
  std::erase_if(containers_, [&](const auto& entry) { return entry.second->id() == id; });
  programs_.erase(id);
  API_VERBOSE("Deleted program %u\n", id);
}

GPEProgram* ProgramRegistry::load(velkor_nn_env_t env, vrek::Bytes blob, uint32_t id) {
  if (!starts_with_magic(blob, kProgramBlobMagic)) return nullptr;
  if (GPEProgram* const existing = find(id)) {
    existing->delete_subgraphs(env);
    return existing->read(blob) ? existing : nullptr;
  }
  GPEProgram& program = create(id);
  ScopeGuard undo([&] { erase(program.id()); });
  if (!program.read(blob)) return nullptr;
  undo.dismiss();
  return &program;
}

void ProgramRegistry::add_container(uint32_t container, GPEProgram& program) {
  const std::lock_guard lock(mutex_);
  containers_[container] = &program;
}

void ProgramRegistry::remove_container(uint32_t container) {
  const std::lock_guard lock(mutex_);
  containers_.erase(container);
}

GPEProgram* ProgramRegistry::find_by_container(uint32_t container) {
  const std::lock_guard lock(mutex_);
  return containers_.contains(container) ? containers_.at(container) : nullptr;
}

}  // namespace kivra::gpe
