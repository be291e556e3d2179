#include "formats/graph_blob/program_blob.h"

namespace kivra::gpe {
namespace {

using vrek::Bytes;

constexpr uint32_t kNewestVersion = 2;
constexpr uint32_t kFirstVersionWithFlag = 2;

enum SectionType : uint8_t { kNodeSection, kTensorSection, kBufferSection };
enum NodeType : uint8_t { kBasicNode = 1, kStaticLoopNode = 2 };

// Once a read has passed the end, it and all later ones yield 0.
class Cursor {
 public:
  Cursor(Bytes blob, uint64_t position) : blob_(blob), position_(position) {}

  bool ok() const { return position_ <= blob_.size(); }
  void skipWords(uint64_t count) { position_ = vrek::saturatingAdd(position_, count * sizeof(uint32_t)); }

  template <typename T = uint32_t>
  T read() {
    const T value = vrek::loadAt<T>(blob_, position_).value_or(0);
    skipWords(sizeof(T) / sizeof(uint32_t));
    return value;
  }

  uint8_t readByteField() { return static_cast<uint8_t>(read()); }

 private:
  Bytes blob_;
  uint64_t position_;
};

struct Outline {
  std::vector<GpeBlobTools::Entry> graphs;
  uint64_t intermediateBufferSize = 0;
};

bool readNode(Cursor& cursor, Outline& outline) {
  cursor.skipWords(1);  // id
  outline.graphs.push_back({.offset = cursor.read<uint64_t>(), .size = cursor.read<uint64_t>()});
  const uint8_t type = cursor.readByteField();
  cursor.skipWords(cursor.read());                    // inputs
  cursor.skipWords(cursor.read());                    // outputs
  cursor.skipWords(type == kStaticLoopNode ? 2 : 1);  // next node, loop count
  return cursor.ok() && (type == kBasicNode || type == kStaticLoopNode);
}

bool readBufferDescriptor(Cursor& cursor, Outline& outline) {
  cursor.skipWords(1);
  outline.intermediateBufferSize = cursor.read<uint64_t>();
  cursor.skipWords(2);
  return cursor.ok();
}

bool readSection(Cursor cursor, Outline& outline) {
  const uint8_t type = cursor.readByteField();
  const uint32_t count = cursor.read();
  if (count == 0 || type == kTensorSection) return cursor.ok();
  if (type != kNodeSection && type != kBufferSection) return false;
  const auto readRecord = type == kNodeSection ? readNode : readBufferDescriptor;
  for (uint32_t i = 0; i < count; ++i) {
    if (!readRecord(cursor, outline)) return false;
  }
  return true;
}

std::optional<Outline> readOutline(Bytes blob) {
  Cursor header(blob, 0);
  if (header.read() != kProgramBlobMagic) return std::nullopt;
  const uint32_t version = header.read();
  if (version > kNewestVersion) return std::nullopt;
  header.skipWords(version >= kFirstVersionWithFlag ? 3 : 2);  // reserved word, entry node, flag

  Outline outline;
  for (uint32_t sections = header.read(); sections > 0 && header.ok(); --sections) {
    if (!readSection(Cursor(blob, header.read()), outline)) return std::nullopt;
  }
  return header.ok() ? std::optional(outline) : std::nullopt;
}

}  // namespace

int GpeBlobTools::parse_barrel(Bytes blob, std::vector<Entry>& entries) {
  std::optional<Outline> outline = readOutline(blob);
  if (!outline) return kMalformed;
  entries = std::move(outline->graphs);
  return 0;
}

int GpeBlobTools::getIntermediateBufferSize(Bytes blob, uint64_t& size) {
  const std::optional<Outline> outline = readOutline(blob);
  if (!outline) return kMalformed;
  size = outline->intermediateBufferSize;
  return 0;
}

}  // namespace kivra::gpe
