// The skeleton's methods. Each names the values that its checksums cover, and the work to do between them.
#include <array>
#include <atomic>
#include <cassert>

#include "formats/wire/crc32.h"
#include "formats/wire/host_words.h"
#include "skel/commands/dispatcher.h"
#include "skel/queues/dma_handles.h"
#include "skel/queues/queue_requests.h"
#include "skel/state/host_mappings.h"

using namespace vrek;
using namespace vrek::daxel;
using namespace vrek::daxel::skel;

namespace {

std::atomic<bool> safeTransportEnabled = true;

// What a checksum covers, in order. A buffer that the host left out is no part of it.
class CrcList {
 public:
  static constexpr size_t kMostPieces = 6;  // of the method that runs a command: three areas and their lengths

  CrcList(std::initializer_list<Bytes> pieces) {
    assert(pieces.size() <= kMostPieces);
    for (const Bytes piece : pieces) {
      if (piece.data()) pieces_[count_++] = piece;
    }
  }

  std::span<const Bytes> pieces() const { return std::span(pieces_).first(count_); }

 private:
  std::array<Bytes, kMostPieces> pieces_;
  size_t count_ = 0;
};

// Formats, of the method's name and the checksum. A reply's line need not print the name.
struct CrcLines {
  const char* request;
  const char* reply;
};
constexpr CrcLines kUsualLines{" <E> %s crc check failure  crcTx:%d\n",
                               " <E> %s crc check failure after callback  crcRx:%d\n"};

// One call of a transport method, from the check of its request to the checksum of its reply.
struct Exchange {
  const char* method;
  CrcLines lines;
  uint32_t* status;
  uint32_t* replyCrc;
  const uint64_t* address = nullptr;  // of the methods that answer one

  bool admit(const CrcList& request, uint32_t crc) const {
    if (!safeTransportEnabled || crc32_check(request.pieces(), crc) == CrcStatus::Ok) return true;
    logPrintf(VREK_LOG_LEVEL_ERROR, lines.request, method, crc);
    *status = ZEMBA_STATUS_REQUEST_CRC;
    return false;
  }

  void reply(Status outcome) const {
    *status = lowWord(outcome);
    if (!safeTransportEnabled || *status != 0) return;
    const CrcList covered{asBytes(address, sizeof *address), bytesOf(*status)};
    if (crc32_generate(covered.pieces(), replyCrc) == CrcStatus::Ok) return;
    logPrintf(VREK_LOG_LEVEL_ERROR, lines.reply, method, 0);
    *status = ZEMBA_STATUS_REPLY_CRC;
  }

  int serve(const CrcList& request, uint32_t crc, auto&& work) const {
    if (admit(request, crc)) reply(withoutExceptions(work));
    return 0;
  }
};

// A type of 32 bits, and a byte of data.
struct TransportConfig {
  static constexpr uint32_t kBcsEnablement = 1;
  static constexpr uint64_t kSize = sizeof(uint32_t) + 1;

  uint32_t type = 0;
  uint8_t data = 0;

  static bool fields(auto& wire, auto& self) { return wire(packed(self.type), packed(self.data)); }
};

void configureTransport(const uint8_t* message, uint32_t length) {
  if (length <= sizeof(uint32_t)) return;
  TransportConfig config;
  const HostWords words(MutableBytes(const_cast<uint8_t*>(message), message ? length : 0));
  if (words.read(0, packed(config.type)) != ReadOutcome::Read || config.type != TransportConfig::kBcsEnablement) {
    return API_ERROR("Transport config unknow msg type\n");
  }
  if (length != TransportConfig::kSize || words.read(0, config) != ReadOutcome::Read) {
    return API_ERROR("Transport config for BCS_ENABLEMENT without msg data\n");
  }
  const bool enabled = config.data != 0;
  safeTransportEnabled = enabled;
  API_VERBOSE("Transport config for BCS_ENABLEMENT to %d\n", enabled);
}

Status mapSharedBuffer(uint8_t operation, int32_t fd, uint64_t offset, uint64_t length, uint64_t* address) {
  return changeHostMapping(static_cast<SharedMemoryOp>(operation), fd, length, offset, address);
}

MutableBytes areaOf(uint8_t* data, uint32_t length) { return {data, data ? length : 0}; }

}  // namespace

int zemba_2_51_0_open(const char* /*uri*/, uint64_t* handle) {
  *handle = 0;
  return 0;
}

int zemba_2_51_0_close(uint64_t /*handle*/) { return 0; }

int zemba_2_51_0_transport_teardown(uint64_t /*handle*/, uint32_t* status, uint32_t* replyCrc) {
  Exchange{__func__, {.reply = " <E> %s crc check failure  crcRx:%d\n"}, status, replyCrc}.reply(VREK_SUCCESS);
  return 0;
}

// The reply is made first, under the setting that the host knew when it called.
int zemba_2_51_0_transport_config(uint64_t /*handle*/, const uint8_t* message, uint32_t messageLength,
                                  uint8_t* response, uint32_t responseLength, uint32_t* status, uint32_t requestCrc,
                                  uint32_t* replyCrc) {
  constexpr CrcLines kLines{" <E> Skel: %s crc check failure  crcTX:%x\n",
                            " <E> %.0sTransport config crc32_generate for RX failed   crcRx:%d\n"};
  const Exchange exchange{__func__, kLines, status, replyCrc};
  const CrcList request{asBytes(message, messageLength), bytesOf(messageLength), asBytes(response, responseLength),
                        bytesOf(responseLength)};
  if (!exchange.admit(request, requestCrc)) return 0;
  exchange.reply(VREK_SUCCESS);
  configureTransport(message, messageLength);
  return 0;
}

int zemba_2_51_0_transport_run(uint64_t handle, uint8_t* request, uint32_t requestLength, uint8_t* inouts,
                               uint32_t inoutsLength, uint8_t* outputs, uint32_t outputsLength, uint32_t* status,
                               uint32_t requestCrc, uint32_t* replyCrc) {
  constexpr CrcLines kLines{" <E> %s crc check failure   crcTx:%x\n",
                            " <E> %.0sSkel VREK_SAFE_TRANSPORT_RUN crcRX failed  crcRx:%d\n"};
  const CommandAreas areas{areaOf(request, requestLength), areaOf(inouts, inoutsLength),
                           areaOf(outputs, outputsLength)};
  return Exchange{__func__, kLines, status, replyCrc}.serve(
      {areas.request, bytesOf(requestLength), areas.inouts, bytesOf(inoutsLength), areas.outputs,
       bytesOf(outputsLength)},
      requestCrc, [&] { return TransportDspCallBack(handle, areas); });
}

int zemba_2_51_0_transport_dmahandles(uint64_t /*handle*/, uint8_t operation, int32_t fd, uint32_t offset,
                                      uint32_t length, uint64_t* address, uint32_t* status, uint32_t requestCrc,
                                      uint32_t* replyCrc) {
  constexpr CrcLines kLines{" <E> %s crc check failure   crcTx:%d\n",
                            " <E> %scrc check failure after callback  crcRx:%d\n"};
  return Exchange{__func__, kLines, status, replyCrc, address}.serve(
      {bytesOf(operation), bytesOf(fd), bytesOf(offset), bytesOf(length)}, requestCrc,
      [&] { return mapSharedBuffer(operation, fd, offset, length, address); });
}

int zemba_2_51_0_transport_shared_buffer(uint64_t /*handle*/, uint8_t operation, int32_t fd, uint64_t offset,
                                         uint64_t length, uint64_t* address, uint32_t* status, uint32_t requestCrc,
                                         uint32_t* replyCrc) {
  return Exchange{__func__, kUsualLines, status, replyCrc, address}.serve(
      {bytesOf(operation), bytesOf(fd), bytesOf(offset), bytesOf(length)}, requestCrc,
      [&] { return mapSharedBuffer(operation, fd, offset, length, address); });
}

int zemba_2_51_0_transport_clean_dmahandles(uint64_t /*handle*/, uint8_t operation, int32_t fd, uint64_t offset,
                                            uint64_t length, uint64_t address, uint32_t* status, uint32_t requestCrc,
                                            uint32_t* replyCrc) {
  constexpr CrcLines kLines{" <E> %s crc check failure\n", " <E> %s crc check failure aftercallback   crcRx:%d\n"};
  return Exchange{__func__, kLines, status, replyCrc}.serve(
      {bytesOf(operation), bytesOf(fd), bytesOf(offset), bytesOf(length), bytesOf(address)}, requestCrc,
      [&] { return mapSharedBuffer(operation, fd, offset, length, &address); });
}

int zemba_2_51_0_transport_execute_dmahandles(uint64_t /*handle*/, const void* request, uint32_t wordCount,
                                              uint32_t* status, uint32_t requestCrc, uint32_t* replyCrc) {
  const Bytes words = asBytes(request, wordCount * sizeof(uint64_t));
  return Exchange{__func__, kUsualLines, status, replyCrc}.serve(
      {words, bytesOf(wordCount)}, requestCrc, [&] { return transportExecuteDmaHandleCallback(words); });
}

int zemba_2_51_0_transport_execute_fasterIpc_start_polling(uint64_t /*handle*/, uint8_t kind, uint32_t argument,
                                                           uint64_t queueId, uint32_t priority, uint32_t* status,
                                                           uint32_t requestCrc, uint32_t* replyCrc) {
  static_assert(static_cast<uint32_t>(CrcStatus::Mismatch) == 0x222);
  constexpr CrcLines kLines{" <E> %s crc check failure, errCode:222, crcTx:%d\n", kUsualLines.reply};
  return Exchange{__func__, kLines, status, replyCrc}.serve(
      {bytesOf(kind), bytesOf(argument), bytesOf(queueId), bytesOf(priority)}, requestCrc,
      [&] { return handleDspQueueRequest(kind, argument, queueId, static_cast<int32_t>(priority)); });
}
