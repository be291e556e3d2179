// The stored form of a graph program: nodes that each name a serialized graph, and the tensors that flow between them.
// Reading it establishes only that the records are whole; whoever builds the program checks what they refer to.
#pragma once

#include <array>
#include <vector>

#include "formats/bytes.h"

namespace kivra::gpe {

inline constexpr uint32_t kProgramBlobMagic = 0x47504500;
inline constexpr uint32_t kNoNextNode = 0xFFFFFFFF;

enum class NodeType : uint8_t { Basic = 1, StaticLoop = 2 };

struct NodeRecord {
  uint32_t id = 0;
  uint64_t pickle_offset = 0;  // from the start of the blob
  uint64_t pickle_length = 0;  // with its weights, also where those have been moved out
  NodeType type = NodeType::Basic;
  std::vector<uint32_t> inputs = {};  // positions in the tensor table
  std::vector<uint32_t> outputs = {};
  uint32_t next_id = kNoNextNode;
  uint32_t loop_count = 0;
};

// Any other value stands for an intermediate tensor too.
enum class TensorKind : uint8_t { Intermediate = 0, ProgramInput = 1, ProgramOutput = 2 };

struct TensorRecord {
  TensorKind kind;
  uint32_t user_index;  // among the caller's inputs, or outputs
  uint32_t rank;
  std::array<uint32_t, 8> dims;
  uint32_t dtype;
  uint32_t length;
  uint32_t buffer_offset;  // of an intermediate tensor
  uint32_t reserved;
};
static_assert(sizeof(TensorRecord) == 60);

struct ProgramBlob {
  uint32_t entry_node_id = 0;
  std::optional<uint8_t> flag;  // from version 2 on
  std::vector<NodeRecord> nodes;
  std::vector<TensorRecord> tensors;
  uint64_t buffer_size = 0;  // of the buffer that holds the intermediate tensors
};

class GpeDeserializer {
 public:
  // Logs why it refuses a blob.
  static std::optional<ProgramBlob> deserialize(vrek::Bytes blob);
};

// What a loader needs to know of a program before it builds it.
class GpeBlobTools {
 public:
  static constexpr int kMalformed = 255;

  // A node's serialized graph as the program lists it, which may reach past the blob's end.
  struct Entry {
    uint64_t offset;  // from the start of the blob
    uint64_t size;
  };

  // Both answer 0 or kMalformed.
  static int parse_barrel(vrek::Bytes blob, std::vector<Entry>& entries);
  static int getIntermediateBufferSize(vrek::Bytes blob, uint64_t& size);  // 0 for a program without one
};

}  // namespace kivra::gpe
