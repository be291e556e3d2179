/*
 * Lays out the shared memory of one execution and hands its addresses to the DSP. The tensors are
 * allocated first, because the three areas that describe them hold their addresses. Executing
 * passes on only the addresses and sizes of those areas, so the same memory serves repeated runs,
 * and the results are read back from it in place.
 */
#include "testing/host/execution.h"

#include <algorithm>

#include "platform/unaligned.h"
#include "testing/byte_fixture.h"

namespace vrek::testing::host {
namespace {

using Buffers = std::vector<MappedBuffer>;

constexpr uint64_t kCoreCount = 1;
// Two 32-bit words and two 64-bit zeros come before the sizes: 8 + 16 = 24. Eight sizes of 4 bytes
// then end at 56, where the rank stands.
constexpr size_t kDimsOffset = 24;
constexpr size_t kRankOffset = 56;
constexpr size_t kFirstOutputRecord = 16;  // after the core count and the tensor count

Buffers allocate(const ExecutionPlan& plan, const std::vector<TensorShape>& shapes) {
  Buffers buffers;
  for (const TensorShape& shape : shapes) {
    // A shape counts the bytes of one batch, so a tensor of 100 bytes in a plan of 3 batches takes
    // 300.
    buffers.emplace_back(shape.bytes * plan.batches,
                         plan.reservedTensors ? SharedMemoryOp::Reserve : SharedMemoryOp::Map);
  }
  return buffers;
}

// The short form has the address at 60 and the byte count at 64. The long form puts a zero word
// before each, which moves them to 64 and 72. Both lengths, 80 and 88, must agree with the record
// size that the constructor keeps.
ByteString tensorRecord(const TensorShape& shape, uint32_t address, bool isShort) {
  const uint32_t rank = shape.dims.size();
  const uint32_t bytes = shape.bytes;
  ByteString record = ByteString().u32({/*kind*/ 0, /*data lies elsewhere*/ 1}).u64({0, 0}).append(shape.dims);
  record.padTo(kRankOffset);
  return isShort ? record.u32({rank, address, bytes}).padTo(80) : record.u32({rank, 0, address, 0, bytes}).padTo(88);
}

// Shapes and buffers are paired by index, so both must come from the same list of the plan.
ByteString tensorSection(const ExecutionPlan& plan, const std::vector<TensorShape>& shapes, const Buffers& buffers) {
  ByteString section = ByteString().u64({shapes.size()});
  for (size_t i = 0; i < shapes.size(); ++i)
    section.append(tensorRecord(shapes[i], buffers[i].address(), plan.shortRecords));
  return section;
}

ByteString reservedEntries(const Buffers& buffers) {
  ByteString entries;
  for (const MappedBuffer& buffer : buffers) {
    entries.u64({kCoreCount, buffer.size(), static_cast<uint32_t>(buffer.fd()), buffer.address(),
                 static_cast<uint32_t>(SharedMemoryOp::MapReserved), /*offset of core 0*/ 0});
  }
  return entries;
}

ByteString describeInputs(const ExecutionPlan& plan, const Buffers& inputs, const Buffers& outputs) {
  // The second word counts the reserved entries that follow, inputs before outputs. It is 0 when
  // the tensors are mapped from the start, and then no entry is written.
  ByteString area = ByteString().u64({kCoreCount, plan.reservedTensors ? inputs.size() + outputs.size() : 0});
  if (plan.reservedTensors) area.append(reservedEntries(inputs)).append(reservedEntries(outputs));
  // The fourth word announces long records, so it has to follow the same flag as the tensor
  // section below.
  area.u64({plan.contextId, plan.graphId, 0, !plan.shortRecords, /*VTCM timeout*/ 0, plan.batches, 0, 0});
  area.u64({plan.inferenceId}).u8({/*suffix*/ 0, plan.abortable, 0, 0, 0, 0, 0, 0}).u64({plan.variant});
  return area.append(tensorSection(plan, plan.inputs, inputs));
}

// With 2 profiled ops and 100 optrace bytes, the record is 1144 + 2 * 16 + 24 + 100 = 1300 bytes
// long. Without optrace, both its 24-byte header and its room are left out.
ByteString profileRecord(const ExecutionPlan& plan) {
  constexpr uint32_t kKind = 19;
  constexpr size_t kOptraceFlagOffset = 0x458;
  constexpr size_t kHeaderSize = 0x478;
  ByteString record = ByteString().u32({kHeaderSize, kKind, plan.profileLevel, plan.profiledOps});
  record.padTo(kOptraceFlagOffset).u8({plan.optraceBytes != 0}).padTo(kHeaderSize + plan.profiledOps * 16);
  if (plan.optraceBytes != 0) record.u32({0, 0, 0, plan.optraceBytes, 0, 0});
  return record.padTo(record.size() + plan.optraceBytes);
}

}  // namespace

// Members are initialized in the order of their declaration, so both lists of tensors exist before
// the areas take their addresses.
Execution::Execution(const ExecutionPlan& plan)
    : inputs_(allocate(plan, plan.inputs)),
      outputs_(allocate(plan, plan.outputs)),
      inputsArea_(describeInputs(plan, inputs_, outputs_)),
      inoutsArea_(profileRecord(plan)),
      outputsArea_(ByteString().u64({kCoreCount}).append(tensorSection(plan, plan.outputs, outputs_))),
      recordSize_(plan.shortRecords ? 80 : 88) {}

std::vector<uint32_t> Execution::outputDims(size_t index) const {
  // With long records, output 1 starts at 16 + 88 = 104.
  const std::span<const uint8_t> record = outputsArea().subspan(kFirstOutputRecord + index * recordSize_, recordSize_);
  const auto rank = kivra::load_unaligned<uint32_t>(&record[kRankOffset]);
  // The rank is read back from shared memory, and the record has room for eight sizes, so a larger
  // rank is cut to 8.
  std::vector<uint32_t> dims(std::min<uint32_t>(rank, 8));
  for (size_t i = 0; i < dims.size(); ++i) dims[i] = kivra::load_unaligned<uint32_t>(&record[kDimsOffset + 4 * i]);
  return dims;
}

uint32_t Execution::execute(bool handOff, uint32_t priority) const { return host::execute(areas(), handOff, priority); }

uint32_t execute(const Areas& areas, bool handOff, uint32_t priority) {
  const auto [inputs, inouts, outputs] = areas;
  const uint64_t words[] = {
      0, inputs.address, inputs.size, inouts.address, inouts.size, outputs.address, outputs.size, handOff, priority};
  return executeDmaHandles(words);
}

}  // namespace vrek::testing::host
