/*
 * Decodes a serialized request into a ContextBinRequest in one forward pass over a shared cursor.
 * What an early step reads decides how later ones read: flags tell whether a block is there at
 * all, and the graph count taken with the concurrency settings sets how many graph entries are
 * made. Once those entries exist, the remaining per-graph steps fill them in by position. The
 * steps must therefore keep the order of the wire, and a field that is of no use still has to be
 * read to reach the next one.
 */
#include "skel/load/context_request.h"

#include <algorithm>

#include "formats/wire/blob_records.h"

namespace vrek::daxel::skel {
namespace {

// Answers every failure here except that of the patch block, which has a status of its own.
constexpr Status kUnreadable = VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;

// A context spans no more cores than the multi-core road serves and the platform numbers.
constexpr uint32_t kMostCores = 8;

// Each step reads the next stretch of the request. No count sizes a list: it grows as its elements arrive.
class RequestReader {
 public:
  RequestReader(BinaryBuffer& cursor, ContextBinRequest& request) : cursor_(cursor), read_(cursor), request_(request) {}

  // readConcurrency stands apart from the two chains because it returns a status rather than a
  // bool, and that status must reach the caller unchanged.
  Status readAll() {
    if (!skipSegmentBlock() || !readIdentity() || !readGraphBlobs() || !readValidation()) return kUnreadable;
    if (const Status status = readConcurrency()) return status;
    const bool complete = readReservedBuffersAndCores() && readWorkingBuffers() && readMultiCoreMetadata() &&
                          readIntermediateBuffers() && readWeights() && readRegistrySlots();
    return complete ? VREK_SUCCESS : kUnreadable;
  }

 private:
  // The block is read only to move the cursor past it. Without the flag there is no block, and
  // that is a success.
  bool skipSegmentBlock() {
    bool present = false;
    MutableBytes block;
    return (read_(present) && (!present || readAuxBlob(cursor_, block))) ||
           API_FAIL(false, "failed to read segment blob.\n");
  }

  bool readIdentity() {
    return read_(request_.useContextSignalMap, request_.vtcmRequestTimeout, request_.contextId,
                 request_.legacyMetadata);
  }

  bool readGraphBlobs() {
    // The legacy form is one blob record and carries no list of graphs, so `blobs` stays empty.
    if (request_.legacyMetadata) return readBlobRecord(cursor_, request_.metadata, request_.contextId);
    uint64_t count = 0;
    if (!readBlob(cursor_, request_.metadata) || !read_(asCount(count))) return false;
    return readEntries(count, [&](uint64_t) { return readBlob(cursor_, request_.blobs.emplace_back()); });
  }

  bool readValidation() { return read_(request_.strictValidation, request_.target); }

  Status readConcurrency() {
    bool hasPatch = false;
    if (!read_(request_.concurrency.versionsMatch, request_.concurrency.extraSizeKb, hasPatch, asCount(graphCount_))) {
      return kUnreadable;
    }
    // The patch slots come before the list of concurrent graphs, so without the flag nothing may
    // be read here.
    if (hasPatch && !readBlob(cursor_, request_.patchSlots)) {
      return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC,
                      "Failed to read memory in context binary for Concurrent Deserialization Patch.\n");
    }
    if (!read_(request_.concurrentGraphs)) return kUnreadable;
    // Whole slots are counted by division, which cannot overflow however large the graph count is.
    // With 3 graphs, 477 bytes hold 3 slots of 159 and pass, while 476 hold only 2 and are
    // refused. A longer list than needed is accepted.
    const bool lacksSlots = hasPatch && request_.patchSlots.size() / ConcurrencySettings::kPatchSize < graphCount_;
    if (lacksSlots || request_.concurrentGraphs.size() < graphCount_) {
      cursor_.refuse();  // a count of graphs that the request's lists do not hold
      return API_FAIL(kUnreadable, "Concurrent deserialization settings do not cover %" PRIu64 " graphs\n",
                      graphCount_);
    }
    return VREK_SUCCESS;
  }

  // A second list, as long as the first, follows it. It is for a variant of the weights that nothing maps.
  bool readReservedBuffersAndCores() {
    MultiCoreSettings& cores = request_.multiCore;
    bool hasOwnWeights = false;
    uint64_t listLength = 0;
    bool listsLeftOut = false;
    if (!read_(request_.reservedSharedWeights, hasOwnWeights, request_.deferredCompiles, cores.useNearMem, cores.coreId,
               bounded(cores.numCores, kMostCores), cores.variant, asCount(listLength), listsLeftOut)) {
      return false;
    }
    // A core count of 0 is treated as 1, so core 0 is then the only valid one. With 4 cores, ids 0
    // to 3 pass and 4 is refused.
    if (cores.coreId >= std::max(cores.numCores, 1u)) {
      return API_FAIL(false, "Core %u is not one of the %u cores of the context\n", cores.coreId, cores.numCores);
    }
    // The lists are in the request only if there are own weights and they are not left out.
    // Otherwise `listLength` counts nothing that follows, and reading on would eat into the next
    // fields.
    if (!hasOwnWeights || listsLeftOut) return true;
    decltype(request_.reservedOwnWeights) secondVariant;
    return readNswResBufMapInfoList(listLength, request_.reservedOwnWeights) &&
           readNswResBufMapInfoList(listLength, secondVariant);
  }

  // A graph id may occur more than once, and the multimap keeps every record of it.
  bool readNswResBufMapInfoList(uint64_t length, std::multimap<uint64_t, NswVaResBufMapInfo>& records) {
    return readEntries(length, [&](uint64_t) {
      uint64_t graphId = 0;
      NswVaResBufMapInfo record;
      if (!read_(graphId, record)) return false;
      records.emplace(graphId, std::move(record));
      return true;
    });
  }

  // Creates the graph entries. The steps after this one take the number of graphs from
  // `graphs.size()`, so it must run before them.
  bool readWorkingBuffers() {
    const bool entriesRead = readEntries(graphCount_, [&](uint64_t) {
      GraphEntry& graph = request_.graphs.emplace_back();
      return read_(asLength(graph.mcSpillFill.size), asAddress(graph.mcSpillFill.va), asLength(graph.spillFill.size),
                   asAddress(graph.spillFill.va));
    });
    if (!entriesRead) return false;
    bool hasReplaceable = false;
    if (!read_(asLength(request_.vtcmBackup.size), asAddress(request_.vtcmBackup.va), request_.vtcmContextGroup,
               hasReplaceable))
      return false;
    // Without the flag the indices are not in the request, and each graph keeps kNotReplaceable.
    return !hasReplaceable || forEachGraph([&](GraphEntry& graph) { return read_(graph.replaceableIndex); });
  }

  // With 0 or 1 cores the request has no such blocks, so the core count must have been read by
  // now.
  bool readMultiCoreMetadata() {
    return request_.multiCore.numCores <= 1 || forEachGraph([&](GraphEntry& graph) {
             MutableBytes block;
             if (!readBlob(cursor_, block)) return API_FAIL(false, "Failed to read MC metadata blob.\n");
             graph.mcMetadata = block;
             return true;
           });
  }

  bool readIntermediateBuffers() {
    bool present = false;
    uint64_t unused = 0;
    // The second word of each entry is read and dropped. collectBuffers asks the program itself
    // for the size of this buffer.
    const auto readEntry = [&](GraphEntry& graph) { return read_(asAddress(graph.intermediateBufferVa), unused); };
    return (read_(present) && (!present || forEachGraph(readEntry))) ||
           API_FAIL(false, "Could not write intermediate buffer info\n");
  }

  // Of two lists for one graph, the first counts.
  bool readWeights() {
    if (!read_(asCount(request_.weightListCount))) {
      return API_FAIL(false, "Could not read number of graph of virtual addresses from serialized binary\n");
    }
    if (!read_(asCount(request_.sharedWeightsCount))) {
      return API_FAIL(false, "Could not read number of shared weights from serialized binary\n");
    }
    // Lists for graph ids 5, 5 and 7 give a `weightListCount` of 3 but only two entries in
    // `weights`, so the two numbers must not be taken for each other.
    return readEntries(request_.weightListCount, [&](uint64_t i) {
      PairListRecord list;
      if (!read_(list)) {
        return API_FAIL(false, "Failed to read weights VA for graphId:%" PRIu64 ", i:%" PRIu64 "\n", list.graphId, i);
      }
      request_.weights.emplace(list.graphId, std::move(list.regions));
      return skipMultiCoreRegion();
    });
  }

  // Each weight list is followed by this optional region, and the next list starts only after it.
  // Nothing of it is kept.
  bool skipMultiCoreRegion() {
    bool present = false;
    Region region;
    if (!read_(present)) return API_FAIL(false, "Failed to read hasMcMetadata field\n");
    if (!present) return true;
    if (!read_(asAddress(region.va))) return API_FAIL(false, "Failed to read MC metadata VA\n");
    return read_(asLength(region.size)) || API_FAIL(false, "Failed to read MC metadata size\n");
  }

  bool readRegistrySlots() {
    return read_.section(kRegistrySlotTag, true, [&] {
      uint32_t count = 0;
      if (!cursor_.readSize(count)) {
        return API_FAIL(false, "Failed to read graphRegistryId count from context binary\n");
      }
      return readEntries(count, [&](uint64_t i) {
        // There may be more or fewer slots than graphs. With 2 graphs and 3 slots, the third is
        // read and dropped; with 1 slot, the second graph keeps 0, for which addBackendGraph lets
        // the registry choose the handle.
        const bool isExcess = i >= request_.graphs.size();
        uint64_t slot = 0;
        if (!read_(slot)) {
          return API_FAIL(false, "Failed to %s graphRegistryId[%" PRIu64 "] from context binary\n",
                          isExcess ? "skip excess" : "read", i);
        }
        if (!isExcess) request_.graphs[i].registrySlot = slot;
        return true;
      });
    });
  }

  // Before readWorkingBuffers has run there are no entries, and this would succeed without reading
  // anything.
  bool forEachGraph(auto&& readEntry) {
    return readEntries(request_.graphs.size(), [&](uint64_t index) { return readEntry(request_.graphs[index]); });
  }

  // Reads `count` entries, calling `readEntry` with the index of each. A count whose entries run past the request, or
  // that names more of them than its bytes could hold, is refused as such when an entry fails. Nothing is sized by the
  // count: what is read grows as its entries arrive.
  bool readEntries(uint64_t count, auto&& readEntry) {
    // Asked before the loop, because reading the entries uses up the bytes that the answer depends
    // on.
    const bool fits = cursor_.holdsFields(count);
    for (uint64_t i = 0; i < count; ++i) {
      // An entry that fails for a reason of its own, within a plausible count, ends the list with
      // a plain false.
      if (!readEntry(i)) return cursor_.overran() || !fits ? cursor_.refuse() : false;
    }
    return true;
  }

  BinaryBuffer& cursor_;
  // Works on the same cursor as the direct blob reads, so the two can alternate.
  FieldReader read_;
  ContextBinRequest& request_;
  // Set by readConcurrency, which also makes sure that `concurrentGraphs` has a character for each
  // graph.
  uint64_t graphCount_ = 0;
};

}  // namespace

// After a failure `request` holds whatever was read up to that point and must not be used.
Status readContextBinRequest(BinaryBuffer& cursor, ContextBinRequest& request) {
  return RequestReader(cursor, request).readAll();
}

}  // namespace vrek::daxel::skel
