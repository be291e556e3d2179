#include "skel/execute/execute_areas.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "backend/profile/flat_records.h"
#include "platform/dsp_address.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kAreaTooShort = VREK_COMMON_ERROR_MEM_ALLOC;
constexpr uint64_t kWord = sizeof(uint64_t);
constexpr uint64_t kIoEntryHeaderSize = 40;
constexpr uint64_t kInlineDataAlignment = 128;

struct TensorRecordHead {
  uint32_t kind;
  uint32_t dataElsewhere;  // 0 when the data follows the record
  uint64_t reserved[2];
  uint32_t dims[VELKOR_NN_MAX_RANK];
};

constexpr uint64_t kDimsOffset = offsetof(TensorRecordHead, dims);
constexpr uint64_t kRankOffset = sizeof(TensorRecordHead);

struct ShortTensorRecord {
  TensorRecordHead head;
  uint32_t rank;
  uint32_t address;
  uint32_t bytesPerBatch;
  uint32_t validLength;
  uint32_t dtype;
  uint32_t reserved;
};
static_assert(sizeof(ShortTensorRecord) == 80);

struct LongTensorRecord {
  TensorRecordHead head;
  uint32_t rank;
  uint32_t reserved0;
  uint32_t address;
  uint32_t reserved1;
  uint32_t bytesPerBatch;
  uint32_t validLength;
  uint32_t dtype;
  uint32_t reserved2;
};
static_assert(sizeof(LongTensorRecord) == 88);

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// The tensors of one direction: the address of a table of data addresses for each core but the first, a count, and
// the records.
struct TensorSection {
  Bytes area;
  uint64_t start;
  uint64_t coreCount;
  Access access;
  HeldBuffers& buffers;
};

// Empty for a core that takes its addresses from the records.
std::optional<Bytes> findAddressTable(const TensorSection& section, uint32_t coreId, uint64_t tensorCount) {
  if (section.coreCount < 2 || coreId == 0) return Bytes();
  const auto address = loadAt<uint32_t>(section.area, section.start + (coreId - 1) * kWord);
  if (coreId >= section.coreCount || !address) return std::nullopt;
  return section.buffers.resolve(*address, tensorCount * kWord, Access::Read);
}

template <typename Record>
bool bindSection(const TensorSection& section, uint32_t coreId, uint64_t batchCount, GraphBoundary& boundary) {
  const uint64_t tableSlots = std::max<uint64_t>(section.coreCount, 1) - 1;
  uint64_t position = saturatingAdd(section.start, saturatingProduct(tableSlots, kWord));
  const auto count = loadAt<uint64_t>(section.area, position);
  if (!count || *count > section.area.size() / sizeof(Record)) return false;
  position += kWord;
  const auto table = findAddressTable(section, coreId, *count);
  if (!table) return false;

  boundary.tensorDefs.resize(*count);
  boundary.recordOffsets.resize(*count);
  for (size_t i = 0; i < *count; ++i) {
    const auto record = loadAt<Record>(section.area, position);
    if (!record) return false;
    boundary.recordOffsets[i] = position;
    position += sizeof(Record);
    const uint64_t size = saturatingProduct(record->bytesPerBatch, batchCount);
    if (!record->head.dataElsewhere) {
      position = saturatingAdd(kivra::round_up(position, kInlineDataAlignment), saturatingRoundUp(size, kWord));
      if (position > section.area.size()) return false;
    }

    const uint32_t address = loadAt<uint32_t>(*table, i * kWord).value_or(record->address);
    const auto data = section.buffers.resolve(address, size, section.access);
    if (!data) return API_FAIL(false, "Tensor %zu at 0x%x (%" PRIu64 " B) is not mapped\n", i, address, size);
    if (i < boundary.requiredBytes.size() && record->bytesPerBatch < boundary.requiredBytes[i]) {
      return API_FAIL(false, "Tensor %zu needs %zu B for each batch, but has %u B\n", i, boundary.requiredBytes[i],
                      record->bytesPerBatch);
    }

    velkor_nn_tensordef& def = boundary.tensorDefs[i];
    def = {.rank = record->rank,
           .data = data->data(),
           .data_len = record->bytesPerBatch,
           .data_valid_len = record->validLength,
           .dtype = record->dtype};
    std::ranges::copy(record->head.dims, def.dims);
  }
  return true;
}

}  // namespace

std::optional<InputsHeader> InputsHeader::read(Bytes area) {
  constexpr uint64_t kEntriesOffset = 2 * kWord;
  const auto coreCount = loadAt<uint64_t>(area, 0);
  const auto entryCount = loadAt<uint64_t>(area, kWord);
  if (!coreCount || !entryCount) return std::nullopt;

  const uint64_t entrySize = saturatingAdd(kIoEntryHeaderSize, saturatingProduct(*coreCount, kWord));
  const auto entries = sliceAt(area, kEntriesOffset, saturatingProduct(*entryCount, entrySize));
  if (!entries) return std::nullopt;

  const uint64_t recordOffset = kEntriesOffset + entries->size();
  const auto record = loadAt<ExecuteRecord>(area, recordOffset);
  if (!record) return std::nullopt;
  return InputsHeader{*coreCount, {*entries, *entryCount}, recordOffset, *record};
}

Status resolveExecuteRequest(const ExecuteAreas& areas, uint32_t logicalCoreId, ExecuteRequest& request) {
  HeldBuffers buffers;
  const auto inputs = buffers.resolve(areas.inputs.address, areas.inputs.size, Access::Read);
  const auto inouts = buffers.resolve(areas.inouts.address, areas.inouts.size, Access::ReadWrite);
  const auto outputs = buffers.resolve(areas.outputs.address, areas.outputs.size, Access::ReadWrite);
  if (areas.inputs.address == 0 || areas.inouts.address == 0 || areas.outputs.address == 0) {
    return API_FAIL(kTransportFailure,
                    "dma handles were null, inputs=%#" PRIx64 ", inouts=%#" PRIx64 ", outputs=%#" PRIx64 "\n",
                    areas.inputs.address, areas.inouts.address, areas.outputs.address);
  }
  // An area that is named but not mapped, or longer than its mapping, is memory that is not there.
  const auto isMapped = [](const auto& area) { return area && area->data(); };
  if (!isMapped(inputs) || !isMapped(inouts) || !isMapped(outputs)) {
    return API_FAIL(kAreaTooShort, "Memory location is nullptr, returning\n");
  }

  const auto header = InputsHeader::read(*inputs);
  if (!header || inouts->size() < sizeof(ProfileExecuteHeader) || outputs->size() < kWord) {
    return API_FAIL(kAreaTooShort, "An execute area is too short for its records\n");
  }
  request = {*inputs, *inouts, *outputs, logicalCoreId, *header, std::move(buffers)};
  request.header.ioEntries.coreId = logicalCoreId;
  return VREK_SUCCESS;
}

Status ExecuteRequest::bindGraphIo(LoadedGraph& graph) {
  const auto bind = header.record.recordFormat ? bindSection<LongTensorRecord> : bindSection<ShortTensorRecord>;
  const TensorSection in{inputs, header.recordOffset + sizeof(ExecuteRecord), header.coreCount, Access::Read, buffers};
  const TensorSection out{outputs, kWord, *loadAt<uint64_t>(outputs, 0), Access::ReadWrite, buffers};
  const bool bound = bind(in, logicalCoreId, header.record.batchCount, graph.inputs) &&
                     bind(out, logicalCoreId, header.record.batchCount, graph.outputs);
  return bound ? VREK_SUCCESS : kAreaTooShort;
}

void ExecuteRequest::returnOutputShapes(const LoadedGraph& graph) const {
  const GraphBoundary& boundary = graph.outputs;
  for (size_t i = 0; i < boundary.tensorDefs.size() && i < boundary.recordOffsets.size(); ++i) {
    const velkor_nn_tensordef& def = boundary.tensorDefs[i];
    const uint64_t record = boundary.recordOffsets[i];
    const auto head = loadAt<TensorRecordHead>(outputs, record);
    const auto rank = loadAt<uint32_t>(outputs, record + kRankOffset);
    if (!head || !rank) continue;
    if (!std::ranges::equal(head->dims, def.dims)) {
      std::memcpy(outputs.data() + record + kDimsOffset, def.dims, sizeof(def.dims));
    }
    if (*rank != def.rank) std::memcpy(outputs.data() + record + kRankOffset, &def.rank, sizeof(def.rank));
  }
}

}  // namespace vrek::daxel::skel
