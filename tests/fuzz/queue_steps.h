// How an input of the queue roads' target spells its steps, for the target and for the seeds that are written for it.
//
// A step is one byte: the road in its low two bits (3 stands for the priority queues too) and the action in the next
// two. A message of any shape follows its step byte with its length (two bytes, little-endian, up to kLongestMessage),
// its type, its flags, its buffer count (up to kMostBuffers) and its bytes, the first four of which the type replaces.
// Bytes that the input lacks are 0.
#pragma once

#include <cstdint>
#include <vector>

namespace vrek::fuzz::queues {

enum class Road : uint8_t { Priority, Fast, MultiCore };
enum class Action : uint8_t { Request, Message, Close, Replace };

inline constexpr uint16_t kLongestMessage = 320;
inline constexpr uint8_t kMostBuffers = 3;

// The record of each road, in bytes, and so the longest message that it takes.
inline constexpr uint16_t kRecordBytes[] = {64, 40, 256};

inline Road roadOf(uint8_t step) { return static_cast<Road>((step & 3) % 3); }
inline Action actionOf(uint8_t step) { return static_cast<Action>(step >> 2 & 3); }

inline uint8_t step(Road road, Action action) {
  return static_cast<uint8_t>(static_cast<uint8_t>(road) | static_cast<uint8_t>(action) << 2);
}

// The bytes after the type are left for the input to fill, as 0.
inline std::vector<uint8_t> message(Road road, uint16_t length, uint8_t type, uint8_t buffers = 0, uint8_t flags = 0) {
  std::vector<uint8_t> bytes{step(road, Action::Message),
                             static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8),
                             type,
                             flags,
                             buffers};
  bytes.resize(bytes.size() + length);
  return bytes;
}

}  // namespace vrek::fuzz::queues
