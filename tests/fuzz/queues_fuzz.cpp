// Messages of any length, type, flags and buffer count on each queue road, between good requests, closes and roads that
// replace others. Every good request must be answered once; a close that does not return is caught by the fuzzer's
// time-out. Each input closes every road that it opened, and so starts from the same state.
#include <velkor/skel.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "sim/dspqueue.h"
#include "testing/host/execution.h"
#include "testing/host/requests.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/queue_steps.h"
#include "tests/fuzz/seeds/sample_graphs.h"

namespace {

using namespace vrek::fuzz::queues;
namespace host = vrek::testing::host;
using host::Request;

constexpr size_t kMostSteps = 64;  // so that neither direction of a queue fills
constexpr uint32_t kFastPriority = 100;
constexpr uint32_t kReplyTimeoutUs = 10'000'000;

// Good requests are numbered from 1. Where a message of any shape holds bytes of the field that would carry its id,
// they are all set, so that its answer is never taken for that of a good request.
constexpr uint8_t kNotARequest = 0xFF;

[[noreturn]] void fail(const char* what, uint64_t id = 0) {
  std::fprintf(stderr, "queues: %s (%llu)\n", what, static_cast<unsigned long long>(id));
  __builtin_trap();
}

void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Where a road's messages carry their id, and where its replies echo it.
struct Layout {
  size_t messageId;
  size_t replyBytes;
  size_t replyId;
};
constexpr Layout kLayouts[] = {{16, 48, 16}, {32, 8, 4}, {8, 16, 0}};

// A queue on which the DSP replies, kept until the end of the input so that no reply is lost.
struct Replies {
  explicit Replies(Road of) : road(of) {}

  Road road;
  sim::HostQueue queue;
};

const host::Execution& execution() {
  static const host::Execution execution({.inputs = {{{1, 1, 1, 4}, 4}}, .outputs = {{{1, 1, 1, 4}, 4}}});
  return execution;
}

std::vector<uint8_t> narrowAreas() {
  std::vector<uint8_t> bytes;
  const auto [inputs, inouts, outputs] = execution().areas();
  for (const host::Area& area : {inputs, inouts, outputs}) {
    for (const uint64_t word : {area.address, area.size}) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> 8 * i));
    }
  }
  return bytes;
}

void putWord(std::vector<uint8_t>& bytes, size_t offset, uint64_t word, size_t size) {
  for (size_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(word >> 8 * i);
}

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) word |= uint32_t{bytes[offset + i]} << 8 * i;
  return word;
}

// A good request with this id, as each road spells it.
std::vector<uint8_t> goodRequest(Road road, uint32_t id) {
  const std::vector<uint8_t> areas = narrowAreas();
  std::vector<uint8_t> bytes;
  switch (road) {
    case Road::Priority:
      bytes.resize(64);
      putWord(bytes, 0, 1, 4);  // execute
      putWord(bytes, 16, id, 8);
      std::ranges::copy(areas, bytes.begin() + 32);
      break;
    case Road::Fast:
      bytes.resize(40);
      putWord(bytes, 0, 1, 4);  // execute
      std::ranges::copy(areas, bytes.begin() + 8);
      putWord(bytes, 32, id, 4);
      break;
    case Road::MultiCore: {
      const auto [inputs, inouts, outputs] = execution().areas();
      const uint64_t words[] = {1,
                                id,
                                inputs.address,
                                inputs.size,
                                inouts.address,
                                inouts.size,
                                outputs.address,
                                outputs.size,
                                /*execute*/ 1};
      bytes.resize(sizeof words);
      for (size_t i = 0; i < std::size(words); ++i) putWord(bytes, 8 * i, words[i], 8);
      break;
    }
  }
  return bytes;
}

sim::Packet anyMessage(Road road, Input& input) {
  const uint16_t length = static_cast<uint16_t>((input.byte() | input.byte() << 8) % (kLongestMessage + 1));
  const uint8_t type = input.byte();
  sim::Packet packet{.flags = input.byte()};
  packet.buffers.resize(input.byte() % (kMostBuffers + 1));
  for (dspqueue_buffer& buffer : packet.buffers) buffer = {.fd = input.byte(), .size = input.byte()};
  packet.message.resize(length);
  for (uint8_t& byte : packet.message) byte = input.byte();
  for (size_t i = 0; i < std::min<size_t>(length, 4); ++i) packet.message[i] = i == 0 ? type : 0;
  const size_t idAt = kLayouts[static_cast<size_t>(road)].messageId;
  for (size_t i = idAt; i < std::min<size_t>(length, idAt + 4); ++i) packet.message[i] = kNotARequest;
  return packet;
}

// The host's side of every road, for one input.
class Host {
 public:
  ~Host() { closeAll(); }

  void request(Road road) {
    const uint32_t id = ++posted_;
    if (road == Road::Priority) unanswered_.push_back(id);
    send(road, {goodRequest(road, id)});
  }

  void message(Road road, Input& input) { send(road, anyMessage(road, input)); }

  void close(Road road) {
    switch (road) {
      case Road::Priority:
        if (priorityQueue_ != nullptr) host::run(Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_ASYNC_EXECUTE_SETUP));
        priorityQueue_ = nullptr;
        unanswered_.clear();
        break;
      case Road::Fast:
        if (fast_ != nullptr) host::requestQueue(MOD_DSPQ_CLOSE, kFastPriority);
        fast_ = nullptr;
        break;
      case Road::MultiCore:
        if (core_ != nullptr) closeCore(core_->queue.id());
        core_ = nullptr;
        break;
    }
  }

  // The priority queues' responses go to the new setup's response queue from then on. One that is on its way as the
  // setup replaces the queue may be lost, as the host is told, so the host waits for those of its good requests first.
  void replace(Road road) {
    switch (road) {
      case Road::Priority:
        awaitPriorityResponses();
        setUpPriority();
        break;
      case Road::Fast:
        importFast();
        break;
      case Road::MultiCore:
        importCore();
        break;
    }
  }

  void closeAll() {
    for (const Road road : {Road::Priority, Road::Fast, Road::MultiCore}) close(road);
    while (!openCores_.empty()) closeCore(openCores_.back());
  }

  // Once every road is closed, all their replies are there.
  void check() {
    closeAll();
    for (Replies& replies : replies_) {
      while (std::optional<sim::Packet> reply = replies.queue.read(0)) count(replies.road, reply->message);
    }
    for (uint32_t id = 1; id <= posted_; ++id) {
      if (answers_[id] != 1) fail(answers_[id] == 0 ? "a good request was not answered" : "answered twice", id);
    }
  }

 private:
  void send(Road road, sim::Packet packet) {
    switch (road) {
      case Road::Priority:
        if (priorityQueue_ == nullptr) setUpPriority();
        require(priorityQueue_->write(std::move(packet)), "the priority queue is full");
        break;
      case Road::Fast:
        if (fast_ == nullptr) importFast();
        require(fast_->queue.write(std::move(packet)), "the fast queue is full");
        break;
      case Road::MultiCore:
        if (core_ == nullptr) importCore();
        require(core_->queue.write(std::move(packet)), "the multi-core queue is full");
        break;
    }
  }

  void setUpPriority() {
    static uint32_t lastPriority = 0x51000000;  // each is accepted once in the life of the process
    priorityQueue_ = &requestQueues_.emplace_back();
    responses_ = &replies_.emplace_back(Road::Priority);
    Request setup(FLAT_DATA_TYPE_DAXEL_ASYNC_EXECUTE_SETUP);
    setup.list({priorityQueue_->id()}).list({++lastPriority}).cells(responses_->queue.id(), /*features*/ 0);
    require(host::run(setup) == 0, "the priority queues were not set up");
  }

  void awaitPriorityResponses() {
    while (!unanswered_.empty()) {
      std::optional<sim::Packet> reply = responses_->queue.read(kReplyTimeoutUs);
      if (!reply) fail("a good request on the priority queues was not answered", unanswered_.front());
      count(Road::Priority, reply->message);
    }
  }

  void importFast() {
    fast_ = &replies_.emplace_back(Road::Fast);
    require(host::requestQueue(MOD_DSPQ_IMPORT, kFastPriority, fast_->queue.id()) == 0, "no fast queue");
  }

  void importCore() {
    core_ = &replies_.emplace_back(Road::MultiCore);
    const uint64_t id = core_->queue.id();  // serves as the multi-core context's id too
    require(host::run(Request(FLAT_DATA_TYPE_MC_QUEUE_IMPORT).cells(id, id, 0, 0, 0)) == 0, "no multi-core queue");
    openCores_.push_back(id);
  }

  void closeCore(uint64_t context) {
    if (std::erase(openCores_, context) != 0) host::run(Request(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).cells(context));
  }

  void count(Road road, const std::vector<uint8_t>& reply) {
    const Layout& layout = kLayouts[static_cast<size_t>(road)];
    require(reply.size() == layout.replyBytes, "a reply of the wrong size");
    const uint32_t id = wordAt(reply, layout.replyId);
    if (id == 0 || id > posted_) return;
    ++answers_[id];
    std::erase(unanswered_, id);
  }

  std::deque<sim::HostQueue> requestQueues_;
  std::deque<Replies> replies_;
  sim::HostQueue* priorityQueue_ = nullptr;
  Replies* responses_ = nullptr;
  Replies* fast_ = nullptr;
  Replies* core_ = nullptr;
  std::vector<uint64_t> openCores_;
  uint32_t posted_ = 0;
  std::vector<uint32_t> unanswered_;  // on the priority queues
  std::map<uint32_t, int> answers_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vrek::fuzz::quietLogs();
  host::openSkel();
  require(host::GraphRequest{.blob = vrek::fuzz::sampleGraphs().front().graph}.load() == 0, "the graph did not load");
  execution();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  Host host;
  for (size_t steps = 0; steps < kMostSteps && !input.done(); ++steps) {
    const uint8_t step = input.byte();
    const Road road = roadOf(step);
    switch (actionOf(step)) {
      case Action::Request:
        host.request(road);
        break;
      case Action::Message:
        host.message(road, input);
        break;
      case Action::Close:
        host.close(road);
        break;
      case Action::Replace:
        host.replace(road);
        break;
    }
  }
  host.check();
  return 0;
}
