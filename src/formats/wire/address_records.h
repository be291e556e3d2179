// The records with which the host says where weights lie and which buffers it has reserved addresses for.
#pragma once

#include "formats/wire/fields.h"

namespace vrek {

// One weights region of a graph that is loaded alone.
struct AddressRecord {
  uint64_t reserved = 0;
  uint64_t va = 0;
  uint64_t size = 0;

  static bool fields(auto& wire, auto& self) { return wire(self.reserved, asAddress(self.va), asLength(self.size)); }
};
inline constexpr auto& readAddressRecord = readRecord<AddressRecord>;
inline constexpr auto& writeAddressRecord = writeRecord<AddressRecord>;

struct WeightsVaEntry {
  uint64_t va = 0;
  uint64_t size = 0;

  static bool fields(auto& wire, auto& self) { return wire(asAddress(self.va), asLength(self.size)); }
};

// The weights regions of one graph of a context.
struct PairListRecord {
  uint64_t graphId = 0;
  std::vector<WeightsVaEntry> regions;

  // Unlike a vector's, this count is taken with all of its 64 bits.
  static bool fields(auto& wire, auto& self) {
    uint64_t count = self.regions.size();
    return wire(self.graphId, count) && wire.list(self.regions, count);
  }
};
inline constexpr auto& readPairListRecord = readRecord<PairListRecord>;
inline constexpr auto& writePairListRecord = writeRecord<PairListRecord>;

namespace daxel {

// A host buffer, and the reserved address at which the DSP maps it while a graph uses it. The DSP carries the three
// host words without interpreting them.
struct VaResBufMapInfo {
  static constexpr uint32_t kInvalidMapOperation = 255;

  uint64_t firstHostWord = 0;
  uint32_t secondHostWord = 1;
  std::vector<WindowValue> addresses;  // the buffer is mapped at the first
  uint64_t size = 0;
  int32_t fd = -1;
  uint64_t thirdHostWord = 0;
  uint32_t mapOperation = kInvalidMapOperation;

  static bool fields(auto& wire, auto& self) {
    return wire(self.firstHostWord, self.secondHostWord, self.addresses, asLength(self.size), self.fd,
                self.thirdHostWord, self.mapOperation);
  }
};

// Weights that all graphs of a context share.
struct SwVaResBufMapInfo : VaResBufMapInfo {
  bool present = false;

  static bool fields(auto& wire, auto& self) { return VaResBufMapInfo::fields(wire, self) && wire(self.present); }
};

// Weights of one graph.
struct NswVaResBufMapInfo : VaResBufMapInfo {
  bool present = false;
  bool registered = false;  // whether the DSP is to keep the record

  static bool fields(auto& wire, auto& self) {
    return VaResBufMapInfo::fields(wire, self) && wire(self.present, self.registered);
  }
};

}  // namespace daxel

inline constexpr auto& readVaResBufMapInfo = readRecord<daxel::VaResBufMapInfo>;
inline constexpr auto& writeVaResBufMapInfo = writeRecord<daxel::VaResBufMapInfo>;
inline constexpr auto& readVaResBufMapInfoFlag = readRecord<daxel::SwVaResBufMapInfo>;
inline constexpr auto& writeVaResBufMapInfoFlag = writeRecord<daxel::SwVaResBufMapInfo>;
inline constexpr auto& readNswVaResBufMapInfo = readRecord<daxel::NswVaResBufMapInfo>;
inline constexpr auto& writeNswVaResBufMapInfo = writeRecord<daxel::NswVaResBufMapInfo>;

}  // namespace vrek
