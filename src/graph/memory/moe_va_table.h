// The weights of a mixture-of-experts graph may be demand paged. This table says where each such pool lies in the
// caller's demand-paged buffer, so that the pool needs no memory of its own, and which expert it belongs to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace kivra {

class MoeVaTable {
 public:
  static constexpr size_t kRecordWords = 13;
  using Blob = std::array<uint32_t, kRecordWords>;

  struct Entry {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::array<uint64_t, 2> expert_data = {};
    uint32_t pool_id = 0;
    uint32_t blob_index = 0;       // from 1; 0 when the entry refers to no blob
    std::byte* address = nullptr;  // known once the memory plan is replayed
  };

  // Logs what is wrong with an invalid payload.
  static std::optional<MoeVaTable> parse(std::span<const uint32_t> payload);

  // Where several entries match, the first holds.
  Entry* find_pool_entry(uint32_t pool_id);
  const Entry* find_entry(uint16_t expert, uint16_t slot) const;

  std::span<const Blob> blobs() const { return blobs_; }

  // The size that the demand-paged buffer must have.
  uint64_t required() const { return required_; }

 private:
  bool add_entry(std::span<const uint32_t> record);

  std::vector<Entry> entries_;
  std::vector<Blob> blobs_;
  std::unordered_map<uint32_t, size_t> by_pool_;
  std::unordered_map<uint32_t, size_t> by_key_;
  uint64_t required_ = 0;
};

}  // namespace kivra
