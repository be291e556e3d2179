#include "testing/host/stub.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "formats/wire/crc32.h"
#include "sim/remote.h"
#include "testing/byte_fixture.h"

namespace vrek::testing::host {
namespace {

using ByteSpan = std::span<const uint8_t>;

template <typename T>
ByteSpan bytesOf(const T& value) {
  return asBytes(&value, sizeof value);
}

uint32_t crcOf(std::initializer_list<ByteSpan> pieces) {
  uint32_t crc = 0;
  const auto first = std::ranges::find_if(pieces, [](ByteSpan piece) { return piece.data() != nullptr; });
  crc32_generate({first, pieces.end()}, &crc);
  return crc;
}

// The first output buffer is this function's. It holds an address too, if the caller expects one.
uint32_t invoke(sim::RemoteCall call, uint64_t* address = nullptr) {
  struct {
    uint64_t address;
    uint32_t status;
    uint32_t crc;
  } reply{};
  const auto bytes =
      std::span(reinterpret_cast<uint8_t*>(&reply), sizeof reply).subspan(address ? 0 : sizeof reply.address);
  call.outputs.insert(call.outputs.begin(), bytes);
  require(call.invoke(zemba_2_51_0_skel_handle_invoke), "the remote call");

  if (reply.status == 0 && reply.crc != crcOf({bytes.first(bytes.size() - sizeof reply.crc)})) {
    throw std::runtime_error("the reply's checksum is wrong");
  }
  if (address) *address = reply.address;
  return reply.status;
}

}  // namespace

void require(uint32_t status, const char* what) {
  if (status != 0) throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(status));
}

void openSkel() {
  constexpr char kUri[] = "file:///libvrek_daxel.so";
  constexpr uint32_t kLength = sizeof kUri;
  sim::RemoteCall call{
      .method = ZEMBA_METHOD_OPEN, .inputs = {bytesOf(kLength), bytesOf(kUri)}, .output_handles = {{}}};
  require(call.invoke(zemba_2_51_0_skel_handle_invoke), "opening the skel");
}

uint32_t run(ByteSpan request, std::span<uint8_t> inouts, std::span<uint8_t> outputs) {
  const uint32_t requestSize = request.size();
  const uint32_t inoutsSize = inouts.size();
  const uint32_t outputsSize = outputs.size();
  const uint32_t crc =
      crcOf({request, bytesOf(requestSize), inouts, bytesOf(inoutsSize), outputs, bytesOf(outputsSize)});
  const uint32_t arguments[] = {requestSize, inoutsSize, inoutsSize, outputsSize, outputsSize, crc};
  return invoke({ZEMBA_METHOD_RUN, {bytesOf(arguments), request, inouts, outputs}, {inouts, outputs}});
}

uint32_t executeDmaHandles(std::span<const uint64_t> words) {
  const ByteSpan request = asBytes(words.data(), words.size_bytes());
  const uint32_t count = words.size();
  const uint32_t arguments[] = {count, crcOf({request, bytesOf(count)})};
  return invoke({ZEMBA_METHOD_EXECUTE_DMAHANDLES, {bytesOf(arguments), request}});
}

uint32_t requestQueue(uint8_t kind, uint32_t priority, uint64_t queueId, uint32_t argument) {
  const uint32_t crc = crcOf({bytesOf(kind), bytesOf(argument), bytesOf(queueId), bytesOf(priority)});
  return invoke({ZEMBA_METHOD_START_POLLING, {ByteString().u32({kind, argument}).u64({queueId}).u32({priority, crc})}});
}

uint32_t mapBuffer(SharedMemoryOp operation, int32_t fd, uint64_t size, uint64_t& address) {
  const auto code = static_cast<uint8_t>(operation);
  const ByteString range = ByteString().append(bytesOf(fd)).u64({/*offset*/ 0, size});
  const uint32_t crc = crcOf({bytesOf(code), range});
  return invoke({ZEMBA_METHOD_SHARED_BUFFER, {ByteString().u32({code}).append(range).u32({crc})}}, &address);
}

uint32_t unmapBuffer(SharedMemoryOp operation, int32_t fd, uint64_t size, uint64_t address) {
  const auto code = static_cast<uint8_t>(operation);
  const ByteString range = ByteString().append(bytesOf(fd)).u64({/*offset*/ 0, size, address});
  const uint32_t crc = crcOf({bytesOf(code), range});
  return invoke({ZEMBA_METHOD_CLEAN_DMAHANDLES, {ByteString().u32({code}).append(range).u32({crc})}});
}

MappedBuffer::MappedBuffer(size_t size, SharedMemoryOp operation)
    : SharedBuffer(size), reserved_(operation == SharedMemoryOp::Reserve) {
  require(mapBuffer(operation, fd(), size, address_), "mapping a buffer");
}

MappedBuffer::MappedBuffer(ByteSpan content, SharedMemoryOp operation) : MappedBuffer(content.size(), operation) {
  std::ranges::copy(content, data());
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : SharedBuffer(std::move(other)), address_(std::exchange(other.address_, 0)), reserved_(other.reserved_) {}

MappedBuffer::~MappedBuffer() {
  if (address_ != 0)
    unmapBuffer(reserved_ ? SharedMemoryOp::ReleaseReserved : SharedMemoryOp::Unmap, fd(), size(), address_);
}

}  // namespace vrek::testing::host
