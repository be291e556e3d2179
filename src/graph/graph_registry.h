// The process's graphs, by id. An id is free, or reserved, or holds a graph, which the registry keeps for its owner, as
// it records when it registers the graph: only a delete for that owner frees it. Any thread may call any operation, and
// may ask for a load that another thread is running to be aborted. A call that uses a graph holds it from start to end;
// a graph is destroyed only once nobody holds it.
#pragma once

#include <velkor/velkor_nn.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/graph_hold.h"
#include "graph/graph_owner.h"
#include "graph/memory/callers_buffers.h"
#include "platform/graph_status.h"
#include "platform/lock_order.h"

namespace kivra {

class Graph;
class VelkorNNEnv;
struct LoadRequest;

class GraphRegistry {
 public:
  // As an id: any that is free.
  static constexpr uint32_t kAnyId = 0;

  struct LoadResult {
    Graph* graph = nullptr;  // null unless the status is Ok
    GraphStatus status = GraphStatus::Ok;
    int32_t attached = 0;  // what the request's `attach` answered
  };

  static GraphRegistry& instance();

  // Answers the first of `count` consecutive ids, reserved for the owner, or kAnyId when no run of that many is free.
  uint32_t reserve_ids(uint32_t count, GraphOwner owner);

  // Both register the graph for its owner, and destroy the graph that held the id before, once its holds end; where
  // that one is another owner's they are refused, and leave it. An id that is reserved for a load stays so if the load
  // fails.
  Graph& create_graph(const VelkorNNEnv& env, uint32_t id, std::span<const optionpair> options, GraphOwner owner);
  LoadResult deserialize_graph(VelkorNNEnv& env, uint32_t id, LoadRequest request, GraphOwner owner);

  // A run of reserved ids: its first, one past its last, and the owner it is reserved for.
  struct Reservation {
    uint32_t first;
    uint64_t end;
    GraphOwner owner;
    bool operator==(const Reservation&) const = default;
  };
  std::vector<Reservation> reservations() const;
  // The ids that hold a graph, whoever owns it.
  std::vector<uint32_t> ids() const;
  // Frees an id that was reserved for the owner's load, where the load has failed and no graph holds the id.
  void give_back(uint32_t id, GraphOwner owner);

  // Null where there is none. The graph is only an answer: a caller that uses it holds it.
  Graph* get_graph(uint32_t id);
  // The handle of the graph of that id where the owner is the one named, and null otherwise: what an owner that keeps
  // a graph by its id reaches it by.
  VelkorNNGraph* handle_of(uint32_t id, GraphOwner owner);
  // Empty where there is none.
  GraphHold hold(uint32_t id);
  // The graph behind a handle of the exported functions; empty for null and for a handle that is no live graph's,
  // such as one that was deleted or a program's.
  GraphHold hold_handle(const VelkorNNGraph* handle);
  GraphHold hold_parent(const Graph* child);
  // The pools that the graph reads in place, weights in a buffer of the caller's as its memory plan lays them, where
  // `reaches` answers true for them, or all of them where it is empty.
  static std::vector<std::span<const std::byte>> pools_read_in_place(
      const Graph& graph, const std::function<bool(std::span<const std::byte>)>& reaches = {});
  // Adds to `held` a hold of every live graph that `held` lacks and that reads in place (weights of a buffer of the
  // caller's, as its memory plan lays them) bytes that a write reaches: those for which `reaches` answers true. Answers
  // how many it added; where no graph reads in place, at once and without a look.
  size_t hold_readers(const std::function<bool(std::span<const std::byte>)>& reaches, std::vector<GraphHold>& held);
  // As hold_readers, for the live graphs that write a buffer of the caller's as they execute and read it back there
  // (see `CallersBuffers`), where a write reaches that buffer.
  size_t hold_buffer_users(const std::function<bool(std::span<const std::byte>)>& reaches,
                           std::vector<GraphHold>& held);
  // Runs `claim`, which makes a graph a user of `buffer` in that way, once no write under way reaches the buffer, and
  // under the lock under which a write looks for the users last: either the write holds the user's turn, or the user
  // waits for the write to end. The wait ranks after every graph's turn, since the caller may hold the user's, and
  // the write, once under way, waits for no turn; where this thread works for the write, or may not wait, it throws.
  bool claim_after_writes(std::span<const std::byte> buffer, const std::function<bool()>& claim);

  // Bytes of the caller's that a graph is about to read in place, or to use as a buffer that it writes as it executes
  // (see `CallersBuffers`), from before it reaches any of them until writers can find it there: until its load has
  // registered it, or it has claimed the buffer. A write that begins meanwhile and reaches them is under way for it,
  // and recorded, even where no graph read or used those bytes when it began; the graph waits for it before it has
  // them. A write that began before the arrival knows nothing of it, so the arrival first waits once for the turn of
  // every live graph, whose calls take it before they look for readers and hold it until they have written. Where this
  // thread's own call writes any of the bytes, or a graph is busy and this thread may not wait, the arrival is refused:
  // it throws.
  class Arrival {
   public:
    Arrival() = default;
    Arrival(Arrival&& other) noexcept : number_(std::exchange(other.number_, 0)) {}
    Arrival& operator=(Arrival&&) = delete;
    ~Arrival();

   private:
    friend class GraphRegistry;
    explicit Arrival(uint64_t number) : number_(number) {}
    uint64_t number_ = 0;
  };
  // Nothing arrives where both are empty.
  Arrival arrive(std::vector<std::span<const std::byte>> read_in_place, std::vector<std::span<const std::byte>> used);
  // What graphs share of the bytes for which `reaches` answers true, where a write from inside an execution, which
  // cannot have those graphs' turns, may not land: weights that a live graph reads in place, or an arrival will, or a
  // buffer of the caller's that a graph writes as it executes and reads back, or is being given, or through which the
  // cores of a split network pass data. The words that name them in a refusal, or null where no graph shares them.
  // Readers and arrivals are looked at under one lock, so that a graph that a load registers meanwhile is seen as one
  // or the other.
  const char* shared_by_graphs(const std::function<bool(std::span<const std::byte>)>& reaches);

  // A write of weights that graphs read in place, from the moment that its writer holds every reader's turn until it
  // ends: a graph that would read any of those bytes in place is registered only after it, for it would run through
  // the write. Empty where no graph read in place, nor a load might, when the write began, or it reaches none of
  // what they read.
  class WriteUnderWay {
   public:
    WriteUnderWay() = default;
    WriteUnderWay(WriteUnderWay&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    WriteUnderWay& operator=(WriteUnderWay&& other) noexcept;
    ~WriteUnderWay();

    // Whether a write is under way: one that graphs, or the loads of graphs, read.
    explicit operator bool() const { return id_ != 0; }

   private:
    friend class GraphRegistry;
    explicit WriteUnderWay(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
  };
  // As hold_readers and hold_buffer_users together; where they add none, the write is under way from then on, with the
  // turns that its writer holds, where it reaches what a reader, a user of a buffer of the caller's, or a load under
  // way that may read bytes of the caller's in place, reads.
  size_t hold_readers(const std::function<bool(std::span<const std::byte>)>& reaches, std::vector<GraphHold>& held,
                      const std::function<std::vector<const Turn*>()>& turns, WriteUnderWay& under_way);

  enum class Deleting { Deleted, Unknown, OtherOwners, HeldByCaller, Busy };
  // Deletes the graph behind a handle of the exported functions, where it is the owner's; another owner's is left as
  // it is. Frees its id at once, so that nobody can hold the graph any more, then waits until those who hold it have
  // let go, and destroys it. A handle that is no live graph's is unknown. The delete of a graph that the calling
  // thread, or the execution that it works for, holds itself (from inside one of the graph's own calls) is refused, for
  // it would wait for itself; so is one that would have to wait for other threads while this one holds what they may
  // need (from inside an execution). Refused for one graph, the delete of all deletes none.
  Deleting delete_handle(const VelkorNNGraph* handle, GraphOwner owner);
  // Every graph of the owner's, and the owner's reservations; the others stay their owners' until those delete them.
  // The marks of init aborts go with the ids that the delete frees, and with those that nobody holds or reserves; a
  // mark of an id that another owner holds or reserves stays, for that owner's load under way.
  Deleting delete_all_graphs(GraphOwner owner);

  // Makes the graph behind a handle the owner's, where it is the client's or the owner's already: a graph of the
  // client's that a program takes as a subgraph. False for a handle that is no live graph's, and for one of another
  // owner's.
  bool adopt(const VelkorNNGraph* handle, GraphOwner owner);
  // The owner of the graph behind a handle; empty for one that is no live graph's.
  std::optional<GraphOwner> owner_of(const VelkorNNGraph* handle);

  // The request stands until the id is deleted.
  void trigger_init_abort(uint32_t id);
  bool is_init_aborted(uint32_t id);

 private:
  friend class Hold<Graph>;

  // Lower ids are only used by callers who name them.
  static constexpr uint32_t kFirstId = 256;

  GraphRegistry();

  // One past the last id.
  static constexpr uint64_t kIdEnd = uint64_t{1} << 32;

  // A slot's memory is never given back, only used again for another graph: a call that remembers a slot may still
  // count a hold on it, which it takes back at once, after its graph has gone. On a cache line of its own, so that the
  // holds of one graph's calls touch nothing of another's.
  struct alignas(64) Slot {
    std::unique_ptr<Graph> graph;
    GraphOwner owner = GraphOwner::Client;
    bool reads_in_place = false;  // whether its graph reads weights of the caller's in place
    // How many hold the graph, with kAwaited set while a delete waits for them; read and changed atomically, by holds
    // that a thread remembers without graphs_mutex_ too.
    uint32_t holds = 0;
  };
  // Destroys the slot's graph, then keeps the slot for the next.
  struct Vacate {
    void operator()(Slot* slot) const;
  };
  using SlotPtr = std::unique_ptr<Slot, Vacate>;
  using Slots = std::map<uint32_t, SlotPtr>;

  // A delete waits for the holds of the graph.
  static constexpr uint32_t kAwaited = uint32_t{1} << 31;
  static uint32_t holds_of(const Slot& slot);

  // A slot that held no graph, or a new one, for `graph`; needs graphs_mutex_.
  SlotPtr slot_for(std::unique_ptr<Graph> graph, GraphOwner owner);
  // What a thread remembers of a graph that it held or looked up, for as long as no graph is registered, deleted or
  // given to another owner: the next hold of it needs no lock then.
  struct Remembered {
    Graph* graph = nullptr;
    Slot* slot = nullptr;
    uint32_t id = 0;
    GraphOwner owner = GraphOwner::Client;
    uint64_t generation = 0;
  };
  struct RememberedHere {
    std::array<Remembered, 4> graphs;
    size_t next = 0;
  };
  static RememberedHere& remembered_here();
  // A hold of the first up-to-date graph that this thread remembers and `matches` answers true for; empty where there
  // is none.
  template <typename Matches>
  GraphHold hold_remembered(const Matches& matches);
  // Needs graphs_mutex_.
  void remember(Slot& slot);
  // Needs graphs_mutex_: what threads remember is out of date from now on.
  void slots_changed();
  struct SeenHere;
  // Whether a write reaches none of what live graphs read in place, or arrivals will read or use; without the lock
  // while the registry is as this thread last saw it.
  bool reaches_none_read(const std::function<bool(std::span<const std::byte>)>& reaches);

  Graph& store(std::unique_ptr<Graph> graph, GraphOwner owner);
  void set_default_init_state(uint32_t id);
  // The id of a call that makes a graph. One that the registry chose for the call is reserved for the call's owner
  // until the call has stored its graph, and given back on every other way out of the call.
  class CallId {
   public:
    CallId(GraphRegistry& registry, uint32_t asked, GraphOwner owner);
    CallId(const CallId&) = delete;
    CallId& operator=(const CallId&) = delete;
    ~CallId();

    uint32_t get() const { return id_; }
    // The call's graph holds the id.
    void keep() { chosen_ = false; }

   private:
    GraphRegistry& registry_;
    GraphOwner owner_;
    uint32_t id_;
    bool chosen_;
  };

  // These need graphs_mutex_.
  GraphHold hold(Slot& slot);
  size_t hold_readers_locked(const std::function<bool(std::span<const std::byte>)>& reaches,
                             std::vector<GraphHold>& held);
  size_t hold_users_locked(std::span<const CallersBuffers::User> users, std::vector<GraphHold>& held);
  // A hold ended.
  void let_go(uint32_t* holds);
  Slots::iterator find_handle(const VelkorNNGraph* handle);
  // Deleted where the slot's graph may go now or once its holds end.
  Deleting may_delete(const Slot& slot) const;
  // Waits until nobody holds the graphs of slots that were taken out of the registry.
  void wait_for_holds(std::unique_lock<RankedMutex>& lock, const std::vector<SlotPtr>& slots);
  // Frees an id that holds a graph or is reserved, and waits for the holds of its graph, which it hands over.
  Deleting delete_locked(std::unique_lock<RankedMutex>& lock, uint32_t id, std::vector<SlotPtr>& deleted);
  uint64_t free_run(uint64_t from, uint64_t length) const;
  // The run that reserves the id, or none.
  struct Run {
    uint64_t end;  // one past its last id
    GraphOwner owner;
  };
  const Run* reserved(uint32_t id) const;
  bool unreserve(uint32_t id);

  // What a write under way reaches (the pools of its readers that it reaches) and the turns that its writer holds.
  struct Writing {
    std::vector<std::span<const std::byte>> pools;
    std::vector<const Turn*> turns;
  };
  // Waits, before a graph is registered, for the writes under way that reach what it reads in place or the buffers of
  // the caller's that it uses.
  void wait_for_writes(std::unique_lock<RankedMutex>& lock, const Graph& graph);
  // Waits, as `awaited`, until no write under way reaches any of the bytes.
  void wait_for_writes(std::unique_lock<RankedMutex>& lock, std::span<const std::span<const std::byte>> bytes,
                       const lock_order::Entry& awaited);
  void end_write(uint64_t id);
  void end_arrival(uint64_t number);
  // Waits once for the turn of every graph: a call that began before the arrival does not know of it, and may be
  // writing `bytes`.
  void wait_for_calls_under_way(std::span<const std::span<const std::byte>> bytes);

  mutable RankedMutex graphs_mutex_{LockRank::kGraphRegistry, "graph registry"};
  Slots graphs_;
  std::vector<Slot*> vacant_;  // slots that hold no graph, guarded by graphs_mutex_
  RankedCondition hold_ended_;
  std::map<uint64_t, Writing> writes_;  // the writes under way, by a number of their own
  uint64_t next_write_ = 1;
  RankedCondition write_ended_;
  // The arrivals under way, by a number of their own.
  struct Arrived {
    std::vector<std::span<const std::byte>> read_in_place;
    std::vector<std::span<const std::byte>> used;
  };
  std::map<uint64_t, Arrived> arrivals_;
  uint64_t next_arrival_ = 1;
  // Ids that are reserved, as runs by their first id, however many there are. An id of a run may also hold a graph.
  std::map<uint32_t, Run> reserved_;
  // These two are read by every call of every thread and change only as graphs come and go: they lie on a cache line
  // of their own, apart from the locks, which are written whenever they are taken. The first changes, under
  // graphs_mutex_, whenever a graph is registered, deleted or given to another owner, and whenever an
  // arrival begins or ends; never 0.
  alignas(64) std::atomic<uint64_t> generation_ = 1;
  // How many slots hold a graph that reads weights in place, and how many arrivals are under way, so that a write that
  // no graph reads costs no search.
  std::atomic<uint32_t> in_place_readers_ = 0;
  alignas(64) uint32_t next_id_ = kFirstId;

  RankedMutex abort_mutex_{LockRank::kLeaf, "graph init aborts"};
  std::unordered_set<uint32_t> init_aborted_;
};

}  // namespace kivra
