// Host buffers that have an address reserved for them, and are mapped there only while a graph needs them: as it is
// loaded, compiled, patched or executed. That keeps the weights of idle contexts out of the DSP's small address space.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "backend/guarded.h"
#include "formats/wire/address_records.h"
#include "formats/wire/execute_records.h"
#include "skel/service.h"

namespace vrek::daxel::skel {

// Graphs that share a buffer run at the same time, so it is mapped for the first user and unmapped after the last.
class ReservedBuffer {
 public:
  struct Place {
    uint64_t address;
    uint64_t size;
    int32_t fd;
    uint32_t mapOperation;

    bool operator==(const Place&) const = default;
  };

  explicit ReservedBuffer(const Place& where) : place(where) {}

  Status acquire();
  Status release();

  const Place place;

 private:
  Guarded<uint32_t> users_;
};

using ReservedBuffers = std::vector<std::shared_ptr<ReservedBuffer>>;

// A graph keeps those that it was loaded with, since it points into them.
struct WeightBuffers {
  ReservedBuffers nonShared;
  ReservedBuffers shared;
};

// Those of one context, which a later load of more graphs into it may rely on.
struct ContextBuffers {
  WeightBuffers ofGraph(uint64_t graphId) const;

  std::map<uint64_t, ReservedBuffers> nonShared;  // by graph id
  ReservedBuffers shared;
};

// Takes the place of another buffer at the same address. False for a record without an address.
bool addResBufMapInfo(ReservedBuffers& buffers, const VaResBufMapInfo& record);

// By context id. Every context that was made from a binary has an entry.
using ContextVaMap = Guarded<std::map<uint64_t, ContextBuffers>>;
ContextVaMap& getContextVaMap();
std::optional<ContextBuffers> findContextBuffers(uint64_t contextId);

// Input and output buffers are not kept: each execution lists its own, whose entries have been checked.
struct IoResBufEntries {
  std::span<const IoReservedEntry> entries;
  uint32_t coreId = 0;  // each core maps its own part of a buffer
};

// What one operation on a graph has mapped, until it goes out of scope.
class ResBufMapState {
 public:
  ResBufMapState(uint64_t contextId, uint64_t graphId) : contextId_(contextId), graphId_(graphId) {}
  ResBufMapState(const ResBufMapState&) = delete;
  ~ResBufMapState();

  // Maps nothing, and succeeds, without `weights`.
  Status map(const std::optional<WeightBuffers>& weights, const IoResBufEntries& io = {});

 private:
  Status mapIoReservedBuffers(const IoResBufEntries& io);

  uint64_t contextId_;
  uint64_t graphId_;
  ReservedBuffers nonShared_;
  ReservedBuffers io_;
  ReservedBuffers shared_;
};

}  // namespace vrek::daxel::skel
