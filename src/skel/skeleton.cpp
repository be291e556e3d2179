// The entry that the remote-call framework calls: it checks a call's shape, unpacks the method's arguments from the
// first input buffer, and packs its results into the first output buffer.
#include <cstring>

#include "formats/wire/host_words.h"
#include "sim/mapping.h"
#include "sim/remote.h"
#include "skel/service.h"

namespace vrek::daxel::skel {
namespace {

// A call whose counts and first buffers have been checked.
class Call {
 public:
  Call(uint64_t remoteHandle, sarvo_scalars counts, sarvo_slot* slots)
      : handle(remoteHandle), counts_(counts), slots_(slots) {}

  MutableBytes input(size_t index) const { return bytesIn(slots_[index]); }
  MutableBytes output(size_t index) const { return bytesIn(slots_[counts_.input_buffers + index]); }
  sarvo_slot& handleSlot() const { return slots_[counts_.input_buffers + counts_.output_buffers]; }

  // The method's table has checked that the first input buffer holds them.
  template <typename Record>
  Record arguments() const {
    Record record{};
    HostWords(input(0)).read(0, record);
    return record;
  }

  template <typename Record>
  bool answer(const Record& reply) const {
    kivra::store_unaligned(output(0).data(), reply);
    return true;
  }

  const uint64_t handle;

 private:
  static MutableBytes bytesIn(const sarvo_slot& slot) {
    return {static_cast<uint8_t*>(slot.buffer.data), slot.buffer.data ? slot.buffer.size : 0};
  }

  sarvo_scalars counts_;
  sarvo_slot* slots_;
};

// The first input buffer of each method: its arguments, with the request's checksum last. As the host lays them out, no
// field is aligned to more than 4 bytes.
#pragma pack(push, 4)

struct OpenArguments {
  uint32_t uriLength;

  static bool fields(auto& wire, auto& self) { return wire(packed(self.uriLength)); }
};

struct ConfigArguments {
  uint32_t messageLength;
  uint32_t responseLength;
  uint32_t crc;

  static bool fields(auto& wire, auto& self) {
    return wire(packed(self.messageLength), packed(self.responseLength), packed(self.crc));
  }
};

struct RunArguments {
  uint32_t requestLength;
  uint32_t inoutsLength;
  uint32_t inoutsCapacity;
  uint32_t outputsLength;
  uint32_t outputsCapacity;
  uint32_t crc;

  static bool fields(auto& wire, auto& self) {
    return wire(packed(self.requestLength), packed(self.inoutsLength), packed(self.inoutsCapacity),
                packed(self.outputsLength), packed(self.outputsCapacity), packed(self.crc));
  }
};

struct DmaHandlesArguments {
  uint8_t operation;
  uint32_t crc;

  static bool fields(auto& wire, auto& self) { return wire(packed(self.operation), Unread{3}, packed(self.crc)); }
};

struct CleanDmaHandlesArguments {
  uint8_t operation;
  int32_t fd;
  uint64_t offset;
  uint64_t length;
  uint64_t address;
  uint32_t crc;

  static bool fields(auto& wire, auto& self) {
    return wire(packed(self.operation), Unread{3}, packed(self.fd), packed(self.offset), packed(self.length),
                packed(self.address), packed(self.crc));
  }
};

struct ExecuteArguments {
  uint32_t wordCount;
  uint32_t crc;

  static bool fields(auto& wire, auto& self) { return wire(packed(self.wordCount), packed(self.crc)); }
};

struct PollingArguments {
  uint8_t kind;
  uint32_t argument;
  uint64_t queueId;
  uint32_t priority;
  uint32_t crc;

  static bool fields(auto& wire, auto& self) {
    return wire(packed(self.kind), Unread{3}, packed(self.argument), packed(self.queueId), packed(self.priority),
                packed(self.crc));
  }
};

struct SharedBufferArguments {
  uint8_t operation;
  int32_t fd;
  uint64_t offset;
  uint64_t length;
  uint32_t crc;

  static bool fields(auto& wire, auto& self) {
    return wire(packed(self.operation), Unread{3}, packed(self.fd), packed(self.offset), packed(self.length),
                packed(self.crc));
  }
};

#pragma pack(pop)

static_assert(sizeof(RunArguments) == 24 && sizeof(CleanDmaHandlesArguments) == 36 && sizeof(PollingArguments) == 24 &&
              sizeof(SharedBufferArguments) == 28);

// The first output buffer.
struct Reply {
  uint32_t status = 0;
  uint32_t crc = 0;
};

struct AddressReply {
  uint64_t address = 0;
  uint32_t status = 0;
  uint32_t crc = 0;
};

// Each of these answers false, and runs no method, when a length does not fit the buffer that it describes.

bool callOpen(const Call& call) {
  const uint32_t length = call.arguments<OpenArguments>().uriLength;
  const Bytes uri = call.input(1);
  if (length == 0 || length > uri.size() || uri[length - 1] != '\0') return false;
  zemba_2_51_0_open(reinterpret_cast<const char*>(uri.data()), &call.handleSlot().handle);
  return true;
}

bool callClose(const Call& call) {
  zemba_2_51_0_close(call.handleSlot().handle);
  return true;
}

bool callConfig(const Call& call) {
  const auto given = call.arguments<ConfigArguments>();
  if (given.messageLength > call.input(1).size() || given.responseLength > call.output(1).size()) return false;
  Reply reply;
  zemba_2_51_0_transport_config(call.handle, call.input(1).data(), given.messageLength, call.output(1).data(),
                                given.responseLength, &reply.status, given.crc, &reply.crc);
  return call.answer(reply);
}

bool callTeardown(const Call& call) {
  Reply reply;
  zemba_2_51_0_transport_teardown(call.handle, &reply.status, &reply.crc);
  return call.answer(reply);
}

// An area that travels both ways arrives in an input buffer and leaves in an output buffer, which may be the same.
bool fillArea(MutableBytes area, uint32_t capacity, Bytes content, uint32_t length) {
  if (length > content.size() || capacity > area.size() || capacity < length) return false;
  if (length != 0 && area.data() != content.data()) std::memmove(area.data(), content.data(), length);
  return true;
}

bool callRun(const Call& call) {
  const auto given = call.arguments<RunArguments>();
  const MutableBytes request = call.input(1);
  const MutableBytes inouts = call.output(1);
  const MutableBytes outputs = call.output(2);
  if (given.requestLength > request.size() ||
      !fillArea(inouts, given.inoutsCapacity, call.input(2), given.inoutsLength) ||
      !fillArea(outputs, given.outputsCapacity, call.input(3), given.outputsLength)) {
    return false;
  }
  Reply reply;
  zemba_2_51_0_transport_run(call.handle, request.data(), given.requestLength, inouts.data(), given.inoutsCapacity,
                             outputs.data(), given.outputsCapacity, &reply.status, given.crc, &reply.crc);
  return call.answer(reply);
}

bool callDmaHandles(const Call& call) {
  const auto given = call.arguments<DmaHandlesArguments>();
  const auto [fd, offset] = call.handleSlot().dma;
  uint32_t length = 0;
  if (adsp_mmap_fd_getinfo(fd, &length) != 0) return false;
  AddressReply reply;
  zemba_2_51_0_transport_dmahandles(call.handle, given.operation, fd, offset, length, &reply.address, &reply.status,
                                    given.crc, &reply.crc);
  return call.answer(reply);
}

bool callCleanDmaHandles(const Call& call) {
  const auto given = call.arguments<CleanDmaHandlesArguments>();
  Reply reply;
  zemba_2_51_0_transport_clean_dmahandles(call.handle, given.operation, given.fd, given.offset, given.length,
                                          given.address, &reply.status, given.crc, &reply.crc);
  return call.answer(reply);
}

bool callSharedBuffer(const Call& call) {
  const auto given = call.arguments<SharedBufferArguments>();
  AddressReply reply;
  zemba_2_51_0_transport_shared_buffer(call.handle, given.operation, given.fd, given.offset, given.length,
                                       &reply.address, &reply.status, given.crc, &reply.crc);
  return call.answer(reply);
}

bool callExecute(const Call& call) {
  const auto given = call.arguments<ExecuteArguments>();
  if (given.wordCount > call.input(1).size() / sizeof(uint64_t)) return false;
  Reply reply;
  zemba_2_51_0_transport_execute_dmahandles(call.handle, call.input(1).data(), given.wordCount, &reply.status,
                                            given.crc, &reply.crc);
  return call.answer(reply);
}

bool callStartPolling(const Call& call) {
  const auto given = call.arguments<PollingArguments>();
  Reply reply;
  zemba_2_51_0_transport_execute_fasterIpc_start_polling(call.handle, given.kind, given.argument, given.queueId,
                                                         given.priority, &reply.status, given.crc, &reply.crc);
  return call.answer(reply);
}

struct Method {
  sarvo_scalars shape;  // its number, then the counts of buffers in and out and of handles in and out
  size_t argumentBytes;
  size_t replyBytes;
  bool (*run)(const Call&);
};

constexpr Method kMethods[] = {
    {{ZEMBA_METHOD_OPEN, 2, 0, 0, 1}, sizeof(OpenArguments), 0, callOpen},
    {{ZEMBA_METHOD_CLOSE, 0, 0, 1, 0}, 0, 0, callClose},
    {{ZEMBA_METHOD_CONFIG, 2, 2, 0, 0}, sizeof(ConfigArguments), sizeof(Reply), callConfig},
    {{ZEMBA_METHOD_TEARDOWN, 0, 1, 0, 0}, 0, sizeof(Reply), callTeardown},
    {{ZEMBA_METHOD_RUN, 4, 3, 0, 0}, sizeof(RunArguments), sizeof(Reply), callRun},
    {{ZEMBA_METHOD_DMAHANDLES, 1, 1, 0, 1}, sizeof(DmaHandlesArguments), sizeof(AddressReply), callDmaHandles},
    {{ZEMBA_METHOD_CLEAN_DMAHANDLES, 1, 1, 0, 0}, sizeof(CleanDmaHandlesArguments), sizeof(Reply), callCleanDmaHandles},
    {{ZEMBA_METHOD_EXECUTE_DMAHANDLES, 2, 1, 0, 0}, sizeof(ExecuteArguments), sizeof(Reply), callExecute},
    {{ZEMBA_METHOD_START_POLLING, 1, 1, 0, 0}, sizeof(PollingArguments), sizeof(Reply), callStartPolling},
    {{ZEMBA_METHOD_SHARED_BUFFER, 1, 1, 0, 0}, sizeof(SharedBufferArguments), sizeof(AddressReply), callSharedBuffer},
};

uint32_t invoke(uint64_t handle, sarvo_scalars shape, sarvo_slot* slots) {
  if (shape.method >= std::size(kMethods)) return ZEMBA_ERROR_NO_SUCH_METHOD;
  const Method& method = kMethods[shape.method];
  if (shape != method.shape || !slots) return ZEMBA_ERROR_BAD_SHAPE;

  const Call call(handle, shape, slots);
  if (method.argumentBytes != 0 && call.input(0).size() < method.argumentBytes) return ZEMBA_ERROR_BAD_SHAPE;
  if (method.replyBytes != 0 && call.output(0).size() < method.replyBytes) return ZEMBA_ERROR_BAD_SHAPE;
  return method.run(call) ? 0 : ZEMBA_ERROR_BAD_SHAPE;
}

}  // namespace
}  // namespace vrek::daxel::skel

int zemba_2_51_0_skel_handle_invoke(uint64_t handle, uint32_t scalars, sarvo_slot* slots) {
  return static_cast<int>(vrek::daxel::skel::invoke(handle, sarvo_scalars::unpack(scalars), slots));
}
