/*
 * Answers questions about a graph's weights and memory, whichever of three forms it comes in: a
 * single pickle, a barrel with pickles by core, or a program whose entries are each one of those.
 * `findPickles` reduces all three to a list of pickles for one core, and the queries then combine
 * what each pickle says. The pickles are views into the graph, so it must stay in memory while
 * they are used. A graph that yields no such list gives no answer, while a section missing from a
 * pickle reads as empty or 0.
 */
#include "formats/graph_blob/graph_blob.h"

#include <algorithm>

#include "formats/graph_blob/program_blob.h"
#include "formats/graph_blob/weight_blob.h"
#include "platform/barrel.h"
#include "platform/extent_descriptor.h"

namespace vrek::daxel::blob {
namespace {

using kivra::gpe::GpeBlobTools;

constexpr uint16_t kMemorySectionTag = 0x6D4D;
constexpr uint16_t kSharedWeightNamesTag = 0x7357;

// Sizes in the memory record are counted in this unit, so a stored 3 means 768.
constexpr uint64_t kMemoryUnit = 256;

// The words that follow the sizes in the memory record hold plain values.
constexpr uint32_t kKChannelTileWord = 13;
constexpr uint32_t kVChannelTileWord = 14;
constexpr uint32_t kSafeShareIoWord = 15;

// A barrel keeps core n under the id (n + 1) << 16, plus 1 in its first layout.
constexpr uint32_t kCoreIdShift = 16;
constexpr uint32_t kMaxCores = 255;
constexpr uint32_t kFirstBarrelLayout = 1;

// The pickle of a graph that is no program.
std::optional<Bytes> findPickle(Bytes graph, uint32_t core) {
  if (getBlobFormat(graph) == BlobFormat::Barrel) return getCoreBlobFromBarrel(graph, core);
  // A bare pickle serves core 0 alone; asking it for another core finds nothing.
  if (getBlobFormat(graph) == BlobFormat::Pickle && core == 0) return graph;
  return std::nullopt;
}

// Word 13 lies at bytes 52 to 55 of the record. A missing record, or one too short to reach the
// word, gives 0, which callers cannot tell from a stored 0.
uint32_t memoryWord(Bytes pickle, uint32_t index) {
  const Bytes record = kivra::find_header_section(pickle, kMemorySectionTag).value_or(Bytes());
  return loadAt<uint32_t>(record, index * sizeof(uint32_t)).value_or(0);
}

uint64_t memorySize(std::span<const Bytes> pickles, MemoryField field, Combine combine) {
  uint64_t combined = 0;
  for (const Bytes pickle : pickles) {
    // The unit is a 64-bit value, so the product cannot overflow. Words of 2 and 5 in two pickles
    // give 1792 as a sum and 1280 as a maximum.
    const uint64_t size = memoryWord(pickle, static_cast<uint32_t>(field)) * kMemoryUnit;
    combined = combine == Combine::Sum ? saturatingAdd(combined, size) : std::max(combined, size);
  }
  return combined;
}

// The record opens with "*" and a zero byte, or with an entry of its own. One malformed name voids all of them.
std::vector<std::string> readSharedWeightNames(Bytes record) {
  constexpr size_t kEntrySize = kivra::kExtentNameLength + 1;
  const std::string_view text(reinterpret_cast<const char*>(record.data()), record.size());
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  const std::string_view marker("*\0", 2);
  if (text.starts_with('*') && !text.starts_with(marker)) return {};

  std::vector<std::string> names;
  // Names start after the marker or, without one, after the first entry, which is not returned. An
  // incomplete entry at the end is ignored.
  for (size_t at = text.starts_with(marker) ? marker.size() : kEntrySize; at + kEntrySize <= text.size();
       at += kEntrySize) {
    const std::string_view name = text.substr(at, kivra::kExtentNameLength);
    // The first zero byte must come right after the name, which rules out both a shorter name and
    // one that is not terminated.
    if (name.front() != '<' || name.back() != '>' || text.find('\0', at) != at + name.size()) return {};
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

BlobFormat getBlobFormat(Bytes graph) {
  // A graph of fewer than four bytes is matched as the word 0.
  switch (loadAt<uint32_t>(graph, 0).value_or(0)) {
    case kivra::kPickleMagic:
      return BlobFormat::Pickle;
    case kivra::kBarrelMagic:
      return BlobFormat::Barrel;
    case kivra::gpe::kProgramBlobMagic:
      return BlobFormat::Program;
    default:
      return BlobFormat::Unknown;
  }
}

std::optional<Bytes> getCoreBlobFromBarrel(Bytes barrel, uint32_t core) {
  const std::optional<kivra::BarrelContent> content = kivra::find_barrel_content(barrel);
  if (!content || core >= kMaxCores) return std::nullopt;
  // Core 0 has the id 0x10000, or 0x10001 in the first layout; core 1 has 0x20000 or 0x20001.
  const uint32_t id = ((core + 1) << kCoreIdShift) + (content->flag == kFirstBarrelLayout);
  const Bytes pickle = kivra::barrel_get_record(barrel, id);
  return getBlobFormat(pickle) == BlobFormat::Pickle ? std::optional(pickle) : std::nullopt;
}

std::optional<std::vector<Bytes>> findPickles(Bytes graph, uint32_t core) {
  // Starts as one entry that spans the graph, so that a graph that is no program goes through the
  // same loop.
  std::vector<GpeBlobTools::Entry> entries{{0, graph.size()}};
  if (getBlobFormat(graph) == BlobFormat::Program && GpeBlobTools::parse_barrel(graph, entries) != 0) {
    return std::nullopt;
  }
  std::vector<Bytes> pickles;
  for (const auto [offset, size] : entries) {
    // An entry that does not lie in the graph becomes an empty view. One entry without a pickle
    // for this core fails the whole graph, so a result covers every entry.
    const std::optional<Bytes> pickle = findPickle(sliceAt(graph, offset, size).value_or(Bytes()), core);
    if (!pickle) return std::nullopt;
    pickles.push_back(*pickle);
  }
  return pickles;
}

std::optional<std::vector<WeightRange>> getPickleWeightOffsets(Bytes graph) {
  const auto pickles = findPickles(graph);
  if (!pickles) return std::nullopt;
  std::vector<WeightRange> ranges;
  for (const Bytes pickle : *pickles) {
    WeightRange range{};
    const int status = kivra::pickle_payload_size(pickle, range.offset, range.size);
    if (status != kivra::kPayloadOk && status != kivra::kPayloadNoConstantsSize) return std::nullopt;
    // Turns an offset within the pickle into one within the graph: 512 in a pickle that starts at
    // 4096 becomes 4608. This holds only because the pickle is a view into the graph, not a copy.
    range.offset += pickle.data() - graph.data();
    ranges.push_back(range);
  }
  return ranges;
}

ContentRecord getContentRecordFromBarrel(Bytes pickleOrBarrel, WeightRange& weights) {
  // With programs turned away, there is just one entry and so one range, the front one. `weights`
  // is written only when a graph was found, even if its size is 0.
  if (getBlobFormat(pickleOrBarrel) == BlobFormat::Program) return ContentRecord::NoGraph;
  const auto ranges = getPickleWeightOffsets(pickleOrBarrel);
  if (!ranges) return ContentRecord::NoGraph;
  weights = ranges->front();
  return weights.size > 0 ? ContentRecord::Weights : ContentRecord::NoWeights;
}

std::optional<uint64_t> getFarWeightsSize(Bytes graph) {
  const auto ranges = getPickleWeightOffsets(graph);
  if (!ranges) return std::nullopt;
  uint64_t total = 0;
  for (const auto [offset, size] : *ranges) {
    if (size == 0) continue;
    const auto extents = readWeightExtents(tailAt(graph, offset));
    if (!extents) return std::nullopt;
    // Each pickle adds at most one extent, the first that is far and not demand-paged.
    const auto far =
        std::ranges::find_if(*extents, [](WeightExtent extent) { return extent.far && !extent.demandPaged; });
    if (far != extents->end()) total += far->size;
  }
  return total;
}

// A name that several pickles share appears once. A pickle whose record is missing or malformed
// adds no names, and the others still count.
std::optional<std::set<std::string>> collectSharedWeightNamesFromPickle(Bytes graph) {
  const auto pickles = findPickles(graph);
  if (!pickles) return std::nullopt;
  std::set<std::string> names;
  for (const Bytes pickle : *pickles) {
    const Bytes record = kivra::find_header_section(pickle, kSharedWeightNamesTag).value_or(Bytes());
    for (std::string& name : readSharedWeightNames(record)) names.insert(std::move(name));
  }
  return names;
}

std::optional<uint64_t> getBarrelMemorySize(Bytes graph, MemoryField field, uint32_t core, Combine combine) {
  const auto pickles = findPickles(graph, core);
  return pickles ? std::optional(memorySize(*pickles, field, combine)) : std::nullopt;
}

// Every core below `numCores` must have its pickles, so a bare pickle answers for one core but not
// for two. With 0 cores the result is empty and the graph is not looked at.
std::optional<SpillFillSizes> getGraphSpillFillBufferSizes(Bytes graph, uint32_t numCores) {
  if (numCores > kMaxCores) return std::nullopt;
  SpillFillSizes sizes;
  for (uint32_t core = 0; core < numCores; ++core) {
    // The nodes of a program run one after the other, and take turns with one buffer.
    const std::optional<uint64_t> size = getBarrelMemorySize(graph, MemoryField::SpillFill, core, Combine::Maximum);
    if (!size) return std::nullopt;
    sizes.perCore.push_back(*size);
    // Cores are added up, unlike the nodes within a core: nodes that need 512 and 1280 add 1280
    // for their core.
    sizes.total += *size;
  }
  return sizes;
}

std::optional<GraphMemoryFigures> getGraphMemoryFigures(Bytes graph) {
  const auto pickles = findPickles(graph);
  // A program may have no entries, and `front` below needs at least one pickle.
  if (!pickles || pickles->empty()) return std::nullopt;
  // The two channel sizes come from the first pickle alone. Sharing counts as safe only if the
  // word is set in every pickle, so one that lacks it makes the answer false. Operator data takes
  // the largest figure of the pickles, while the other sizes add up.
  return GraphMemoryFigures{
      .nativeKChannelSize = memoryWord(pickles->front(), kKChannelTileWord),
      .nativeVChannelSize = memoryWord(pickles->front(), kVChannelTileWord),
      .isSafeShareIO = std::ranges::all_of(*pickles, [](Bytes pickle) { return memoryWord(pickle, kSafeShareIoWord); }),
      .graphIOTensorSize = memorySize(*pickles, MemoryField::GraphIo, Combine::Sum),
      .opDataSize = memorySize(*pickles, MemoryField::OpData, Combine::Maximum),
      .constSize = memorySize(*pickles, MemoryField::NonSharedWeights, Combine::Sum),
      .ddrTensorSize = memorySize(*pickles, MemoryField::ImpureMemory, Combine::Sum)};
}

}  // namespace vrek::daxel::blob
