#include "skel/execute/execute_areas.h"

#include <algorithm>
#include <cstddef>

#include "backend/profile/flat_records.h"
#include "platform/dsp_address.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kAreaTooShort = VREK_COMMON_ERROR_MEM_ALLOC;
constexpr Status kOutOfRange = VREK_COMMON_ERROR_INVALID_ARGUMENT;
constexpr uint64_t kWord = sizeof(uint64_t);
constexpr uint64_t kInlineDataAlignment = 128;

// The start of the outputs area.
struct OutputsAreaHead {
  uint64_t coreCount = 0;

  static bool fields(auto& wire, auto& self) { return wire(bounded(self.coreCount, kMostExecuteCores)); }
};

// The in/out area may name one more range that the host has written, behind a word that says whether it does.
struct ReservedSpace {
  static constexpr uint64_t kOffset = 0x460;
  static constexpr uint64_t kPresent = 1;
};
static_assert(ReservedSpace::kOffset + 3 * kWord <= sizeof(ProfileExecuteHeader));

Status readReservedSpace(const HostWords& inouts, std::optional<Area>& space) {
  uint64_t present = 0;
  if (inouts.read(ReservedSpace::kOffset, present) != ReadOutcome::Read || present != ReservedSpace::kPresent) {
    return VREK_SUCCESS;
  }
  Area area;
  const ReadOutcome outcome = inouts.read(ReservedSpace::kOffset + kWord, area);
  if (outcome == ReadOutcome::Refused) return API_FAIL(kOutOfRange, "The reserved space lies outside the window\n");
  if (outcome == ReadOutcome::Read) space = area;
  return VREK_SUCCESS;
}

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Where a section's records are, and how to read them.
struct SectionLayout {
  uint64_t start;
  uint64_t coreCount;
  bool longRecords;
  uint64_t batchCount;
};

// The addresses of a table of a core's data addresses, one for each core but the first; the tensor count; and the
// records, each followed by its data where the data lies in the area.
ReadOutcome readRecords(const HostWords& area, const SectionLayout& layout, std::vector<WindowValue>& tables,
                        TensorSection& section) {
  BinaryBuffer cursor = area.cursorAt(layout.start);
  FieldReader reader(cursor);
  uint64_t count = 0;
  if (!reader.list(tables, std::max<uint64_t>(layout.coreCount, 1) - 1) || !reader(asCount(count))) {
    return HostWords::outcomeOf(cursor, false);
  }
  const TensorRecord form{.longForm = layout.longRecords};
  if (count > cursor.remaining() / form.size()) {
    cursor.refuse();
    return API_FAIL(ReadOutcome::Refused, "An area names %" PRIu64 " tensors, more than it holds\n", count);
  }
  section.records.assign(count, form);
  section.recordOffsets.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    section.recordOffsets[i] = layout.start + cursor.position();
    TensorRecord& record = section.records[i];
    if (!reader(record)) return HostWords::outcomeOf(cursor, false);
    if (record.dataElsewhere) continue;
    const uint64_t end = layout.start + cursor.position();
    const uint64_t data = saturatingProduct(record.bytesPerBatch, layout.batchCount);
    const uint64_t next = saturatingAdd(kivra::round_up(end, kInlineDataAlignment), saturatingRoundUp(data, kWord));
    if (!reader(Unread{next - end})) return ReadOutcome::Short;
  }
  return ReadOutcome::Read;
}

// A core but the first takes its data addresses from its own table.
Status readSection(const HostWords& area, const SectionLayout& layout, uint32_t coreId, HeldBuffers& buffers,
                   TensorSection& section) {
  std::vector<WindowValue> tables;
  if (const ReadOutcome outcome = readRecords(area, layout, tables, section); outcome != ReadOutcome::Read) {
    return statusOf(outcome);
  }
  if (layout.coreCount < 2 || coreId == 0) return VREK_SUCCESS;
  if (coreId >= layout.coreCount) {
    return API_FAIL(kOutOfRange, "An area of %" PRIu64 " cores has no tensors for core %u\n", layout.coreCount, coreId);
  }
  const uint64_t tableAddress = tables[coreId - 1].value;
  const uint64_t count = section.records.size();
  const auto table = buffers.resolve(tableAddress, count * kWord, Access::Read);
  if (!table || !table->data()) {
    return API_FAIL(kAreaTooShort, "The address table of core %u at 0x%" PRIx64 " is not mapped\n", coreId,
                    tableAddress);
  }
  BinaryBuffer cursor = HostWords(*table, tableAddress).cursorAt(0);
  return statusOf(HostWords::outcomeOf(cursor, FieldReader(cursor).list(section.addresses, count)));
}

// Each core maps its own part of a reserved buffer, which must lie in the window, by an operation that maps there.
Status checkReservedEntries(const std::vector<IoReservedEntry>& entries, uint32_t coreId) {
  for (const IoReservedEntry& entry : entries) {
    if (coreId >= entry.offsets.size()) {
      return API_FAIL(kOutOfRange, "A reserved buffer of %zu offsets has none for core %u\n", entry.offsets.size(),
                      coreId);
    }
    if (entry.baseAddress + entry.offsets[coreId].value > kLargestWindowValue) {
      return API_FAIL(kOutOfRange, "A reserved buffer at 0x%" PRIx64 " + 0x%" PRIx64 " lies outside the window\n",
                      entry.baseAddress, entry.offsets[coreId].value);
    }
    if (!mapsAtReservedAddress(static_cast<SharedMemoryOp>(entry.mapOperation))) {
      return API_FAIL(kOutOfRange, "Operation %u does not map a reserved buffer\n", entry.mapOperation);
    }
  }
  return VREK_SUCCESS;
}

bool bindSection(const TensorSection& section, Access access, uint64_t batchCount, HeldBuffers& buffers,
                 GraphBoundary& boundary) {
  const size_t count = section.records.size();
  boundary.tensorDefs.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const TensorRecord& record = section.records[i];
    const uint64_t size = saturatingProduct(record.bytesPerBatch, batchCount);
    const uint64_t address = section.addresses.empty() ? record.address : section.addresses[i].value;
    const auto data = buffers.resolve(address, size, access);
    if (!data) return API_FAIL(false, "Tensor %zu at 0x%" PRIx64 " (%" PRIu64 " B) is not mapped\n", i, address, size);
    if (i < boundary.requiredBytes.size() && record.bytesPerBatch < boundary.requiredBytes[i]) {
      return API_FAIL(false, "Tensor %zu needs %zu B for each batch, but has %u B\n", i, boundary.requiredBytes[i],
                      record.bytesPerBatch);
    }

    velkor_nn_tensordef& def = boundary.tensorDefs[i];
    def = {.rank = record.rank,
           .data = data->data(),
           .data_len = record.bytesPerBatch,
           .data_valid_len = record.validLength,
           .dtype = record.dtype};
    std::ranges::copy(record.dims, def.dims);
  }
  return true;
}

}  // namespace

Status statusOf(ReadOutcome outcome) {
  switch (outcome) {
    case ReadOutcome::Read:
      return VREK_SUCCESS;
    case ReadOutcome::Short:
      return API_FAIL(kAreaTooShort, "An execute area is too short for its records\n");
    case ReadOutcome::Refused:
      return API_FAIL(kOutOfRange, "An execute area holds a field that is out of its range\n");
  }
  return kOutOfRange;
}

ReadOutcome InputsHeader::read(const HostWords& area, InputsHeader& header) {
  BinaryBuffer cursor = area.cursorAt(0);
  FieldReader reader(cursor);
  if (!reader(header.head) || !reader.list(header.reservedEntries, header.head.reservedEntryCount)) {
    return HostWords::outcomeOf(cursor, false);
  }
  header.recordOffset = cursor.position();
  return HostWords::outcomeOf(cursor, reader(header.record));
}

std::optional<ExecuteRecord> readExecuteRecord(const Area& inputs) {
  HeldBuffers buffers;
  const auto bytes = buffers.resolve(inputs.address, inputs.size, Access::Read);
  InputsHeader header;
  if (!bytes || InputsHeader::read(HostWords(*bytes, inputs.address), header) != ReadOutcome::Read) return {};
  return header.record;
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
  if (inouts->size() < sizeof(ProfileExecuteHeader)) {
    return API_FAIL(kAreaTooShort, "The in/out area is too short for its profile record\n");
  }

  const HostWords inputsWords(*inputs, areas.inputs.address);
  request.inouts = HostWords(*inouts, areas.inouts.address);
  request.outputs = HostWords(*outputs, areas.outputs.address);
  if (readFlatProfile(request.inouts, FlatProfileKind::Execute, request.profile)) {
    return API_FAIL(kTransportFailure, "Fail to read execute flat data\n");
  }
  if (const Status status = readReservedSpace(request.inouts, request.reservedSpace)) return status;
  request.logicalCoreId = logicalCoreId;
  if (const Status status = statusOf(InputsHeader::read(inputsWords, request.header))) return status;
  if (const Status status = checkReservedEntries(request.header.reservedEntries, logicalCoreId)) return status;

  OutputsAreaHead outputsHead;
  if (const Status status = statusOf(request.outputs.read(0, outputsHead))) return status;
  const ExecuteRecord& record = request.header.record;
  const SectionLayout in{request.header.recordOffset + ExecuteRecord::kSize, request.header.head.coreCount,
                         record.longTensorRecords, record.batchCount};
  const SectionLayout out{kWord, outputsHead.coreCount, record.longTensorRecords, record.batchCount};
  if (const Status status = readSection(inputsWords, in, logicalCoreId, buffers, request.inputTensors)) {
    return status;
  }
  if (const Status status = readSection(request.outputs, out, logicalCoreId, buffers, request.outputTensors)) {
    return status;
  }
  request.buffers = std::move(buffers);
  return VREK_SUCCESS;
}

Status ExecuteRequest::bindGraphIo(LoadedGraph& graph) {
  const uint64_t batches = header.record.batchCount;
  const bool bound = bindSection(inputTensors, Access::Read, batches, buffers, graph.inputs) &&
                     bindSection(outputTensors, Access::ReadWrite, batches, buffers, graph.outputs);
  return bound ? VREK_SUCCESS : kAreaTooShort;
}

void ExecuteRequest::returnOutputShapes(const LoadedGraph& graph) const {
  const GraphBoundary& boundary = graph.outputs;
  for (size_t i = 0; i < boundary.tensorDefs.size() && i < outputTensors.records.size(); ++i) {
    const velkor_nn_tensordef& def = boundary.tensorDefs[i];
    const TensorRecord& sent = outputTensors.records[i];
    const uint64_t record = outputTensors.recordOffsets[i];
    std::array<uint32_t, VELKOR_NN_MAX_RANK> dims{};
    std::ranges::copy(def.dims, dims.begin());
    if (dims != sent.dims) outputs.write(record + TensorRecord::kDimsOffset, dims);
    if (def.rank != sent.rank) outputs.write(record + TensorRecord::kRankOffset, packed(def.rank));
  }
}

}  // namespace vrek::daxel::skel
