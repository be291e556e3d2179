#include "platform/shared_memory.h"

#include <gmock/gmock.h>

#include "sim/mapping.h"
#include "sim/optional.h"
#include "sim/shared_buffer.h"
#include "testing/log_capture.h"

namespace vrek {
namespace {

constexpr uint64_t kSize = 0x10000;
constexpr Vrek_ErrorHandle_t kFailed = 8003;

// Operations are given by the numbers that the host sends.
class SharedMemory : public ::testing::Test {
 protected:
  ~SharedMemory() override {
    EXPECT_EQ(sim::window_use(), sim::WindowUse{});
    EXPECT_EQ(getSharedMemoryMappedBytes32(), 0u);
  }

  Vrek_ErrorHandle_t mod(uint32_t op, uint64_t& slot, uint64_t size = kSize, uint64_t offset = 0) {
    return sharedMemoryMod(SharedMemoryOp{op}, buffer.fd(), size, offset, &slot);
  }

  testing::LogCapture log;
  sim::SharedBuffer buffer{kSize};
  uint64_t address = 0;
};

TEST_F(SharedMemory, EachSideSeesTheOthersWritesUnderTheAccessOfTheMapping) {
  const std::pair<uint32_t, bool> cases[] = {{1, true},  {2, true},  {16, true}, {17, true},
                                             {7, false}, {8, false}, {18, false}};
  for (const auto& [op, writable] : cases) {
    SCOPED_TRACE(op);
    ASSERT_EQ(mod(op, address, 100, 5000), 0u);
    EXPECT_LE(address, UINT32_MAX);
    EXPECT_EQ(getSharedMemoryMappedBytes32(), 100u);
    const std::span<uint8_t> bytes = resolve(address, 100, Access::Read).value();
    EXPECT_EQ(kivra::dsp_address_of(&bytes[7]), address + 7);
    buffer.data()[5099] = op;
    EXPECT_EQ(bytes[99], op);

    ASSERT_EQ(resolve(address, 100, Access::ReadWrite).has_value(), writable);
    if (writable) bytes[0] = op;
    EXPECT_EQ(buffer.data()[5000] == op, writable);
    EXPECT_EQ(mod(3, address, 100), 0u);
    EXPECT_FALSE(resolve(address, 1, Access::Read));
  }
}

TEST_F(SharedMemory, OnlyMappedBytesResolve) {
  ASSERT_EQ(mod(1, address, 100), 0u);
  const std::pair<uint64_t, uint64_t> outside[] = {{address - 1, 2},
                                                   {address, 101},
                                                   {address + 100, 1},
                                                   {address + 1, UINT64_MAX},
                                                   {address + (1ull << 32), 1},
                                                   {0, 1}};
  for (const auto& [start, length] : outside) EXPECT_FALSE(resolve(start, length, Access::Read)) << start;
  EXPECT_TRUE(resolve(0, 0, Access::Read));
  EXPECT_EQ(kivra::dsp_address_of(buffer.data()), 0u);

  uint64_t alias = address + (1ull << 32);
  EXPECT_EQ(mod(3, alias, 100), kFailed);
  EXPECT_EQ(mod(3, address, 100), 0u);
  EXPECT_EQ(mod(3, address, 100), kFailed);
}

TEST_F(SharedMemory, RefusalsSayWhy) {
  const struct {
    uint32_t op;
    uint64_t size;
    const char* hidden;
    const char* text;
  } cases[] = {
      {10, kSize, "", " <E> sharedMemoryMod failed unknown mod 10\n"},
      {1, 2 * kSize, "", " <E> LIRPA map failed.\n"},
      {1, 3ull << 30, "", " <E> LIRPA map failed.\n"},
      {1, 3ull << 30, "LIRPA_munmap2", "Cannot map larger than 2GB\n"},
      {1, (1ull << 32) + 1, "", "Cannot map larger than 4GB\n"},
      {3, 3ull << 30, "LIRPA_mmap2", "Cannot unmap larger than 2GB\n"},
      {5, kSize, "", " <E> LIRPA_mmap_put failed"},
      {9, 5ull << 30, "", " <E> Reservation of DSP VA failed"},
      {15, kSize, "", " <E> Map reserved DSP VA failed"},
  };
  for (const auto& [op, size, function, text] : cases) {
    log.clear();
    const sim::HiddenFunction hidden(function);
    EXPECT_EQ(mod(op, address, size), kFailed);
    EXPECT_THAT(log.text(), ::testing::HasSubstr(text));
  }
  EXPECT_EQ(sharedMemoryMod(SharedMemoryOp::Map, -1, 1, 0, &address), kFailed);
  EXPECT_EQ(sharedMemoryMod(SharedMemoryOp::Unmap, buffer.fd(), 1, 0, nullptr), kFailed);

  const sim::FailingFunction failing("LIRPA_mmap_get");
  EXPECT_EQ(mod(4, address), kFailed);
  EXPECT_TRUE(log.contains("failed, unmap buffer\n"));
}

TEST_F(SharedMemory, ABufferStaysMappedUntilItsLastDeregistration) {
  for (const uint32_t first_op : {4, 6}) {
    uint64_t again = 0;
    ASSERT_EQ(mod(first_op, address), 0u);
    ASSERT_EQ(mod(6, again), 0u);
    EXPECT_EQ(again, address);
    EXPECT_NE(getPhysicalAddressOfFd(buffer.fd()), 0u);
    EXPECT_EQ(mod(5, address, 56), 0u);
    EXPECT_TRUE(resolve(address, kSize, Access::ReadWrite));
    EXPECT_EQ(mod(5, address, 56), 0u);
    EXPECT_FALSE(resolve(address, 1, Access::Read));
  }
}

TEST_F(SharedMemory, BuffersComeAndGoInsideAReservedRange) {
  ASSERT_EQ(mod(9, address, 3 * kSize), 0u);
  uint64_t second = address + kSize;
  uint64_t overlapping = address + kSize / 2;
  uint64_t overhanging = address + 5 * kSize / 2;
  EXPECT_FALSE(resolve(address, 1, Access::Read));
  ASSERT_EQ(mod(15, address), 0u);
  EXPECT_EQ(mod(15, overlapping), kFailed);
  EXPECT_EQ(mod(15, overhanging), kFailed);
  ASSERT_EQ(mod(19, second), 0u);
  EXPECT_FALSE(resolve(address, 2 * kSize, Access::ReadWrite));

  const std::span<uint8_t> both = resolve(address, 2 * kSize, Access::Read).value();
  buffer.data()[3] = 42;
  EXPECT_EQ(both[3], 42);
  EXPECT_EQ(both[kSize + 3], 42);

  // Two executions that overlap each map and unmap the weights that they share.
  EXPECT_EQ(mod(15, address), 0u);
  EXPECT_EQ(mod(13, address), 0u);
  EXPECT_TRUE(resolve(address, 1, Access::Read));
  EXPECT_EQ(mod(13, address), 0u);
  EXPECT_FALSE(resolve(address, 1, Access::Read));
  EXPECT_EQ(mod(14, address), 0u);
}

TEST_F(SharedMemory, WithoutReservationsOnlyReservingFails) {
  const sim::HiddenFunction hidden("LIRPA_mem_request");
  address = 1;
  EXPECT_EQ(mod(23, address), kFailed);
  EXPECT_EQ(address, 0u);
  for (const uint32_t op : {11, 20, 13, 14}) EXPECT_EQ(mod(op, address), 0u);
}

TEST_F(SharedMemory, TheGraphRuntimeMapsByTheHostsModes) {
  const std::tuple<int, bool, bool> cases[] = {
      {1, false, false}, {2, false, true}, {4, false, false}, {4, true, true}, {9, false, true}};
  for (const auto& [access, forced, writable] : cases) {
    address = kivra::nn_dma_mmap(buffer.fd(), kSize, access, forced);
    EXPECT_TRUE(resolve(address, kSize, Access::Read));
    EXPECT_EQ(resolve(address, kSize, Access::ReadWrite).has_value(), writable) << access;
    EXPECT_EQ(kivra::nn_dma_munmap(address, kSize), 0);
  }
  EXPECT_EQ(kivra::nn_dma_mmap(buffer.fd(), (4ull << 30) + 1, 2, false), 0u);
  EXPECT_EQ(kivra::nn_dma_mmap(-1, kSize, 2, false), 0u);
}

}  // namespace
}  // namespace vrek
