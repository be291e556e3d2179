// The command that loads a single graph, which the host has just prepared, into a context.
#include "backend/profile/flat_writers.h"
#include "formats/wire/blob_records.h"
#include "platform/shared_memory.h"
#include "skel/commands/handlers.h"
#include "skel/load/graph_init.h"

namespace vrek::daxel::skel {
namespace {

// Reads in the order of the wire: near weights, far weights, graph record, blob, intermediate
// buffer. On failure `load` may be partly filled.
bool readRequest(BinaryBuffer& cursor, GraphLoad& load) {
  AddressRecord near;
  AddressRecord far;
  MutableBytes blob;
  if (!readFields(cursor, near)) return API_FAIL(false, "Failed to read weights virtual address from binary\n");
  if (!readFields(cursor, far)) return API_FAIL(false, "Failed to read far weights virtual address from binary\n");
  if (!readGraphRecord(cursor, load.record) || !readBlobRecord(cursor, blob, load.record.contextId)) {
    return API_FAIL(false, "Failed to read out the graph from the binary.\n");
  }
  if (!readFields(cursor, asAddress(load.buffers.intermediateBufferVa))) {
    return API_FAIL(false, "Could not read GPE intermediate buffer VA\n");
  }
  load.blob = blob;
  // The near region must come first, because collectBuffers tells near from far by position alone.
  // A far address of 0 means none and leaves a list of one region. The shared count stays 0, so
  // both are taken as the graph's own.
  load.buffers.weights = {{near.va, near.size}};
  if (far.va != 0) load.buffers.weights.push_back({far.va, far.size});
  return true;
}

}  // namespace

Status handleLoadContext(Command& command) {
  GraphLoad load{.profileEvent = VREK_PROFILE_EVENT_FINALIZE_ACCELERATOR};
  if (!readRequest(command.request, load)) return VREK_COMMON_ERROR_SYSTEM;
  ProfileInitFlatDataWriter profile;
  // Attached before loading, which already writes its own elapsed time to the profile.
  if (const Status status = command.attachProfile(profile)) {
    return API_FAIL(status, "Fail to set finalize flat data\n");
  }

  // In a context that was made from a binary, this graph too may use reserved buffers.
  const GraphVariantKey key = load.key();
  // Must be settled and mapped before the load, which takes reserved weights as mapped by its
  // caller.
  if (const auto buffers = findContextBuffers(key.ctx)) load.reservedWeights = buffers->ofGraph(key.graph);
  ResBufMapState mapped(key.ctx, key.graph);
  if (const Status status = mapped.map(load.reservedWeights)) return status;

  GraphPtr loaded;
  if (const Status status = initGraphWithSettings(command.bundle, load, profile, loaded)) {
    return API_FAIL(status, "Failed to prepare graph %" PRIu64 ". %" PRIu64 " bytes of memory on DSP allocated\n",
                    key.graph, getDspHeapUsedBytes());
  }
  // Measured from the arrival of the command, so it includes the reading and mapping that the
  // load's own event leaves out.
  return reportElapsedTime(VREK_PROFILE_EVENT_FINALIZE_DSP, command.startUs, profile);
}

}  // namespace vrek::daxel::skel
