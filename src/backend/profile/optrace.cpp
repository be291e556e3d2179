#include "backend/profile/optrace.h"

#include <algorithm>

#include "backend/profile/profile.h"
#include "platform/align.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

struct BlobHead {
  uint32_t zero = 0;
  uint32_t version = 0x00010000;
  uint64_t reserved = 0;
  uint64_t size;
  uint64_t fixedWords[2] = {7, 1};
};

struct TraceSectionHeader {
  uint64_t size;
  uint64_t reserved0 = 0;
  uint64_t executionThread;
  uint64_t reserved1 = 0;
  uint64_t tag;
  uint64_t reserved2 = 0;
  uint64_t eventCount;
  uint64_t nameLength;
};

struct TraceEntry {
  uint32_t startCycles;
  uint32_t endCycles;
  uint32_t thread;
  uint32_t function;
  uint32_t opIdHigh;
  uint32_t opIdLow;
  uint32_t startPackets;
  uint32_t endPackets;
};

struct RunSectionHeader {
  uint64_t size;
  uint64_t reserved0 = 0;
  uint64_t tag;
  uint64_t reserved1 = 0;
  uint64_t nameLength;
  double nanosecondsPerTick = 52.08333206176758;
  uint64_t runCount = 1;
};

// A run record is stored up to its count of yields, and padded.
constexpr size_t kStoredRunBytes = offsetof(velkor_nn_run_record_t, scheduling);
constexpr size_t kRunPadding = 4;

static_assert(sizeof(BlobHead) == 40 && sizeof(TraceSectionHeader) == 64 && sizeof(TraceEntry) == 32);
static_assert(sizeof(RunSectionHeader) + kStoredRunBytes + kRunPadding == 192);

class BlobBuilder {
 public:
  // There is at least one run.
  explicit BlobBuilder(const OptraceSource& source) : source_(source), run_(source.info.runs.back()) {}

  uint64_t size() const { return sizeof(BlobHead) + traceSectionSize() + runSectionSize(); }

  std::vector<uint8_t> build() && {
    blob_.reserve(size());
    append(BlobHead{.size = size()});
    appendTraceSection();
    appendRunSection();
    return std::move(blob_);
  }

 private:
  uint64_t traceSectionSize() const {
    const uint64_t paddedName = kivra::round_up(source_.graphName.size() + 1, sizeof(uint64_t));
    return sizeof(TraceSectionHeader) + source_.trace.events.size() * sizeof(TraceEntry) + paddedName;
  }

  uint64_t runSectionSize() const {
    return sizeof(RunSectionHeader) + kStoredRunBytes + kRunPadding +
           run_.yield_count * sizeof(velkor_nn_yield_record_t);
  }

  void appendTraceSection() {
    append(TraceSectionHeader{.size = traceSectionSize(),
                              .executionThread = source_.trace.executionThread,
                              .tag = source_.tag,
                              .eventCount = source_.trace.events.size(),
                              .nameLength = source_.graphName.size()});
    for (const traceevent& event : source_.trace.events) {
      append(TraceEntry{event.start_cycles, event.end_cycles, event.thread, event.function,
                        static_cast<uint32_t>(event.op_id >> 32), nodeIdOf(event.op_id), event.start_packets,
                        event.end_packets});
    }
    blob_.insert(blob_.end(), source_.graphName.begin(), source_.graphName.end());
    blob_.resize(sizeof(BlobHead) + traceSectionSize());
  }

  void appendRunSection() {
    append(RunSectionHeader{.size = runSectionSize(), .tag = source_.tag, .nameLength = source_.graphName.size()});
    append(run_, kStoredRunBytes);
    blob_.resize(blob_.size() + kRunPadding);
    for (const velkor_nn_yield_record_t& yield : source_.info.yields) append(yield);
    // The runtime keeps only so many yield records. Those that it has lost are zeros.
    blob_.resize(size());
  }

  template <typename Record>
  void append(const Record& record, size_t length = sizeof(Record)) {
    blob_.resize(blob_.size() + length);
    std::memcpy(&*(blob_.end() - static_cast<ptrdiff_t>(length)), &record, length);
  }

  const OptraceSource& source_;
  const velkor_nn_run_record_t& run_;
  std::vector<uint8_t> blob_;
};

}  // namespace

Status populateOptraceEvents(ProfileExecuteFlatDataWriter& writer, const OptraceSource& source) {
  const uint64_t room = writer.attached() ? writer.flatProfile().optraceRoom : 0;
  if (source.info.runs.empty() || BlobBuilder(source).size() > room) {
    return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC,
                    "Number of OpTrace events exceeds the limit of the profiling buffer.\n");
  }
  const std::vector<uint8_t> blob = BlobBuilder(source).build();
  const bool written =
      writer.writeOptrace(blob, {.executionThreadId = source.trace.executionThread,
                                 .functionAddress = static_cast<uint32_t>(source.trace.referenceFunction),
                                 .stringAddress = static_cast<uint32_t>(source.trace.referenceString),
                                 .size = static_cast<uint32_t>(blob.size()),
                                 .eventCount = static_cast<uint32_t>(source.trace.events.size())});
  return written ? VREK_SUCCESS : API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "The op trace does not fit its record\n");
}

Status populateNonRpcOptrace(Vrek_ProfileHandle_t handle, const OptraceSource& source) {
  constexpr Status kNotRecorded = VREK_GRAPH_ERROR_SET_PROFILE;
  if (source.trace.events.empty() || source.info.runs.empty()) {
    return API_FAIL(kNotRecorded, "Cannot populate non-RPC optrace: trace/run events empty or null graph name\n");
  }
  const auto profile = findDaxelProfile(handle);
  if (!profile) return API_FAIL(kNotRecorded, "Fail to initialize profile handle for non-RPC optrace\n");

  std::vector<uint8_t> blob = BlobBuilder(source).build();
  profile->addProfileEvent({.type = VREK_PROFILE_EVENT_OPTRACE,
                            .unit = VREK_PROFILE_UNIT_OBJECT,
                            .value = blob.size(),
                            .object = std::move(blob),
                            .objectTag = static_cast<uint32_t>(source.tag)});
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
