// Whatever a serialized graph holds besides its header, memory plan, tensors and ops travels in blocks of aux records.
// A record is a header word (the tag above its complement), a length in words, and that much payload.
#pragma once

#include <cstdint>
#include <optional>

namespace kivra {

inline constexpr uint32_t kAuxBlockEnd = 0xFA0000FA;
inline constexpr uint32_t kSecondAuxBlockStart = 0xFA0000FE;
inline constexpr uint32_t kTrailingAuxBlockEnd = 0xBEEFF00D;

// A tag is two printable characters. With this bit set, a reader that does not know the tag may skip the record.
inline constexpr uint16_t kAuxSkippable = 0x8000;

constexpr uint16_t aux_tag(const char (&name)[3]) { return static_cast<uint16_t>(name[0] | name[1] << 8); }

enum class AuxTag : uint16_t {
  OpClasses = aux_tag("Co"),
  TensorClasses = aux_tag("Ct"),
  TableSizes = aux_tag("Nt") | kAuxSkippable,
  Segments = aux_tag("Ds") | kAuxSkippable,
  MatrixListSize = aux_tag("HR"),
  FennorListSize = aux_tag("LR"),
  SliceSizes = aux_tag("Ss"),

  UsesConstExtents = aux_tag("KA"),
  ConstExtentDescriptor = aux_tag("KS"),
  ExpertVaTable = aux_tag("DP"),
  SwitchablePools = aux_tag("SP"),
  ApertureSizes = aux_tag("AS") | kAuxSkippable,
  WeightCompressionMode = aux_tag("WC"),
  WeightCompressionFormat = aux_tag("CF"),
  WeightCompressionSwizzle = aux_tag("CS"),
  SwizzleDisabled = aux_tag("RM") | kAuxSkippable,
  CachedWeights = aux_tag("Cw") | kAuxSkippable,

  KernelVersion = aux_tag("GV"),
  Checksum = aux_tag("Gc") | kAuxSkippable,
  Modes = aux_tag("Mo") | kAuxSkippable,
  PersistentState = aux_tag("PS"),
  UsedInputs = aux_tag("UI") | kAuxSkippable,
  UsedOutputs = aux_tag("UO") | kAuxSkippable,
  SharedDoorbells = aux_tag("SD"),

  // Known, and without meaning for this runtime.
  PF = aux_tag("PF"),
  KM = aux_tag("KM"),
  ST = aux_tag("ST"),
  F6 = aux_tag("F6"),
};

// A word this small is neither a header nor the end of a block.
constexpr bool may_be_aux_header(uint32_t word) { return word > 0xFFFF; }

// Nothing for a malformed header.
constexpr std::optional<AuxTag> tag_of_aux_header(uint32_t header) {
  const auto is_printable = [](uint32_t character) { return character >= '!' && character <= '~'; };
  const uint32_t tag = header >> 16;
  const bool valid = (header & 0xFFFF) == (tag ^ 0xFFFF) && is_printable(tag & 0xFF) && is_printable(tag >> 8 & 0x7F);
  return valid ? std::optional(static_cast<AuxTag>(tag)) : std::nullopt;
}

// False for a tag that this runtime does not know and may not skip.
constexpr bool is_acceptable(AuxTag tag) {
  using enum AuxTag;
  for (const AuxTag known :
       {OpClasses, TensorClasses, MatrixListSize, FennorListSize, SliceSizes, UsesConstExtents, ConstExtentDescriptor,
        ExpertVaTable, SwitchablePools, WeightCompressionMode, WeightCompressionFormat, WeightCompressionSwizzle,
        KernelVersion, PersistentState, SharedDoorbells, PF, KM, ST, F6}) {
    if (tag == known) return true;
  }
  return (static_cast<uint16_t>(tag) & kAuxSkippable) != 0;
}

}  // namespace kivra
