// An op's window on the graph that runs it. Ops never see the graph's class: they get a GraphHandle, and use it
// directly or through the services of `runtime_graph2`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/graph_status.h"

struct nn_exclusive_state;

namespace kivra {

class DMA_Manager;
class Executable;
class PoolTable;
class Tensor;
struct GraphOptions;

// The number of a queued copy, with which it can be waited for.
using dma_id_t = uint32_t;

// The run lists of a graph, one for each kind of unit. Also the resource class of the thread that runs an op.
enum class ListType : uint8_t { Main, Vector, Matrix, Eltwise };
inline constexpr size_t kListCount = 4;

// Whether a copy into VTCM can be left out because the graph's last execution left those very bytes there.
enum class KeptCopy : uint8_t {
  kNeeded,
  kKept,
  // They should have been, but are not: the execution fails.
  kStale,
};

// A subgraph to run once the lists of the graph that queued it are through. One entry runs it `count` times in a row,
// as iterations `iteration`, `iteration + 1` and so on, so that a loop takes one entry however long it runs.
struct SubGraphInfo {
  int32_t id_offset;   // Its id, less that of the graph that queues it.
  uint32_t iteration;  // Of the first run. 1 marks the start of the subgraph in the op trace.
  uint32_t count = 1;
};

class GraphHandle {
 public:
  virtual const GraphOptions& options() const = 0;
  virtual const PoolTable& pools() const = 0;

  // The ring that the ops of all lists share.
  virtual DMA_Manager& dma() = 0;
  virtual bool input_dma_uses_bypass() const = 0;
  virtual bool output_dma_uses_bypass() const = 0;

  // Null for an index out of range.
  virtual Tensor* get_input_output_tensor(int32_t index, bool input) const = 0;
  virtual Tensor* get_persistent_state_tensor(int32_t index) const = 0;

  // The graph's slice of VTCM, and whether a copy of `bytes` from `from` to `to` there finds all of them in place
  // already, left by the graph's last execution. Where kept weights are checked, a difference is found and logged here.
  virtual std::span<std::byte> vtcm() const = 0;
  virtual KeptCopy kept_in_vtcm(const void* to, const void* from, size_t bytes) const = 0;
  // An op that copies constants into VTCM says so here, once it has queued the copy: what it copied is then what a
  // later load that kept weights let it skip is compared with, where shared memory is checked.
  virtual void loaded_into_vtcm(const void* to, const void* from, size_t bytes) = 0;

  // From `compile`: has the op compiled again when a patch changes the graph. Ignored while a recompilation runs.
  virtual void mark_for_recompile(const Executable& op) = 0;
  virtual bool in_deferred_compile_pass() const = 0;

  virtual void enqueue_subgraph(SubGraphInfo subgraph) = 0;
  virtual void do_random_op_delay() = 0;

  // For exclusive kernels, which every thread of the execution enters together.
  virtual uint32_t thread_count(ListType list) const = 0;
  virtual nn_exclusive_state& exclusive_state() = 0;
  virtual uint32_t resource_context() const = 0;
  virtual GraphStatus exclusive_dulmar_lock() = 0;
  virtual GraphStatus exclusive_dulmar_unlock() = 0;

 protected:
  ~GraphHandle() = default;
};

}  // namespace kivra

namespace runtime_graph2 {

// Copies queued on the graph's DMA ring; they may still be in flight on return. Every address is near here, so these
// serve for far memory too.
kivra::dma_id_t dma_memcpy(kivra::GraphHandle& graph, void* to, const void* from, size_t bytes, uint32_t flags = 0);
kivra::dma_id_t dma_memcpy2d(kivra::GraphHandle& graph, void* to, const void* from, uint32_t width, uint32_t height,
                             uint32_t to_stride, uint32_t from_stride, uint32_t flags = 0);
kivra::dma_id_t dma_last_operation_id(kivra::GraphHandle& graph);
void dma_wait_for(kivra::GraphHandle& graph, kivra::dma_id_t id);

// Copies on a ring of its own, so any thread may call it, and returns when the copy is complete.
void dma_memcpy2d_overlapped(void* to, const void* from, uint32_t width, uint32_t height, uint32_t to_stride,
                             uint32_t from_stride, uint32_t flags = 0);

// Addresses that are only known at run time need an extended DMA engine: this logs an error and answers null.
const void* decode_dynamic_addr(kivra::GraphHandle& graph, const void* encoded, int32_t base, int32_t offset);

// A selector is a shape of rank 4. Its last size numbers a graph input or output or, when the size before it is 1, a
// persistent-state tensor. A number out of range logs an error and gives null.
bool selects_persistent_state(const kivra::Tensor& selector);
const kivra::Tensor* input_select(const kivra::GraphHandle& graph, const kivra::Tensor& selector);
kivra::Tensor* output_select(const kivra::GraphHandle& graph, const kivra::Tensor& selector);

}  // namespace runtime_graph2
