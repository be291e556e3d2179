#include "formats/graph_blob/program_blob.h"

#include "formats/graph_blob/word_cursor.h"
#include "platform/api_log.h"

namespace kivra::gpe {
namespace {

using vrek::Bytes, vrek::WordCursor;

constexpr size_t kShortestBlob = 20;
constexpr uint32_t kNewestVersion = 2;
constexpr uint32_t kFirstVersionWithFlag = 2;

bool readNode(WordCursor& cursor, ProgramBlob& program) {
  NodeRecord node{.id = cursor.read(),
                  .pickle_offset = cursor.read<uint64_t>(),
                  .pickle_length = cursor.read<uint64_t>(),
                  .type = NodeType{cursor.readByteField()},
                  .inputs = cursor.readCountedWords(),
                  .outputs = cursor.readCountedWords(),
                  .next_id = cursor.read()};
  API_VERBOSE("deserializing node with id %u\n", node.id);
  API_VERBOSE("pickle_offset: %" PRIu64 "\n", node.pickle_offset);
  API_VERBOSE("pickle_length: %" PRIu64 "\n", node.pickle_length);
  if (node.type == NodeType::Basic) {
    API_VERBOSE("deserialized BasicNode with id: %u and next id: %u\n", node.id, node.next_id);
  } else if (node.type == NodeType::StaticLoop) {
    node.loop_count = cursor.read();
  } else {
    return API_FAIL(false, "Found invalid GPE CFG Node type of %u\n", static_cast<unsigned>(node.type));
  }
  API_VERBOSE("Found node %u\n", node.id);
  program.nodes.push_back(std::move(node));
  return true;
}

bool readTensor(WordCursor& cursor, ProgramBlob& program) {
  program.tensors.push_back(cursor.read<TensorRecord>());
  return true;
}

bool readBufferDescriptor(WordCursor& cursor, ProgramBlob& program) {
  cursor.skipWords(1);
  program.buffer_size = cursor.read<uint64_t>();
  cursor.skipWords(2);
  API_VERBOSE("Found a BufferDesc section with length %" PRIu64 "\n", program.buffer_size);
  return true;
}

// By section type.
constexpr std::array kRecordReaders = {readNode, readTensor, readBufferDescriptor};

bool readSection(WordCursor& cursor, ProgramBlob& program) {
  const uint8_t type = cursor.readByteField();
  const uint32_t count = cursor.read();
  API_VERBOSE("section type %hhu\n", type);
  API_VERBOSE("section count %u\n", count);
  API_VERBOSE("Found a section with a count of %u\n", count);
  if (count > 0 && type >= kRecordReaders.size()) {
    return API_FAIL(false, "GPE deserialize: unknown section type %u\n", type);
  }
  for (uint32_t i = 0; i < count && cursor.ok(); ++i) {
    if (!kRecordReaders[type](cursor, program)) return false;
  }
  return true;
}

bool readSections(Bytes blob, std::span<const uint32_t> offsets, ProgramBlob& program) {
  API_VERBOSE("Found %zu sections\n", offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) API_VERBOSE("%zu: %u\n", i, offsets[i]);

  // Counted, or a small blob could list one section over and over to fill the memory.
  uint64_t bytesRead = 0;
  for (const uint32_t offset : offsets) {
    WordCursor cursor(blob, offset);
    if (!readSection(cursor, program)) return false;
    bytesRead += cursor.position() - offset;
    if (!cursor.ok() || bytesRead > blob.size()) {
      return API_FAIL(false, "GPE deserialize: the section at %u does not fit the blob\n", offset);
    }
  }
  return true;
}

}  // namespace

std::optional<ProgramBlob> GpeDeserializer::deserialize(Bytes blob) {
  if (blob.size() < kShortestBlob) {
    return API_FAIL(std::nullopt, "GPE deserialize: blob too short (%zu bytes, need at least %zu)\n", blob.size(),
                    kShortestBlob);
  }
  WordCursor header(blob, 0);
  if (const uint32_t magic = header.read(); magic != kProgramBlobMagic) {
    return API_FAIL(std::nullopt, "GPE deserialize: bad magic 0x%08x (expected 0x%08x)\n", magic, kProgramBlobMagic);
  }
  const uint32_t version = header.read();
  if (version > kNewestVersion) {
    return API_FAIL(std::nullopt, "GPE deserialize: unsupported version %u (expected <= %u)\n", version,
                    kNewestVersion);
  }
  header.skipWords(1);

  ProgramBlob program;
  program.entry_node_id = header.read();
  if (version >= kFirstVersionWithFlag) program.flag = header.readByteField();
  const std::vector<uint32_t> offsets = header.readCountedWords();
  if (!header.ok()) return API_FAIL(std::nullopt, "GPE deserialize: the section table does not fit the blob\n");
  if (!readSections(blob, offsets, program)) return std::nullopt;
  return program;
}

int GpeBlobTools::parse_barrel(Bytes blob, std::vector<Entry>& entries) {
  const std::optional<ProgramBlob> program = GpeDeserializer::deserialize(blob);
  if (!program) return kMalformed;
  entries.clear();
  for (const NodeRecord& node : program->nodes) entries.push_back({node.pickle_offset, node.pickle_length});
  return 0;
}

int GpeBlobTools::getIntermediateBufferSize(Bytes blob, uint64_t& size) {
  const std::optional<ProgramBlob> program = GpeDeserializer::deserialize(blob);
  if (!program) return kMalformed;
  size = program->buffer_size;
  return 0;
}

}  // namespace kivra::gpe
