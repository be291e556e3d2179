// The mapping calls of the stand-in platform, as the runtime makes them.
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <unistd.h>

#include "sim/mapping.h"
#include "sim/shared_buffer.h"

namespace sim_window {
namespace {

constexpr uint32_t kSize = 0x10000;
constexpr uint32_t kReadWrite = LIRPA_PROT_READ | LIRPA_PROT_WRITE;

const uint32_t kPage = static_cast<uint32_t>(getpagesize());

class Window : public ::testing::Test {
 protected:
  ~Window() override { EXPECT_EQ(sim::window_use(), sim::WindowUse{}); }

  int request(LIRPA_mem_request_kind_t kind, uint64_t& address, uint64_t size = kSize, uint64_t offset = 0,
              uint32_t protection = kReadWrite) {
    LIRPA_mem_request_t request = {
        .kind = kind, .address = address, .size = size, .protection = protection, .fd = buffer.fd(), .offset = offset};
    const int result = LIRPA_mem_request(&request);
    address = request.address;
    return result;
  }

  sim::SharedBuffer buffer{kSize};
};

TEST_F(Window, MapsOnlyPagesOfTheBuffer) {
  const struct {
    uint64_t offset;
    uint32_t size;
    bool mapped;
  } cases[] = {
      {kSize - kPage, kPage, true}, {kSize - 100, 100, true},    {kSize, kPage, false},
      {kSize - 100, 101, false},    {kSize - 100, kPage, false}, {2 * kSize, 1, false},
  };
  for (const auto& [offset, size, mapped] : cases) {
    const uint32_t address = LIRPA_mmap(size, kReadWrite, buffer.fd(), offset);
    EXPECT_EQ(address != LIRPA_MAP_FAILED, mapped) << offset << " " << size;
    if (address != LIRPA_MAP_FAILED) {
      EXPECT_EQ(LIRPA_munmap(address, size), 0);
    }
  }
}

// An overrun of one mapping meets no other.
TEST_F(Window, LeavesAnUnmappedPageBehindEachMapping) {
  const uint32_t first = LIRPA_mmap(kSize, kReadWrite, buffer.fd(), 0);
  const uint32_t second = LIRPA_mmap(kSize, kReadWrite, buffer.fd(), 0);
  ASSERT_NE(first, LIRPA_MAP_FAILED);
  ASSERT_NE(second, LIRPA_MAP_FAILED);
  EXPECT_GE(second - first, kSize + kPage);
  EXPECT_EQ(LIRPA_window_pointer(first + kSize, 1, LIRPA_PROT_READ), nullptr);

  // A gap as large as the mapping alone is too small.
  ASSERT_EQ(LIRPA_munmap(first, kSize), 0);
  const sim::SharedBuffer larger(kSize + kPage);
  const uint32_t third = LIRPA_mmap(kSize + kPage, kReadWrite, larger.fd(), 0);
  EXPECT_GT(third, second);
  EXPECT_EQ(LIRPA_munmap(second, kSize), 0);
  EXPECT_EQ(LIRPA_munmap(third, kSize + kPage), 0);
}

TEST_F(Window, UnmapsWhatWasMappedAndNoMore) {
  const uint32_t address = LIRPA_mmap(100, kReadWrite, buffer.fd(), 0);
  EXPECT_NE(LIRPA_munmap(address, kPage + 1), 0);
  EXPECT_NE(LIRPA_munmap(address + 1, 99), 0);
  EXPECT_EQ(LIRPA_munmap(address, kPage), 0) << "the whole of its page";

  uint64_t reserved = 0;
  ASSERT_EQ(request(LIRPA_MEM_RESERVE, reserved, 2 * kSize), 0);
  uint64_t inside = reserved;
  ASSERT_EQ(request(LIRPA_MEM_MAP_RESERVED, inside), 0);
  EXPECT_NE(LIRPA_munmap(inside, kSize), 0) << "a mapping of a reservation goes with it";
  EXPECT_EQ(request(LIRPA_MEM_UNMAP_RESERVED, inside), 0);

  const uint32_t plain = LIRPA_mmap(kSize, kReadWrite, buffer.fd(), 0);
  uint64_t notReserved = plain;
  EXPECT_NE(request(LIRPA_MEM_RELEASE_RESERVED, notReserved), 0);
  EXPECT_EQ(LIRPA_munmap(plain, kSize), 0);
  EXPECT_EQ(request(LIRPA_MEM_RELEASE_RESERVED, reserved), 0);
}

TEST_F(Window, MapsInsideAReservationOnlyWhatFitsIt) {
  uint64_t reserved = 0;
  ASSERT_EQ(request(LIRPA_MEM_RESERVE, reserved, 2 * kSize), 0);
  EXPECT_EQ(sim::window_use(), (sim::WindowUse{.mappings = 0, .reservations = 1, .references = 0}));
  const struct {
    uint64_t at;
    uint64_t offset;
    uint32_t protection;
    bool mapped;
  } cases[] = {
      {kSize + kPage, 0, kReadWrite, false},  // one page past the end
      {100, 0, kReadWrite, false},            // not where the offset's place in its page says
      {100, 100, kReadWrite, true},
      {100, 100, LIRPA_PROT_READ, false},  // the same buffer again, but not as it is mapped
      {100, 100, kReadWrite, true},
  };
  for (const auto& [at, offset, protection, mapped] : cases) {
    uint64_t address = reserved + at;
    EXPECT_EQ(request(LIRPA_MEM_MAP_RESERVED, address, kSize - offset, offset, protection) == 0, mapped)
        << at << " " << offset << " " << protection;
  }
  uint64_t address = reserved + 100;
  EXPECT_EQ(request(LIRPA_MEM_UNMAP_RESERVED, address), 0);
  EXPECT_TRUE(LIRPA_window_pointer(address, 1, LIRPA_PROT_READ)) << "it was mapped twice";
  EXPECT_EQ(request(LIRPA_MEM_RELEASE_RESERVED, reserved), 0);
}

TEST_F(Window, GivesTheLatestMappingOfABuffer) {
  const uint32_t first = LIRPA_mmap(kSize, kReadWrite, buffer.fd(), 0);
  const uint32_t second = LIRPA_mmap(kSize, kReadWrite, buffer.fd(), 0);
  ASSERT_EQ(LIRPA_munmap(first, kSize), 0);
  const uint32_t third = LIRPA_mmap(kSize, kReadWrite, buffer.fd(), 0);
  ASSERT_LT(third, second) << "the first one's place was free again";

  uint64_t latest = 0;
  ASSERT_EQ(LIRPA_mmap_get(buffer.fd(), &latest, nullptr), 0);
  EXPECT_EQ(latest, third);
  EXPECT_EQ(LIRPA_munmap(second, kSize), 0);
  EXPECT_EQ(LIRPA_window_pointer(second, 1, LIRPA_PROT_READ), nullptr) << "the reference keeps only the last one";
  EXPECT_EQ(LIRPA_munmap(third, kSize), 0);
  EXPECT_NE(LIRPA_window_pointer(third, 1, LIRPA_PROT_READ), nullptr);
  EXPECT_EQ(LIRPA_mmap_put(buffer.fd()), 0);
  EXPECT_EQ(LIRPA_munmap(third, kSize), 0);
}

TEST_F(Window, TellsTheSizeOnlyOfABufferThatItCouldMap) {
  uint32_t size = 0;
  ASSERT_EQ(adsp_mmap_fd_getinfo(buffer.fd(), &size), 0);
  EXPECT_EQ(size, kSize);
  const int huge = memfd_create("huge", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(huge, (off_t{1} << 32) + kSize), 0);
  size = 0;
  EXPECT_NE(adsp_mmap_fd_getinfo(huge, &size), 0);
  EXPECT_EQ(size, 0u);
  close(huge);
}

TEST_F(Window, AReadOnlyMappingCannotBeWritten) {
  const uint32_t address = LIRPA_mmap(kSize, LIRPA_PROT_READ, buffer.fd(), 0);
  uint8_t* const bytes = LIRPA_window_pointer(address, kSize, LIRPA_PROT_READ);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(LIRPA_window_pointer(address, kSize, kReadWrite), nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(*static_cast<volatile uint8_t*>(bytes) = 1, "");
  EXPECT_EQ(LIRPA_munmap(address, kSize), 0);
}

}  // namespace
}  // namespace sim_window
