/*
 * Sorts one tagged argument per call into the load request, or into the fields that wait until the
 * graph exists, such as the spill/fill buffer and the doorbells. deserialize_graph calls add for
 * each argument in turn and gives up at the first nonzero result, before anything is loaded. It
 * then derives the single-buffer setting from what was collected, and attaches the waiting buffers
 * after the load.
 */
#include "runtime_api/load_arguments.h"

#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "platform/cache.h"
#include "runtime_api/api_support.h"

namespace kivra {
namespace {

constexpr uint64_t kLastAddress = UINTPTR_MAX;

// One tagged buffer: its bytes, whether they fit the address space, and the lines that report either.
class Buffer {
 public:
  explicit Buffer(const velkor_nn_wide_iovec_t& iovec) : address_(iovec.address), length_(iovec.length) {}

  // Subtracts instead of adding, since address plus length could itself overflow. With 64-bit
  // addresses and a buffer 16 bytes below 2^64, the difference is 15: a length of 15 passes and 16
  // is refused.
  bool wraps() const { return length_ > kLastAddress - address_; }
  std::span<std::byte> bytes() const { return {reinterpret_cast<std::byte*>(address_), length_}; }

  // Logs that the argument was taken.
  std::span<std::byte> take(const char* name, int line, int level = VELKOR_LOG_VERBOSE) const {
    KIVRA_LOG(level, kApiSource, line, "%s = {0x%" PRIx64 ", %" PRIu64 "}\n", name, address_, length_);
    return bytes();
  }

  static int32_t refuse(const char* name, int line) {
    return KIVRA_FAIL(kApiFailure, kApiSource, line, "%s span is expected to be <= %" PRIu64 "\n", name, kLastAddress);
  }

 private:
  uint64_t address_;
  uint64_t length_;
};

}  // namespace

// A refusal leaves the fields set by earlier arguments as they are, so the whole object is to be
// dropped then.
int32_t LoadArguments::add(const velkor_nn_tagged_arg_t& argument) {
  const auto [address, length] = argument.payload.iovec;
  const Buffer buffer(argument.payload.iovec);
  switch (argument.tag) {
    case VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS:
      if (buffer.wraps()) return Buffer::refuse("IOVEC_PARAMS_WEIGHTS", 3107);
      request.params_weights = buffer.take("IOVEC_PARAMS_WEIGHTS", 3119);
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS:
      if (buffer.wraps()) return Buffer::refuse("IOVEC_WEIGHTS", 3150);
      request.weights = buffer.take("IOVEC_WEIGHTS", 3155);
      // deserialize_graph reads this flag to tell whether weights came apart from the graph. The
      // params weights have no flag: their data pointer is tested, so a null address there counts
      // as absent.
      has_weights = true;
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL:
      // The limit is 32 bits whatever the pointer width, the same range as the uint32_t length of
      // velkor_nn_set_shared_spillfill: 4294967295 passes, 4294967296 does not.
      if (length > UINT32_MAX) {
        return KIVRA_FAIL(kApiFailure, kApiSource, 3169,
                          "IOVEC_SPILL_FILL size is expected to be <= %u, actual = %" PRIu64 "\n", UINT32_MAX, length);
      }
      if (buffer.wraps()) return Buffer::refuse("IOVEC_SPILL_FILL", 3176);
      spill_fill = buffer.take("IOVEC_SPILL_FILL", 3180);
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_MC_METADATA:
      if (buffer.wraps()) {
        return KIVRA_FAIL(kApiFailure, kApiSource, 3137,
                          "IOVEC_MC_METADATA {0x%" PRIx64 ", %" PRIu64 "} span is expected to be <= %" PRIu64 "\n",
                          address, length, kLastAddress);
      }
      request.mc_metadata = buffer.take("IOVEC_MC_METADATA", 3142, VELKOR_LOG_DEBUG);
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_SINGLE_BUF:
      // Replaces the blob that deserialize_graph took from its plain parameters, as those are
      // stored before the arguments are sorted.
      request.serialized = buffer.take("IOVEC_SINGLE_BUF", 3187);
      os_dcache_inv(request.serialized.data(), request.serialized.size());
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE:
      if (buffer.wraps()) {
        return KIVRA_FAIL(kApiFailure, kApiSource, 3195,
                          "IOVEC_WEIGHTS_REPLACEABLE span {0x%" PRIx64 ", %" PRIu64 "} exceeds 4GiB space!\n", address,
                          length);
      }
      // Appended, not replaced: repeated entries add up in argument order, in the same list as
      // those of IOVEC_WEIGHTS_SHARED.
      request.named_weights.push_back(buffer.take("IOVEC_WEIGHTS_REPLACEABLE", 3200));
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_MC_SHARED_BUF:
      return KIVRA_FAIL(to_result(GraphStatus::Unsupported), kApiSource, 3222, "IOVEC_MC_SHARED_BUF not supported!\n");

    case VELKOR_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF:
      // Logged ahead of the check, so the values appear even when refused; bytes is then used
      // instead of take, which would log them again.
      KIVRA_VERBOSE(kApiSource, 3231, "IOVEC_SHARED_VTCM_BACKUP_BUF = {0x%" PRIX64 ", 0x%" PRIX64 "}\n", address,
                    length);
      if (buffer.wraps()) {
        return KIVRA_FAIL(kApiFailure, kApiSource, 3238,
                          "IOVEC_SHARED_VTCM_BACKUP_BUF out of 32-bit address space val: 0x%" PRIx64 ", len: %" PRIx64
                          "\n",
                          address, length);
      }
      request.vtcm_backup = buffer.bytes();
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED:
      request.named_weights.push_back(buffer.take("IOVEC_WEIGHTS_SHARED", 3245));
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_DOORBELLS:
      if (buffer.wraps()) {
        return KIVRA_FAIL(kApiFailure, kApiSource, 3257, "IOVEC_DOORBELLS span exceeds 4GiB/near address space\n");
      }
      // Once set, even to an empty span, this makes attach_shared_buffers hand it to the graph.
      // Left unset, a graph whose traits call for shared doorbells fails there.
      doorbells = buffer.take("IOVEC_DOORBELLS", 3261);
      return 0;

    case VELKOR_NN_ARG_TAG_ROOT_GRAPH:
      KIVRA_VERBOSE(kApiSource, 3266, "ROOT_GRAPH = 0x%" PRIx64 "\n", address);
      // Only a live graph's address is followed; any other is never read.
      root.emplace(GraphRegistry::instance().hold_handle(reinterpret_cast<const VelkorNNGraph*>(address)));
      // A bare pointer, valid only while the hold in root lasts, so this object must outlive the
      // load.
      request.root = root->get();
      if (request.root == nullptr) {
        return KIVRA_FAIL(kApiFailure, kApiSource, __LINE__, "ROOT_GRAPH 0x%" PRIx64 " is no live graph's\n", address);
      }
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_SHARED_TENSORS:
      // The buffer is logged but not kept. The flag alone makes attach_shared_buffers answer
      // Unsupported, after the load and the other attachments.
      buffer.take("IOVEC_SHARED_TENSORS", 3273);
      has_shared_tensors = true;
      return 0;

    case VELKOR_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER:
      request.persistent_buffer = buffer.take("PLACEHOLDER_BUFFER", 3123);
      return 0;

    case VELKOR_NN_ARG_TAG_PLACEHOLDER_INIT_DATA: {
      using Entry = velkor_nn_placeholder_init_entry_t;
      // The length is in bytes and the count rounds down, so room for two and a half entries gives
      // 2. A null address gives none, whatever its length.
      request.placeholder_init = {reinterpret_cast<const Entry*>(address), address != 0 ? length / sizeof(Entry) : 0};
      KIVRA_VERBOSE(kApiSource, 3130, "PLACEHOLDER_INIT_DATA = {%p, %zu entries}\n", request.placeholder_init.data(),
                    request.placeholder_init.size());
      return 0;
    }

    case VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED:
      request.demand_paged_weights = buffer.take("IOVEC_WEIGHTS_DEMAND_PAGED", 3251);
      return 0;

    default:
      // An unknown tag fails the load instead of being skipped.
      return KIVRA_FAIL(kApiFailure, kApiSource, 3293, "Unknown tag option in the arguments.\n");
  }
}

}  // namespace kivra
