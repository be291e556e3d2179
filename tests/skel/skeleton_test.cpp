// The remote calls themselves: their shapes and their checksums.
#include "formats/wire/crc32.h"
#include "sim/remote.h"
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host {
namespace {

using Skeleton = SkelTest;

// The checksum of a reply that has only a status of 0 to cover. A reply that also holds an address
// has a different one.
constexpr uint32_t kCrcOfFourZeros = 0x2144DF1C;

uint32_t crcOf(std::span<const uint8_t> bytes) {
  uint32_t crc = 0;
  crc32_generate({&bytes, 1}, &crc);
  return crc;
}

// Sets out a call by hand, with its lengths and its checksum, so that a test can get one of them
// wrong on purpose.
struct RawCall {
  uint32_t invoke() {
    sim::RemoteCall call{method, {inputs.begin(), inputs.end()}, {outputs.begin(), outputs.end()}, {}, outputHandles};
    return call.invoke(zemba_2_51_0_skel_handle_invoke);
  }

  // The status, and the reply's checksum.
  std::pair<uint32_t, uint32_t> reply() {
    // Two results are kept apart here: a call of the wrong shape fails in invoke() itself, while a
    // call with a wrong checksum returns 0 and has the status 12 in its reply.
    EXPECT_EQ(invoke(), 0u);
    const size_t size = outputs[0].size();
    // Both stand at the end of the first output: at 0 and 4 in a reply of 8 bytes, at 8 and 12 in
    // one of 16. An output shorter than 8 bytes would make the offset wrap round.
    return {fieldAt<uint32_t>(outputs[0], size - 8), fieldAt<uint32_t>(outputs[0], size - 4)};
  }

  uint32_t method;
  std::vector<ByteVector> inputs;
  std::vector<ByteVector> outputs;
  std::vector<sarvo_slot> outputHandles = {};
};

ByteVector words(std::initializer_list<uint32_t> values) { return ByteString().u32(values); }

// The header holds five lengths and then the checksum. Only the first length is not 0 here, as the
// request is 8 bytes long and the other areas are empty.
RawCall ping(uint32_t crc, uint32_t command = FLAT_DATA_TYPE_PING) {
  return {ZEMBA_METHOD_RUN, {words({8, 0, 0, 0, 0, crc}), Request(command), {}, {}}, {ByteVector(8), {}, {}}};
}

// The checksum covers the message and, after it, the first two words of the header, in that order.
RawCall config(const ByteVector& message) {
  const uint32_t length = message.size();
  const uint32_t crc = crcOf(ByteString().append(message).u32({length, 0}));
  return {ZEMBA_METHOD_CONFIG, {words({length, 0, crc}), message}, {ByteVector(8), {}}};
}

TEST_F(Skeleton, RefusesCallsOfTheWrongShape) {
  EXPECT_EQ(RawCall({10, {}, {}}).invoke(), 0x80000414);
  const ByteVector request = Request(FLAT_DATA_TYPE_PING);
  // Lengths that disagree with their buffers, mostly by one byte. Ten entries of 8 bytes need 80,
  // for example, and get 79; a header of 24 bytes comes with 23, and a reply of 16 has room for
  // 15.
  RawCall misshapen[] = {
      {ZEMBA_METHOD_OPEN, {words({3}), {'a', 'b', 'c'}}, {}, {{}}},
      {ZEMBA_METHOD_OPEN, {words({0}), {0}}, {}, {{}}},
      {ZEMBA_METHOD_OPEN, {words({2}), {0}}, {}, {{}}},
      {ZEMBA_METHOD_CLOSE, {}, {}},
      {ZEMBA_METHOD_CONFIG, {words({6, 0, 0}), ByteVector(5)}, {ByteVector(8), {}}},
      {ZEMBA_METHOD_TEARDOWN, {}, {ByteVector(7)}},
      {ZEMBA_METHOD_RUN, {ByteVector(23), request, {}, {}}, {ByteVector(8), {}, {}}},
      {ZEMBA_METHOD_RUN, {words({9, 0, 0, 0, 0, 0}), request, {}, {}}, {ByteVector(8), {}, {}}},
      {ZEMBA_METHOD_RUN, {words({8, 4, 2, 0, 0, 0}), request, ByteVector(4), {}}, {ByteVector(8), ByteVector(4), {}}},
      {ZEMBA_METHOD_RUN, {words({8, 0, 0, 0, 9, 0}), request, {}, {}}, {ByteVector(8), {}, ByteVector(8)}},
      {ZEMBA_METHOD_DMAHANDLES, {ByteVector(8)}, {ByteVector(16)}, {{.dma = {-1, 0}}}},
      {ZEMBA_METHOD_EXECUTE_DMAHANDLES, {words({10, 0}), ByteVector(79)}, {ByteVector(8)}},
      {ZEMBA_METHOD_SHARED_BUFFER, {ByteVector(28)}, {ByteVector(15)}},
  };
  for (RawCall& call : misshapen) EXPECT_EQ(call.invoke(), 0x8000040E) << &call - misshapen;

  sarvo_slot handle{.handle = 0};
  EXPECT_EQ(zemba_2_51_0_skel_handle_invoke(0, 0xE1000010, &handle), 0);
}

TEST_F(Skeleton, EveryMethodChecksItsRequest) {
  const sim::SharedBuffer buffer(64);
  // The shapes are right, so these calls get as far as the checksum, which is 1, or 0x01010101
  // where the whole input is filled with ones. The reply then has no checksum of its own.
  RawCall calls[] = {
      {ZEMBA_METHOD_CONFIG, {words({5, 0, 1}), {1, 0, 0, 0, 0}}, {ByteVector(8), {}}},
      ping(1),
      {ZEMBA_METHOD_DMAHANDLES, {words({1, 1})}, {ByteVector(16)}, {{.dma = {buffer.fd(), 0}}}},
      {ZEMBA_METHOD_CLEAN_DMAHANDLES, {ByteVector(36, 1)}, {ByteVector(8)}},
      {ZEMBA_METHOD_EXECUTE_DMAHANDLES, {words({9, 1}), ByteVector(72)}, {ByteVector(8)}},
      {ZEMBA_METHOD_START_POLLING, {ByteVector(24, 1)}, {ByteVector(8)}},
      {ZEMBA_METHOD_SHARED_BUFFER, {ByteVector(28, 1)}, {ByteVector(16)}},
  };
  for (RawCall& call : calls) EXPECT_EQ(call.reply(), std::pair(12u, 0u)) << call.method;
  EXPECT_TRUE(logged(" <E> zemba_2_51_0_transport_run crc check failure   crcTx:1\n"));
  EXPECT_FALSE(logged("Skel connection succeeded"));

  // The checksum runs over the request, {0, FLAT_DATA_TYPE_PING}, then its length of 8, then a
  // length of 0 for each of the two empty areas it covers.
  EXPECT_EQ(ping(crcOf(words({0, FLAT_DATA_TYPE_PING, 8, 0, 0}))).reply(), std::pair(0u, kCrcOfFourZeros));
  // A command that fails gets no reply checksum.
  constexpr uint32_t kNoCommand = 999;
  EXPECT_EQ(ping(crcOf(words({0, kNoCommand, 8, 0, 0})), kNoCommand).reply(),
            std::pair(uint32_t{VREK_COMMON_ERROR_NOT_SUPPORTED}, 0u));
  // This call has no input and so no checksum to get wrong, but its reply still bears one.
  EXPECT_EQ(RawCall({ZEMBA_METHOD_TEARDOWN, {}, {ByteVector(8)}}).reply(), std::pair(0u, kCrcOfFourZeros));
}

TEST_F(Skeleton, ChecksumsCanBeTurnedOffFromTheNextCallOn) {
  // A message no longer than its type is not read.
  EXPECT_EQ(config(words({2})).reply(), std::pair(0u, kCrcOfFourZeros));
  EXPECT_FALSE(logged("unknow msg type"));
  EXPECT_EQ(config({2, 0, 0, 0, 1}).reply(), std::pair(0u, kCrcOfFourZeros));
  EXPECT_TRUE(logged(" <E> Transport config unknow msg type\n"));
  // Type 1 with four bytes after it instead of one. It is answered with 0 but changes nothing, as
  // the ping below is still refused.
  EXPECT_EQ(config(words({1, 0})).reply().first, 0u);
  EXPECT_TRUE(logged("without msg data"));
  EXPECT_EQ(ping(1).reply().first, 12u);

  // The fifth byte is the switch. The reply to this call still has a checksum, and the reply to
  // the call that turns them on again has none, so a change first shows in the call after it. The
  // last ping finds the checks on again.
  EXPECT_EQ(config({1, 0, 0, 0, 0}).reply(), std::pair(0u, kCrcOfFourZeros));
  EXPECT_EQ(ping(1).reply(), std::pair(0u, 0u));
  EXPECT_EQ(config({1, 0, 0, 0, 9}).reply(), std::pair(0u, 0u));
  EXPECT_EQ(ping(1).reply().first, 12u);
}

TEST_F(Skeleton, CopiesTheStartOfAnAreaThatTravelsBothWays) {
  const ByteVector request = Request(FLAT_DATA_TYPE_DSP_ARCH_INFO);
  const ByteVector area = words({11, 22, 0, 0});
  // The checksum covers the area as it stands after the copy, at its full 16 bytes. The header
  // lets only 8 of the 12 input bytes through, so 33 is left out and the last two words count as
  // 0.
  const uint32_t crc = crcOf(ByteString().append(request).u32({8, 0}).append(area).u32({16}));
  RawCall call{ZEMBA_METHOD_RUN,
               {words({8, 0, 0, 8, 16, crc}), request, {}, words({11, 22, 33})},
               {ByteVector(8), {}, ByteVector(16)}};
  EXPECT_EQ(call.reply().first, 0u);
  // The first two words come back as they were copied in, and the command fills the last two.
  EXPECT_EQ(call.outputs[2], words({11, 22, 8 << 20, 8 << 20}));
}

TEST_F(Skeleton, MapsAWholeBufferByItsHandle) {
  const sim::SharedBuffer buffer(ByteVector(4096, 42));
  // The checksum takes the count as one byte, though the header sends it as a word. It also covers
  // the length of 4096, which the call does not state anywhere else.
  const uint32_t crc = crcOf(ByteString().u8({1}).u32({static_cast<uint32_t>(buffer.fd()), 0, 4096}));
  RawCall call{ZEMBA_METHOD_DMAHANDLES, {words({1, crc})}, {ByteVector(16)}, {{.dma = {buffer.fd(), 0}}}};
  const auto [status, replyCrc] = call.reply();
  ASSERT_EQ(status, 0u);
  // The 12 bytes are the address, 8 bytes long, and the status. The checksum itself follows them.
  EXPECT_EQ(replyCrc, crcOf(std::span(call.outputs[0]).first(12)));

  const uint64_t address = fieldAt(call.outputs[0], 0);
  EXPECT_EQ(resolve(address, 4096, Access::ReadWrite).value().back(), 42);
  EXPECT_EQ(unmapBuffer(SharedMemoryOp::Unmap, buffer.fd(), 4096, address), 0u);
  // The first unmapping ended the mapping, so the same request now finds nothing.
  EXPECT_EQ(unmapBuffer(SharedMemoryOp::Unmap, buffer.fd(), 4096, address), 8003u);
}

}  // namespace
}  // namespace vrek::testing::host
