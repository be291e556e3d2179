#include "platform/dma.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "sim/dma.h"
#include "testing/log_capture.h"

namespace kivra {
namespace {

using ByteVector = std::vector<uint8_t>;

// Never 0, and with no period that a stride here shares.
ByteVector pattern(size_t size) {
  ByteVector bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = 1 + i % 251;
  return bytes;
}

TEST(Dma, LinearCopiesMoveExactlyTheirLengthWhateverTheFlags) {
  const std::pair<size_t, uint32_t> cases[] = {{0, 0}, {100, 1}, {0x210000, 1}, {0xFFFF00, 1}, {0xFFFF01, 2}};
  const ByteVector source = pattern(0x1000000);
  for (const auto& [length, descriptors] : cases) {
    ByteVector expected(source.begin(), source.begin() + length);
    expected.resize(length + 16);

    DMA_Manager manager;
    ByteVector copy(expected.size());
    manager.wait_for(manager.do_memcpy(copy.data(), source.data(), length, kDmaSourceBypass | 2));
    EXPECT_TRUE(copy == expected) << length;
    EXPECT_EQ(manager.next_id(), descriptors) << length;

    copy.assign(copy.size(), 0);
    dmaCopySync(copy.data(), source.data(), length);
    EXPECT_TRUE(copy == expected) << length;
  }
}

TEST(Dma, RowCopiesArriveIntactBeyondTheLimitsOfADescriptor) {
  const struct {
    uint32_t width, height, destination_stride, source_stride, descriptors;
  } cases[] = {
      {100, 70'000, 104, 101, 2}, {100, 3, 65'535, 100, 1}, {100, 3, 65'536, 100, 3},
      {7, 300, 8, 65'536, 300},   {5, 4, 9, 0, 1},          {0x10000, 2, 0x10001, 0x10000, 2},
      {10, 0, 10, 10, 0},
  };
  for (const auto& [width, height, destination_stride, source_stride, descriptors] : cases) {
    SCOPED_TRACE(testing::Message() << width << " x " << height << ", stride " << destination_stride);
    const ByteVector source = pattern(height * source_stride + width);
    ByteVector expected(height * destination_stride + width);
    for (size_t row = 0; row < height; ++row) {
      std::memcpy(&expected[row * destination_stride], &source[row * source_stride], width);
    }

    // No descriptor holds more rows than a descriptor can.
    uint32_t most_rows = 0;
    velkor_dma_watch(
        [](const velkor_dma_descriptor* descriptor, void* most) {
          uint32_t& rows = *static_cast<uint32_t*>(most);
          rows = std::max(rows, descriptor->rows);
        },
        &most_rows);
    DMA_Manager manager;
    ByteVector copy(expected.size());
    manager.do_memcpy2d(copy.data(), source.data(), width, height, destination_stride, source_stride);
    manager.wait_all();
    velkor_dma_watch(nullptr, nullptr);
    EXPECT_TRUE(copy == expected);
    EXPECT_EQ(manager.next_id(), descriptors);
    EXPECT_LE(most_rows, 0xFFFFu);

    copy.assign(copy.size(), 0);
    OverlappedDMA().issue_memcpy2d(copy.data(), source.data(), width, height, destination_stride, source_stride);
    EXPECT_TRUE(copy == expected);
  }
}

TEST(Dma, ThreadsCanShareOneRing) {
  const ByteVector source = pattern(20000);
  DMA_Manager manager;
  const auto copy_bytewise = [&] {
    ByteVector copy(source.size());
    for (size_t i = 0; i < source.size(); ++i) manager.wait_for(manager.do_memcpy(&copy[i], &source[i], 1));
    EXPECT_EQ(copy, source);
  };
  std::thread other(copy_bytewise);
  copy_bytewise();
  other.join();
  EXPECT_EQ(manager.next_id(), 2 * source.size());
}

TEST(Dma, AnEngineErrorEndsTheWaitAndOnlyIdsInTheRingAreWaitedFor) {
  vrek::testing::LogCapture log;
  DMA_Manager manager;
  uint8_t bytes[2] = {};
  const dma_id_t old = manager.do_memcpy(bytes, bytes + 1, 1);
  for (int i = 0; i < 255; ++i) manager.do_memcpy(bytes, bytes + 1, 1);
  const dma_id_t refused = manager.do_memcpy(bytes, nullptr, 1);

  // All three ids name one slot.
  manager.wait_for(old);
  manager.wait_for(refused + 256);
  EXPECT_EQ(log.text(), "");
  manager.wait_for(refused);
  EXPECT_THAT(log.text(), testing::StartsWith("portable_dma:291::ERROR:dma is in error state, dm0 0x2 desc 0x"));
  EXPECT_GT(manager.wait_cycles(), 0u);

  log.clear();
  OverlappedDMA().issue_memcpy(nullptr, bytes, 1);
  EXPECT_TRUE(log.contains("dma is in error state"));
}

}  // namespace
}  // namespace kivra
