// The commands' requests, as a host writes them.
//
// The layouts are spelled out here and not taken from the library, so that each is a check on the other.
#pragma once

#include <string>
#include <vector>

#include "testing/byte_fixture.h"
#include "testing/host/stub.h"

namespace vrek::testing::host {

//   run(Request(FLAT_DATA_TYPE_RUN_DEFERRED_COMPILES).cells(contextId, graphId));
struct Request : ByteString {
  static constexpr uint64_t kGraphMagic = 0xBE600012;
  static constexpr uint64_t kGraphListMagic = 0xBE600013;

  explicit Request(uint32_t command) { u32({0, command}); }

  // Every field takes a multiple of 8 bytes.
  Request& cells(auto... values) {
    u64({static_cast<uint64_t>(values)...});
    return *this;
  }
  Request& list(const std::vector<uint64_t>& values) { return cells(values.size()).padded(values); }
  Request& string(std::string_view characters) { return cells(characters.size()).padded(characters); }
  Request& block(std::span<const uint8_t> bytes) { return cells(0xBE990032, bytes.size()).padded(bytes); }

  Request& padded(const auto& values) {
    append(values);
    padTo((size() + 7) / 8 * 8);
    return *this;
  }
};

// The in/out area of a load or a free. At level 0 nothing is measured.
std::vector<uint8_t> loadProfile(uint32_t level = 0, uint32_t graphCount = 0);
std::vector<uint8_t> freeProfile(uint32_t level = 0, uint32_t graphCount = 0);

// One graph, for FLAT_DATA_TYPE_LOAD_CONTEXT.
struct GraphRequest {
  Request serialize() const;
  uint32_t load() const;
  Request abortRequest() const;
  uint32_t abort() const { return run(abortRequest()); }

  uint64_t contextId = 1;
  uint64_t graphId = 1;
  std::span<const uint8_t> blob = {};
  Area weights = {};
  Area farWeights = {};
  uint64_t intermediateBuffer = 0;
  uint64_t registrySlot = 0;
  uint32_t priority = 100;
  uint32_t vtcmTotalSize = 0;
  uint32_t slcMode = 0;
  bool compressActivations = false;
  bool keepsVtcm = false;
};

// A whole context, for FLAT_DATA_TYPE_CONTEXT_BIN.
struct ContextRequest {
  struct Graph {
    uint64_t id;
    std::span<const uint8_t> blob;
    std::vector<Area> weights = {};  // the shared ones first
    const MappedBuffer* reservedWeights = nullptr;
    bool selected = true;
    Area spillFill = {};
    uint64_t intermediateBuffer = 0;
    uint64_t registrySlot = 0;
    uint32_t replaceableIndex = UINT32_MAX;
    bool concurrent = false;
    std::string patch = {};
  };

  Request serialize() const;
  uint32_t load() const;

  uint64_t contextId = 1;
  std::span<const uint8_t> metadata = {};
  std::vector<Graph> graphs = {};  // in the order of the metadata
  uint64_t sharedWeightsCount = 0;
  const MappedBuffer* reservedSharedWeights = nullptr;
  bool abortable = false;
  bool deferredCompiles = false;
  bool strictValidation = false;
  bool versionsMatch = true;
  uint32_t dspArch = 75;
  uint32_t coreCount = 1;
  uint32_t coreId = 0;
  uint64_t variant = 0;
};

Request freeRequest(uint64_t contextId, const std::vector<uint64_t>& graphIds);
uint32_t freeContext(uint64_t contextId, const std::vector<uint64_t>& graphIds);

}  // namespace vrek::testing::host
