// Writes the words of a program blob. A writer runs twice over the same records: first counting, to learn the size,
// and then storing. Every value takes a slot of 4 bytes, or two of them.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include "formats/bytes.h"
#include "platform/graph_status.h"

namespace kivra::gpe {

class GPEProgram;

class GpeSerializerBase {
 public:
  virtual ~GpeSerializerBase() = default;

  // A narrow value leaves the rest of its slot as it is.
  template <std::integral T>
  void serialize(T value) {
    if constexpr (sizeof(T) > kSlotBytes) {
      serialize(static_cast<uint32_t>(value));
      serialize(static_cast<uint32_t>(value >> 32));
    } else {
      store(&value, sizeof value);
      position_ += kSlotBytes;
    }
  }

  // Leaves a zero for a word that is not known yet. The answer fills it in.
  std::function<void(uint32_t)> make_deferred_serialize();

  void seek(size_t position);

  // Goes on counting past the end of the output.
  size_t size() const { return position_; }

 protected:
  static constexpr size_t kSlotBytes = 4;

 private:
  // Null when there is nowhere to store.
  virtual uint8_t* slot_at(size_t position) = 0;

  uint8_t* store(const void* value, size_t size);

  size_t position_ = 0;
};

template <bool kCountsOnly>
class GpeSerializerT;

template <>
class GpeSerializerT<true> final : public GpeSerializerBase {
  uint8_t* slot_at(size_t) override { return nullptr; }
};

template <>
class GpeSerializerT<false> final : public GpeSerializerBase {
 public:
  explicit GpeSerializerT(vrek::MutableBytes output) : output_(output) {}

 private:
  uint8_t* slot_at(size_t position) override;

  vrek::MutableBytes output_;
};

// Laying out a whole program is the host's work. Each of these logs that, and does nothing.
GpeSerializerT<false> make_program_writer(vrek::MutableBytes output);
size_t program_size(const GPEProgram& program);
GraphStatus allocate_igt_buffers(GPEProgram& program);
GraphStatus serialize_cfg(GpeSerializerBase& out, const GPEProgram& program);
GraphStatus serialize_igts(GpeSerializerBase& out, const GPEProgram& program);
GraphStatus serialize_buffer_desc(GpeSerializerBase& out, const GPEProgram& program);
GraphStatus serialize_program(GpeSerializerBase& out, const GPEProgram& program);

}  // namespace kivra::gpe
