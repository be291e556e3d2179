/*
 * Stores program words in 4-byte slots, and answers the calls that would lay out a whole program
 * with a logged refusal. A store asks slot_at for an address and skips the copy when that is null,
 * while the position moves on regardless, so a counting writer and a storing one end at the same
 * size.
 */
#include "runtime_api/programs/serializer.h"

#include <cstring>

#include "platform/api_log.h"

namespace kivra::gpe {
namespace {

GraphStatus refuse(const char* what) {
  return API_FAIL(GraphStatus::Failed, "%s called in execute-only build\n", what);
}

}  // namespace

// The answer captures the slot's address, not the position, so it still hits its word after later
// writes; call it only while the output buffer lives.
std::function<void(uint32_t)> GpeSerializerBase::make_deferred_serialize() {
  constexpr uint32_t kUnknown = 0;
  uint8_t* const slot = store(&kUnknown, sizeof kUnknown);
  position_ += kSlotBytes;
  return [slot](uint32_t value) {
    if (slot != nullptr) std::memcpy(slot, &value, sizeof value);
  };
}

void GpeSerializerBase::seek(size_t) { refuse("GpeSerializer::seek"); }

uint8_t* GpeSerializerBase::store(const void* value, size_t size) {
  uint8_t* const slot = slot_at(position_);
  if (slot != nullptr) std::memcpy(slot, value, size);
  return slot;
}

// A whole slot must fit, even for a narrow value: in 10 bytes, position 4 is stored but position 8
// would need 12.
uint8_t* GpeSerializerT<false>::slot_at(size_t position) {
  if (range_fits(position, kSlotBytes, output_.size())) return &output_[position];
  return API_FAIL(nullptr, "GpeSerializer trying to write past end of buffer\n");
}

GpeSerializerT<false> make_program_writer(vrek::MutableBytes) {
  refuse("GpeSerializer constructor");
  return GpeSerializerT<false>(vrek::MutableBytes());
}

size_t program_size(const GPEProgram&) {
  refuse("program_size");
  return 0;
}

GraphStatus allocate_igt_buffers(GPEProgram&) { return refuse("allocate_igt_buffers"); }
GraphStatus serialize_cfg(GpeSerializerBase&, const GPEProgram&) { return refuse("serialize_cfg"); }
GraphStatus serialize_igts(GpeSerializerBase&, const GPEProgram&) { return refuse("serialize_igts"); }
GraphStatus serialize_buffer_desc(GpeSerializerBase&, const GPEProgram&) { return refuse("serialize_buffer_desc"); }
GraphStatus serialize_program(GpeSerializerBase&, const GPEProgram&) { return refuse("serialize_program"); }

}  // namespace kivra::gpe
