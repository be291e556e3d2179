// Owns the programs of the process, under ids that have nothing to do with those of graphs. Different programs may be
// made and deleted from different threads. A call that uses a program holds it from start to end; a program is
// destroyed only once nobody holds it. Each program is kept for the owner that made it (the client, or the host
// transport), as the graph registry keeps graphs: only that owner's calls write it anew, load over it or delete it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "graph/graph_owner.h"
#include "platform/lock_order.h"
#include "runtime_api/graph_runners.h"
#include "runtime_api/programs/program.h"

namespace kivra::gpe {

// It is also what a write of memory that graphs share asks for the programs that run the graphs that read it.
class ProgramRegistry : public GraphRunners {
 public:
  static constexpr uint32_t kAnyId = 0;

  static ProgramRegistry& instance();

  ProgramHold find(uint32_t id);
  // The program behind a handle; empty for any handle that is no live program's.
  ProgramHold find_handle(const VelkorNNGraph* handle);
  // The program of that id where the owner is the one named, and null otherwise: what an owner that keeps a program
  // by its id reaches it by.
  GPEProgram* handle_of(uint32_t id, GraphOwner owner);
  // A new program of the owner's under the id, or the one that has it already, held for the caller, who writes it:
  // nothing frees it until the hold ends. Empty where a load of the id is under way, or the id's program is another
  // owner's.
  ProgramHold create(uint32_t id, GraphOwner owner);
  // A new program of the owner's under a free id, which `write` fills while no other call can find it, as a load's
  // is, and which is then opened to them. Where `write` throws, the program goes and its id is free again.
  GPEProgram& add(GraphOwner owner, const std::function<void(GPEProgram&)>& write);
  // Gives a node of an open program its graph under the lock under which `hold_runners` reads the chains.
  bool attach(CFG::Node& node, VelkorNNGraph* graph);

  // Takes the program out of the registry at once, so that nobody can hold it any more, and waits until the holds of
  // other threads have ended; the program goes with the last hold of the calling thread, and its subgraphs with it.
  enum class Withdrawal { Withdrawn, Unknown, OtherOwners, HeldByCaller, Busy };
  // For a delete for the owner that holds the program once itself: refused for another owner's program, where the
  // calling thread holds it from an outer call too, or works for an execution that does (from inside one of the
  // program's own calls), and where it would have to wait for other threads while it holds what they may need.
  Withdrawal withdraw(const GPEProgram& program, GraphOwner owner);

  enum class Loading { Read, NotAProgram, Unread, OtherOwners, HeldByCaller, Busy, LoadingElsewhere };
  struct LoadResult {
    Loading outcome;
    GPEProgram* program = nullptr;  // where the blob was read
  };
  // Reads a blob into the program of that id, in place of its subgraphs, or into a new one, and keeps the program
  // from every other call until `finish_load`: they find no program under its id or handle, and another load of the
  // id is refused. A load over a live program first waits, as a delete does, for the calls that hold it on other
  // threads, so that no execution sees its subgraphs change; it is refused where it may not wait, as a delete is.
  // A blob that does not read leaves the id empty: a program that had it is gone, with its subgraphs. A new program is
  // the owner's; a load over another owner's is refused, and leaves it.
  LoadResult load(velkor_nn_env_t env, vrek::Bytes blob, uint32_t id, GraphOwner owner);
  // Opens a program that `load` read to the other calls, or, where it is not to be kept, takes it out and destroys it.
  // Its subgraphs are the caller's.
  void finish_load(const GPEProgram& program, bool keep);

  // The programs, open to other calls, that have any of the graphs as a subgraph.
  size_t hold_runners(std::span<const GraphHold> graphs, std::vector<std::unique_ptr<Held>>& held) override;

  // The bin container of a program's first subgraph stands for the whole program.
  void add_container(uint32_t container, GPEProgram& program);
  void remove_container(uint32_t container);
  GPEProgram* find_by_container(uint32_t container);

  // The programs under ids, those that a load is reading among them.
  size_t size();

 private:
  friend class Hold<GPEProgram>;

  struct Slot {
    Slot(uint32_t id, GraphOwner owner) : program(id), owner(owner) {}
    GPEProgram program;
    const GraphOwner owner;
    uint32_t holds = 0;    // guarded by mutex_
    bool loading = false;  // guarded by mutex_; nobody else may hold the program meanwhile
  };
  using Slots = std::map<uint32_t, std::unique_ptr<Slot>>;

  ProgramRegistry();

  // These need the lock.
  ProgramHold hold(Slot& slot);
  uint32_t free_id() const;
  // Gives the slot of the id, made anew where there is none, to one load, once the holds of other threads have ended.
  Loading claim(std::unique_lock<RankedMutex>& lock, uint32_t id, GraphOwner owner, Slot*& slot, bool& created);
  void take_out(std::unique_lock<RankedMutex>& lock, Slots::iterator slot, uint32_t own_holds);
  // A hold ended.
  void let_go(const GPEProgram* program, uint32_t* holds);

  RankedMutex mutex_{LockRank::kPrograms, "program registry"};
  RankedCondition hold_ended_;
  Slots programs_;
  // Taken out of the registry, and still held by the thread that took them out.
  std::map<const GPEProgram*, std::unique_ptr<Slot>> withdrawn_;
  std::map<uint32_t, GPEProgram*> containers_;
};

}  // namespace kivra::gpe
