#include "platform/dsp_queue.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "sim/dspqueue.h"
#include "sim/remote.h"
#include "sim/status.h"
#include "testing/log_capture.h"
#include "tests/platform/eventually.h"

namespace vrek {
namespace {

using ::testing::ElementsAre;
using enum DspQueueStatus;

constexpr dspqueue_buffer kBuffer{.fd = 5, .size = 64, .offset = 128};

TEST(DspQueue, CarriesMessagesAndBuffersBothWays) {
  sim::HostQueue host(1);
  DspQueue queue;
  ASSERT_EQ(dspQueueImport(host.id(), queue, nullptr), Ok);
  EXPECT_EQ(queue.id, host.id());

  uint8_t message[4] = {};
  DspQueuePacket packet;
  EXPECT_EQ(dspQueueReadNoBlock(queue.handle, 2, message, packet), WouldBlock);
  ASSERT_TRUE(host.write({.message = {1, 2, 3}, .buffers = {kBuffer}, .flags = 6}));
  EXPECT_EQ(dspQueueRead(queue.handle, 0, message, packet), BufferTooSmall);
  EXPECT_EQ(dspQueueRead(queue.handle, 2, std::span(message).first(2), packet), BufferTooSmall);
  ASSERT_EQ(dspQueueRead(queue.handle, 2, message, packet), Ok);
  EXPECT_THAT(packet, ::testing::FieldsAre(6, ElementsAre(kBuffer), 3));

  uint32_t flags = 1;
  EXPECT_EQ(dspQueueWrite(queue.handle, flags, {}, message), Ok);
  EXPECT_EQ(dspQueueWriteNoBlock(queue.handle, flags, {}, message), WouldBlock);
  EXPECT_THAT(host.read().value(), ::testing::FieldsAre(ElementsAre(1, 2, 3, 0), ElementsAre(), 1));
  EXPECT_EQ(dspQueueWriteNoBlock(queue.handle, flags, packet.buffers, {}), Ok);
  EXPECT_THAT(host.read().value(), ::testing::FieldsAre(ElementsAre(), ElementsAre(kBuffer), 3));

  DspQueue second;
  EXPECT_EQ(dspQueueImport(host.id(), second, nullptr), BadState);
  EXPECT_EQ(dspQueueClose(queue.handle), Ok);
  EXPECT_EQ(dspQueueClose(queue.handle), BadArgument);
}

// A caller that passes no list has no room in it, whatever count it names.
TEST(DspQueue, ReadsIntoNoListThatWasNotGiven) {
  sim::HostQueue host(1);
  DspQueue queue;
  ASSERT_EQ(dspQueueImport(host.id(), queue, nullptr), Ok);
  ASSERT_TRUE(host.write({.message = {1, 2}, .buffers = {kBuffer}, .flags = 6}));
  EXPECT_FALSE(host.write({.flags = 7}, 0)) << "it holds one";
  uint32_t flags = 0;
  uint32_t count = 0;
  uint32_t length = 0;
  uint8_t message[4] = {};
  dspqueue_buffer buffers[2] = {};
  EXPECT_NE(dspqueue_read(queue.handle, &flags, 2, &count, nullptr, 4, &length, message, 0), 0);
  EXPECT_NE(dspqueue_read(queue.handle, &flags, 2, &count, buffers, 4, &length, nullptr, 0), 0);
  ASSERT_EQ(dspqueue_read(queue.handle, &flags, 2, &count, buffers, 4, &length, message, 0), 0);
  EXPECT_EQ(flags, 6u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(buffers[0].offset, kBuffer.offset);

  // The first failure is the one that stays.
  host.fail(104);
  host.fail(105);
  EXPECT_EQ(dspqueue_read(queue.handle, &flags, 2, &count, buffers, 4, &length, message, 0), 104);
  EXPECT_EQ(dspQueueClose(queue.handle), Ok);
}

// A reader that cannot take a packet whole still takes it out, sees its head and its true size, and reaches the next.
TEST(DspQueue, TakesOutAPacketThatDoesNotFit) {
  sim::HostQueue host;
  DspQueue queue;
  ASSERT_EQ(dspQueueImport(host.id(), queue, nullptr), Ok);
  ASSERT_TRUE(host.write({.message = {1, 2, 3, 4, 5, 6}, .flags = 6}));
  ASSERT_TRUE(host.write({.message = {7}, .buffers = {kBuffer, kBuffer}}));
  ASSERT_TRUE(host.write({.message = {8, 9}}));
  uint32_t count = 0;
  uint32_t length = 0;
  uint8_t message[4] = {};
  dspqueue_buffer buffer{};
  EXPECT_EQ(dspqueue_take_noblock(queue.handle, nullptr, 1, &count, &buffer, 4, &length, message),
            LIRPA_ERROR_BUFFER_TOO_SMALL);
  EXPECT_THAT(message, ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(dspqueue_take_noblock(queue.handle, nullptr, 1, &count, &buffer, 4, &length, message),
            LIRPA_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(buffer, kBuffer);
  EXPECT_EQ(dspqueue_take_noblock(queue.handle, nullptr, 1, &count, &buffer, 4, &length, message), 0);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(dspqueue_take_noblock(queue.handle, nullptr, 1, &count, &buffer, 4, &length, message),
            DSPQUEUE_ERROR_WOULD_BLOCK);
  EXPECT_EQ(dspQueueClose(queue.handle), Ok);
}

// A callback that reads what is there is not called again for the packets that it read.
TEST(DspQueue, AnnouncesOnlyPacketsThatAreStillUnread) {
  sim::HostQueue host(4);
  for (uint32_t number = 0; number < 3; ++number) ASSERT_TRUE(host.write({.flags = number}));
  DspQueue queue;
  std::atomic<int> read = 0;
  std::atomic<int> empty = 0;
  DspQueueCallbacks drain{.onMessage = [&](DspQueueStatus, int) {
    DspQueuePacket packet;
    int taken = 0;
    while (dspQueueReadNoBlock(queue.handle, 0, {}, packet) == Ok) ++taken;
    read += taken;
    if (taken == 0) ++empty;
  }};
  ASSERT_EQ(dspQueueImport(host.id(), queue, &drain), Ok);
  EXPECT_TRUE(eventually([&] { return read == 3; }));
  ASSERT_TRUE(host.write({.flags = 3}));
  EXPECT_TRUE(eventually([&] { return read == 4; }));
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(dspQueueClose(queue.handle), Ok);
}

// The callback takes one packet a call, so a lost wake-up leaves a packet without its reply.
TEST(DspQueue, CallsBackOnItsOwnThreadForEveryPacketInOrder) {
  sim::HostQueue host(4);
  DspQueue queue;
  const auto host_thread = std::this_thread::get_id();
  DspQueueCallbacks echo{.onMessage = [&](DspQueueStatus status, int) {
    EXPECT_EQ(status, Ok);
    EXPECT_NE(std::this_thread::get_id(), host_thread);
    DspQueuePacket packet;
    EXPECT_EQ(dspQueueReadNoBlock(queue.handle, 0, {}, packet), Ok);
    dspQueueWrite(queue.handle, packet.flags, {}, {});
  }};

  constexpr uint32_t kPackets = 500;
  host.write({.flags = 0});
  ASSERT_EQ(dspQueueImport(host.id(), queue, &echo), Ok);
  const std::jthread writer([&] {
    for (uint32_t number = 1; number < kPackets; ++number) host.write({.flags = number});
  });
  for (uint32_t number = 0; number < kPackets; ++number) ASSERT_EQ(host.read().value().flags, number);
  EXPECT_EQ(dspQueueClose(queue.handle), Ok);
}

TEST(DspQueue, LosingTheHostReachesTheErrorHandlerWhichMayClose) {
  DspQueue queue;
  std::atomic<DspQueueStatus> reported = Ok;
  static DspQueueCallbacks callbacks;  // Its handler is still returning when the test ends.
  callbacks.onError = [&](DspQueueStatus status, int result) {
    EXPECT_EQ(result, 104);
    EXPECT_EQ(dspQueueClose(queue.handle), Ok);
    reported = status;
  };
  {
    const sim::HostQueue host;
    ASSERT_EQ(dspQueueImport(host.id(), queue, &callbacks), Ok);
  }
  EXPECT_TRUE(eventually([&] { return reported == ConnectionReset; }));
}

TEST(DspQueue, ClosingInterruptsABlockedCallback) {
  sim::HostQueue host;
  DspQueue queue;
  std::atomic<bool> reading = false;
  DspQueueStatus second_read = Ok;
  DspQueueCallbacks read_twice{.onMessage = [&](DspQueueStatus, int) {
    DspQueuePacket packet;
    dspQueueRead(queue.handle, 0, {}, packet);
    reading = true;
    second_read = dspQueueRead(queue.handle, 0, {}, packet);
  }};
  ASSERT_EQ(dspQueueImport(host.id(), queue, &read_twice), Ok);
  host.write({});
  EXPECT_TRUE(eventually([&] { return reading.load(); }));
  EXPECT_EQ(dspQueueClose(queue.handle), Ok);
  EXPECT_THAT(second_read, ::testing::AnyOf(Interrupted, BadArgument));
}

TEST(DspQueue, FoldsResultsAndRefusesANullQueue) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},          {0x204, 1},      {46, 2},         {104, 3},        {1, 4},           {0x20E, 4},
      {0x8000040E, 6}, {0x80000448, 7}, {0x80000410, 8}, {0x8000040D, 9}, {0x8000040C, 10}, {0x8000042E, 4},
  };
  for (const auto& [result, status] : cases) EXPECT_EQ(mapDspQueueError(result), DspQueueStatus{status}) << result;

  const testing::LogCapture log;
  DspQueuePacket packet;
  EXPECT_EQ(dspQueueReadNoBlock(0, 0, {}, packet), DspQueueStatus{5});
  EXPECT_EQ(log.text(), "[1]  <E> Invalid Queue passed to dspQueueReadNoBlock\n");
}

TEST(RemoteCall, LaysOutItsSlotsAndCountsThem) {
  const uint8_t input[] = {1, 2, 3};
  uint8_t output[1] = {};
  sim::RemoteCall call{.method = 5,
                       .inputs = {{}, input},
                       .outputs = {output},
                       .input_handles = {{.handle = 30}},
                       .output_handles = {{.handle = 0}}};
  const auto skeleton = [](uint64_t handle, uint32_t scalars, sarvo_slot* slots) {
    EXPECT_EQ(scalars, 0x05020111u);
    EXPECT_THAT(sarvo_scalars::unpack(scalars | 0xE0000000), ::testing::FieldsAre(5, 2, 1, 1, 1));
    *static_cast<uint8_t*>(slots[2].buffer.data) = slots[1].buffer.size;
    slots[4].handle = slots[3].handle + handle;
    return 7;
  };
  EXPECT_EQ(call.invoke(skeleton, 12), 7);
  EXPECT_EQ(output[0], 3);
  EXPECT_EQ(call.output_handles[0].handle, 42u);
}

}  // namespace
}  // namespace vrek
