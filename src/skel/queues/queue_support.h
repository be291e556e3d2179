// What the roads that have threads of their own have in common.
#pragma once

#include <mutex>
#include <thread>

#include "formats/wire/host_words.h"
#include "platform/dsp_queue.h"
#include "platform/lock_order.h"
#include "sim/dspqueue.h"
#include "sim/status.h"
#include "skel/state/loaded_graph.h"

namespace vrek::daxel::skel {

// What a queue's requests are answered with when its queue closes before they could run.
inline constexpr Status kNotRun = VREK_GRAPH_ERROR_ABORTED;

// The process's one `State`. It is made after what its threads use, so that at exit it stops them before that goes.
template <typename State>
State& roadState() {
  getLoadedGraphTable();
  static State state;
  return state;
}

// What a road answers a message with that is longer than its record or carries buffers, where its type has a reply.
inline constexpr Status kDoesNotFit = VREK_COMMON_ERROR_INVALID_ARGUMENT;

// The result of `readMessage` for such a message.
inline constexpr int kReadDoesNotFit = LIRPA_ERROR_BUFFER_TOO_SMALL;

inline bool readSomething(int result) { return result == 0 || result == kReadDoesNotFit; }

// Both answer the platform's result. What a short message lacks stays as it was. A message that does not fit is taken
// out of the queue all the same, with as much of it as fits, so that it costs the road no more than its own answer;
// it is logged here, once.
//
// A message that a record describes (one with a `kSize`) is read through its description; any other is raw bytes
// that a description reads later.
template <typename Message>
constexpr uint64_t describedSize() {
  if constexpr (requires { Message::kSize; }) {
    return Message::kSize;
  } else {
    return 0;
  }
}

template <typename Message>
int readMessage(dspqueue_t queue, Message& message, uint32_t* length = nullptr) {
  constexpr bool kDescribed = describedSize<Message>() != 0;
  std::array<uint8_t, describedSize<Message>()> words{};
  MutableBytes into = words;
  if constexpr (!kDescribed) into = writableBytesOf(message);
  uint32_t buffers = 0;
  uint32_t bytes = 0;
  const int result = dspqueue_take_noblock(queue, nullptr, 0, &buffers, nullptr, into.size(), &bytes, into.data());
  if (length != nullptr) *length = bytes;
  if (result == kReadDoesNotFit) {
    API_ERROR("DspQueue message of %u bytes with %u buffers refused: the queue takes %zu bytes and no buffers\n", bytes,
              buffers, into.size());
  }
  if constexpr (kDescribed) {
    if (readSomething(result)) HostWords(MutableBytes(words)).read(0, message);
  }
  return result;
}

template <typename Message>
int writeMessage(dspqueue_t queue, const Message& message) {
  return dspqueueWrite(queue, bytesOf(message));
}

// Waits for the host to read, unless the queue is closing.
template <typename Message>
int writeMessage(dspqueue_t queue, const Message& message, const std::atomic<bool>& closing) {
  return dspqueueWriteWhileOpen(queue, bytesOf(message), closing);
}

// The closing of a queue whose callback writes its replies to that same queue. The platform's close interrupts what
// the callback is doing, and would lose the reply of an execution that has run; so a close waits for the callback to
// end first. Once `closing` is set, the callback runs nothing more, answers what it reads with kNotRun, and gives up
// a write that the host does not make room for, so that the wait ends.
class QueueClosing {
 public:
  // Held by the callback while it runs; the platform runs one at a time for each queue.
  class Turn {
   public:
    explicit Turn(QueueClosing& closing) : closing_(closing) { closing_.setRunner(std::this_thread::get_id()); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { closing_.setRunner({}); }

   private:
    QueueClosing& closing_;
  };

  // False, with nothing changed, when the caller is the callback itself, which could not wait for its own end.
  bool begin() {
    const std::lock_guard lock(mutex_);
    if (runner_ == std::this_thread::get_id()) return false;
    closing_ = true;
    return true;
  }

  void awaitCallback() {
    std::unique_lock lock(mutex_);
    const kivra::lock_order::Entry callback{kivra::LockRank::kBackendObject, kivra::lock_order::kAfterEveryKey, this,
                                            "a queue's callback"};
    ended_.wait(lock, callback, [&] { return runner_ == std::thread::id(); });
  }

  bool closing() const { return closing_; }
  const std::atomic<bool>& flag() const { return closing_; }

 private:
  void setRunner(std::thread::id runner) {
    const std::lock_guard lock(mutex_);
    runner_ = runner;
    ended_.notify_all();
  }

  std::atomic<bool> closing_ = false;
  std::mutex mutex_;  // for `runner_`; nothing is called under it
  kivra::RankedCondition ended_;
  std::thread::id runner_;
};

// Reads what is left in a closing queue, and answers each message with `answer`, which is told whether the message fit
// and gives the platform's result of its write. After a write that fails, the host is taken to have stopped reading,
// and the rest is left unanswered.
template <typename Message, typename Answer>
void answerWhatIsLeft(dspqueue_t queue, Answer answer) {
  for (bool answering = true;;) {
    Message message{};
    uint32_t length = 0;
    const int result = readMessage(queue, message, &length);
    if (!readSomething(result)) return;
    if (answering && answer(message, length, result == 0) != 0) answering = false;
  }
}

}  // namespace vrek::daxel::skel
