// Graphs that write straight into each other's memory hand a buffer over in three steps: the receiver says that it is
// ready ("@McRecvRdy"), the sender waits for that, copies and rings ("@McSend"), and the receiver waits for the ring
// ("@McRecvDone", "@McRecvDone2"). The table of a send is
//
//   waits     a word of 0 for none. Otherwise bit 31 if another follows, a doorbell in bits 21-30 and the minimum in
//             bits 0-20; or no doorbell there, the doorbell in bits 0-20 and the minimum in a word of its own
//   counts    of copies, and of posts
//   copies    the mcid and the offset of the destination, the offset in this graph's VTCM, the length
//   posts     ((value - 1) << 8) | mcid; the doorbell

#include <vector>

#include "graph/exec/executor.h"
#include "graph/runtime_ops/op_payload.h"
#include "ops_framework/op_info.h"
#include "platform/align.h"
#include "platform/log.h"

// Logs a line that starts with the core and the vector context of `executor`.
#define MC_LOG(executor, line, format, ...)                                               \
  KIVRA_VERBOSE("mc_ops", line, "MC ID %u:%u: " format, (executor).multicore().core_id(), \
                vxu_of((executor).options()) __VA_OPT__(, ) __VA_ARGS__)

namespace kivra {
namespace {

class McSendOp final : public MetaOpBase {
 public:
  explicit McSendOp(Deserz& reader) {
    WordStream table = read_payload(reader);
    read_waits(table);
    const auto [copy_count, post_count] = table.read_words<2>();
    for (uint32_t i = 0; i < copy_count; ++i) copies_.push_back(table.read<Copy>());
    for (uint32_t i = 0; i < post_count; ++i) {
      const auto [word, doorbell] = table.read_words<2>();
      posts_.push_back({.mcid = word & 0xFF, .doorbell = doorbell, .value = (word >> 8) + 1});
    }
  }

  uint32_t flags() const override { return op_flags::kVector; }

  GraphStatus execute(GraphHandle& graph, OsS) const override {
    Executor& executor = Executor::of(graph);
    GraphStatus status = wait(executor);
    if (!failed(status)) status = copy(executor);
    if (!failed(status)) status = post(executor);
    if (!failed(status)) MC_LOG(executor, 184, "Send (%p):  Done\n", shown());
    return ignoring_abort(status);
  }

 private:
  struct Copy {
    uint32_t mcid;
    uint32_t destination_offset;
    uint32_t source_offset;
    uint32_t length;
  };

  struct Post {
    uint32_t mcid;
    uint32_t doorbell;
    uint32_t value;
  };

  const void* shown() const { return this; }

  void read_waits(WordStream& table) {
    constexpr uint32_t kAnotherFollows = 1u << 31;
    constexpr uint32_t kDoorbellShift = 21;
    uint32_t word = table.read_u32();
    if (word == 0) return;
    for (;; word = table.read_u32()) {
      const uint32_t doorbell = (word & ~kAnotherFollows) >> kDoorbellShift;
      const uint32_t low_bits = word % (1u << kDoorbellShift);
      waits_.push_back(doorbell != 0 ? DoorbellWait{doorbell, low_bits} : DoorbellWait{low_bits, table.read_u32()});
      if (!(word & kAnotherFollows)) return;
    }
  }

  static GraphStatus report_abort(GraphStatus status, int line) {
    if (status == GraphStatus::Aborted) KIVRA_DEBUG("mc_ops", line, "wait in McSend cancelled due to abort\n");
    return status;
  }

  GraphStatus wait(Executor& executor) const {
    for (const auto& [doorbell, minimum] : waits_) {
      MC_LOG(executor, 105, "Send (%p):  Waiting on progress [%u] >= %u\n", shown(), doorbell, minimum);
      const GraphStatus status = executor.multicore().doorbell_wait(doorbell, minimum, executor.stop_word());
      if (failed(status)) return report_abort(status, 108);
    }
    return GraphStatus::Ok;
  }

  GraphStatus copy(Executor& executor) const {
    MC_LOG(executor, 119, "Send (via udma) (%p):  Starting copies (%zu cpy, %zu done)\n", shown(), copies_.size(),
           posts_.size());
    const std::span<const std::byte> source = executor.vtcm();
    OverlappedDMA dma;
    for (const auto& [mcid, destination_offset, source_offset, length] : copies_) {
      const std::span<std::byte> destination = executor.multicore().get_mcid_ptr(mcid);
      if (!destination.data() || !range_fits(destination_offset, length, destination.size()) ||
          !range_fits(source_offset, length, source.size())) {
        return KIVRA_FAIL(GraphStatus::Failed, "mc_ops", 131, "Send of %u bytes to mcid %u is out of range\n", length,
                          mcid);
      }
      dma.issue_memcpy(destination.data() + destination_offset, source.data() + source_offset, length);
    }
    dma.finish();
    MC_LOG(executor, 159, "Send (%p):  Done with copies.\n", shown());
    return GraphStatus::Ok;
  }

  GraphStatus post(Executor& executor) const {
    for (const auto& [mcid, doorbell, value] : posts_) {
      MC_LOG(executor, 167, "Send (%p):  Posting to doorbell (mcid=%u,idx=%u) := %u\n", shown(), mcid, doorbell, value);
      const GraphStatus status = executor.multicore().doorbell_post(mcid, doorbell, value, executor.stop_word());
      if (failed(status)) return report_abort(status, 179);
    }
    return GraphStatus::Ok;
  }

  std::vector<DoorbellWait> waits_;
  std::vector<Copy> copies_;
  std::vector<Post> posts_;
};

class McRecvRdyOp final : public MetaOpBase {
 public:
  static constexpr uint32_t kFlags = 0x80400;

  explicit McRecvRdyOp(Deserz& reader) : doorbell_(reader.read_u32()), value_(reader.read_u32()) {}

  uint32_t flags() const override { return kFlags; }

  GraphStatus execute(GraphHandle& graph, OsS) const override {
    Executor& executor = Executor::of(graph);
    MC_LOG(executor, 402, "RecvRdy (mcid=0,idx=%u,val=%u)\n", doorbell_, value_);
    return executor.multicore().mailbox_store(0, doorbell_, value_);
  }

 private:
  uint32_t doorbell_;
  uint32_t value_;
};

// Waits for a doorbell to reach 1, or the minimum that follows it in the record.
template <bool kHasMinimum>
class McReceiveOp final : public MetaOpBase {
 public:
  static constexpr uint32_t kFlags = 0x80800;

  explicit McReceiveOp(Deserz& reader) : wait_{reader.read_u32(), kHasMinimum ? reader.read_u32() : 1} {}

  uint32_t flags() const override { return kFlags; }

  GraphStatus execute(GraphHandle& graph, OsS) const override {
    Executor& executor = Executor::of(graph);
    if constexpr (kHasMinimum) {
      MC_LOG(executor, 522, "RecvDone:  Waiting on doorbell %u >= %u\n", wait_.doorbell, wait_.minimum);
    } else {
      MC_LOG(executor, 459, "RecvDone:  Waiting on doorbell %u\n", wait_.doorbell);
    }
    const GraphStatus status = executor.multicore().doorbell_wait(wait_.doorbell, wait_.minimum, executor.stop_word());
    MC_LOG(executor, kHasMinimum ? 524 : 461, "RecvDone:  Proceeding\n");
    return ignoring_abort(status);
  }

 private:
  DoorbellWait wait_;
};

using McRecvDoneOp = McReceiveOp<false>;
using McRecvDone2Op = McReceiveOp<true>;

const bool kRegistered = register_runtime_op<McSendOp>("@McSend") && register_runtime_op<McRecvRdyOp>("@McRecvRdy") &&
                         register_runtime_op<McRecvDoneOp>("@McRecvDone") &&
                         register_runtime_op<McRecvDone2Op>("@McRecvDone2");

}  // namespace
}  // namespace kivra
