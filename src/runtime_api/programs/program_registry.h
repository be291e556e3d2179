// Owns the programs of the process, under ids that have nothing to do with those of graphs. Different programs may be
// made and deleted from different threads.
#pragma once

#include <map>
#include <mutex>

#include "runtime_api/programs/program.h"

namespace kivra::gpe {

class ProgramRegistry {
 public:
  static constexpr uint32_t kAnyId = 0;

  static ProgramRegistry& instance();

  GPEProgram* find(uint32_t id);
  // The program behind a handle; null for any handle that is no live program's.
  GPEProgram* find_handle(const VelkorNNGraph* handle);
  // Answers the program that has the id already, if there is one.
  GPEProgram& create(uint32_t id);
  // Leaves the program's subgraphs alone.
  void erase(uint32_t id);

  // Reads a blob into the program of that id, in place of its subgraphs, or into a new one. Null if the bytes are no
  // program blob or a malformed one.
  GPEProgram* load(velkor_nn_env_t env, vrek::Bytes blob, uint32_t id);

  // The bin container of a program's first subgraph stands for the whole program.
  void add_container(uint32_t container, GPEProgram& program);
  void remove_container(uint32_t container);
  GPEProgram* find_by_container(uint32_t container);

 private:
  ProgramRegistry();

  std::mutex mutex_;
  std::map<uint32_t, GPEProgram> programs_;
  std::map<uint32_t, GPEProgram*> containers_;
};

}  // namespace kivra::gpe
