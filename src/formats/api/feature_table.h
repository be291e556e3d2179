// The optional features of the hardware. A table says either what a core type offers or what a graph asks for.
#pragma once

#include <array>
#include <cstdint>

namespace vrek::daxel {

enum class Feature : uint32_t {
  Arch,
  VtcmSize,
  Fp16,
  Kebo,  // compression of activations
  KeboWeights,
  SparseWeightsCompression,
  NumCores,
  SlcAllocator,
  Bf16,
};
inline constexpr uint32_t kFeatureCount = 9;

// One value for each feature. All start at 0, except that there is one core.
struct FeatureTable {
  FeatureTable() { (*this)[Feature::NumCores] = 1; }

  uint32_t& operator[](Feature feature) { return values.at(static_cast<uint32_t>(feature)); }
  uint32_t operator[](Feature feature) const { return values.at(static_cast<uint32_t>(feature)); }

  std::array<uint32_t, kFeatureCount> values{};
  uint32_t socModel = 0;  // only in the table of a core type
};

}  // namespace vrek::daxel
