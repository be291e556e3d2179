/*
 * Writes the requests that load, abort and free graphs and contexts, and sends them with a profile
 * record where one is needed. A request is a run of 8-byte cells and padded blocks whose meaning
 * depends mostly on position, so the order of the calls is the format. The helpers each append one
 * section, and the serializers put the sections in order. Lists that describe graphs follow the
 * order of the graphs in the request.
 */
#include "testing/host/requests.h"

#include <algorithm>

#include "sim/soc.h"

namespace vrek::testing::host {
namespace {

constexpr uint64_t kRegistrySlotTag = 0xBE990035;
constexpr uint64_t kDefaultThreads = 1001;
constexpr size_t kPatchSlotSize = 159;
constexpr size_t kProfileHeaderSize = 32;

using Graphs = std::vector<ContextRequest::Graph>;

// Loading and aborting share this record, so both name a graph in the same way. A slot of 0 adds
// nothing, which makes the record two cells shorter.
void addGraphRecord(Request& request, const GraphRequest& graph) {
  request.cells(graph.contextId, Request::kGraphMagic, graph.graphId).string("graph" + std::to_string(graph.graphId));
  request.cells(graph.priority, kDefaultThreads, kDefaultThreads, graph.vtcmTotalSize, /*VTCM offset*/ 0);
  request.cells(graph.compressActivations, /*flags*/ 0, 0, /*DMA bypass*/ 1, graph.slcMode, graph.keepsVtcm);
  request.cells(/*clamp float16*/ 0, /*described inputs*/ 0, /*outputs*/ 0);
  if (graph.registrySlot != 0) request.cells(kRegistrySlotTag, graph.registrySlot);
}

void addValidationTarget(Request& request, const ContextRequest& context) {
  const sim::Soc soc = sim::soc();
  // Six words take 24 bytes, the gap reaches to 42, and the two flags end at 44. Padding then
  // makes it 48. The VTCM size is given in KiB.
  ByteString target;
  target.u32({soc.vtcm_bytes / 1024, context.dspArch, soc.hardware_threads, context.coreCount, soc.vector_units,
              /*matrix threads*/ 1});
  request.cells(context.strictValidation).padded(target.padTo(42).u8({/*DMA bypass*/ 1, 0}));
}

// One patch is enough for a slot to be written for every graph, empty ones included, so that a
// slot's position tells its graph. The slots are not padded singly: two take 318 bytes, and the
// block is padded to 320. The selection has one character per graph, such as 010 when only the
// second of three is concurrent.
void addConcurrency(Request& request, const ContextRequest& context) {
  ByteString slots;
  std::string selection;
  bool hasPatch = false;
  for (const auto& graph : context.graphs) {
    slots.append(ByteString().text(graph.patch).padTo(kPatchSlotSize));
    selection += graph.concurrent ? '1' : '0';
    hasPatch |= !graph.patch.empty();
  }
  request.cells(context.versionsMatch, /*extra size*/ 0, hasPatch, context.graphs.size());
  if (hasPatch) request.block(slots);
  request.string(selection);
}

void addReservedBuffer(Request& request, const MappedBuffer* buffer) {
  request.cells(0, 1);
  if (buffer) {
    request.list({buffer->address()}).cells(buffer->size(), buffer->fd(), 0, SharedMemoryOp::MapReserved, true);
  } else {
    // The empty list is one cell shorter than a list with an address, but the five cells after it
    // are still written. The descriptor of -1 becomes a cell with all bits set.
    request.list({}).cells(0, -1, 0, 0, false);
  }
}

void addReservedBuffersAndCores(Request& request, const ContextRequest& context) {
  // A null pointer counts as false, so this counts the graphs that the loop below does not skip.
  // The two must agree.
  const auto ownCount = std::ranges::count_if(context.graphs, &ContextRequest::Graph::reservedWeights);
  addReservedBuffer(request, context.reservedSharedWeights);
  request.cells(ownCount != 0, context.deferredCompiles, /*near memory*/ 0);
  request.cells(context.coreId, context.coreCount, context.variant, ownCount, /*lists left out*/ 0);
  // The entries are written twice, first with the flag set and then without it. Two graphs with
  // reserved weights therefore give four entries, each led by its graph's id, since graphs without
  // such weights leave no gap.
  for (const bool isFirstVariant : {true, false}) {
    for (const auto& graph : context.graphs) {
      if (!graph.reservedWeights) continue;
      addReservedBuffer(request.cells(graph.id), graph.reservedWeights);
      request.cells(/*to be registered*/ isFirstVariant);
    }
  }
}

// The values are grouped by kind and not by graph: first all spill/fill areas, then all
// replaceable indices, then all intermediate buffers. With more than one core, an empty block per
// graph stands before the last group.
void addWorkingBuffers(Request& request, const Graphs& graphs, bool multiCore) {
  for (const auto& graph : graphs) request.cells(/*multi-core*/ 0, 0, graph.spillFill.size, graph.spillFill.address);
  request.cells(/*VTCM backup*/ 0, 0, /*VTCM group*/ -1, /*replaceable indices follow*/ true);
  for (const auto& graph : graphs) request.cells(graph.replaceableIndex);
  for (size_t i = 0; multiCore && i < graphs.size(); ++i) request.block({});
  request.cells(/*intermediate buffers follow*/ true);
  for (const auto& graph : graphs) request.cells(graph.intermediateBuffer, 0);
}

void addWeights(Request& request, const ContextRequest& context) {
  // The first count must match the graphs that the loop lets through. An unselected graph is
  // missing here, but its blob and its other entries are still in the request.
  request.cells(std::ranges::count_if(context.graphs, &ContextRequest::Graph::selected), context.sharedWeightsCount);
  for (const auto& graph : context.graphs) {
    if (!graph.selected) continue;
    request.cells(graph.id, graph.weights.size());
    for (const Area& region : graph.weights) request.cells(region.address, region.size);
    request.cells(/*multi-core region follows*/ false);
  }
}

uint32_t runLoad(const Request& request) {
  // The record is the in/out area of the request, so it has to live until the run returns.
  std::vector<uint8_t> profile = loadProfile();
  return run(request, profile);
}

}  // namespace

// The size field holds the 32 bytes of the header alone, and the graph count stands at 24. Room
// for 3 graphs makes the record 32 + 3 * 8 = 56 bytes long.
std::vector<uint8_t> loadProfile(uint32_t level, uint32_t graphCount) {
  constexpr uint32_t kKind = 18;
  ByteString record = ByteString().u32({kProfileHeaderSize, kKind, level, 0}).u64({0}).u32({graphCount});
  return record.padTo(kProfileHeaderSize + graphCount * sizeof(uint64_t));
}

// Here the size field covers the room for the graphs too, and the graph count stands at 16, so the
// two records cannot share one writer.
std::vector<uint8_t> freeProfile(uint32_t level, uint32_t graphCount) {
  constexpr uint32_t kKind = 20;
  const uint32_t size = kProfileHeaderSize + graphCount * sizeof(uint64_t);
  return ByteString().u32({size, kKind, level, 0, graphCount}).padTo(size);
}

Request GraphRequest::serialize() const {
  Request request(FLAT_DATA_TYPE_LOAD_CONTEXT);
  request.cells(0, weights.address, weights.size, 0, farWeights.address, farWeights.size);
  addGraphRecord(request, *this);
  return request.block(blob).cells(contextId, intermediateBuffer);
}

uint32_t GraphRequest::load() const { return runLoad(serialize()); }

Request GraphRequest::abortRequest() const {
  Request request(FLAT_DATA_TYPE_GRAPH_ABORT);
  addGraphRecord(request, *this);
  return request;
}

// Every graph's blob is written, selected or not, and the later sections count on the same order.
Request ContextRequest::serialize() const {
  Request request(FLAT_DATA_TYPE_CONTEXT_BIN);
  request.cells(/*segment block follows*/ false, abortable, /*VTCM timeout*/ 0, contextId, /*legacy metadata*/ false);
  request.block(metadata).cells(graphs.size());
  for (const Graph& graph : graphs) request.block(graph.blob);
  addValidationTarget(request, *this);
  addConcurrency(request, *this);
  addReservedBuffersAndCores(request, *this);
  addWorkingBuffers(request, graphs, coreCount > 1);
  addWeights(request, *this);
  // Unlike in the request for a single graph, the tag and the slots are always written, with 0 for
  // a graph that has none.
  request.cells(kRegistrySlotTag, graphs.size());
  for (const Graph& graph : graphs) request.cells(graph.registrySlot);
  return request;
}

uint32_t ContextRequest::load() const { return runLoad(serialize()); }

Request freeRequest(uint64_t contextId, const std::vector<uint64_t>& graphIds) {
  return Request(FLAT_DATA_TYPE_CONTEXT_FREE).cells(contextId, Request::kGraphListMagic).list(graphIds).cells(true);
}

uint32_t freeContext(uint64_t contextId, const std::vector<uint64_t>& graphIds) {
  std::vector<uint8_t> profile = freeProfile();
  return run(freeRequest(contextId, graphIds), profile);
}

}  // namespace vrek::testing::host
