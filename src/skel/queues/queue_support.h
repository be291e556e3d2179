// What the roads that have threads of their own have in common.
#pragma once

#include "sim/dspqueue.h"
#include "skel/state/loaded_graph.h"

namespace vrek::daxel::skel {

// The process's one `State`. It is made after what its threads use, so that at exit it stops them before that goes.
template <typename State>
State& roadState() {
  getLoadedGraphTable();
  static State state;
  return state;
}

// Both answer the platform's result. What a short message lacks stays as it was.
template <typename Message>
int readMessage(dspqueue_t queue, Message& message, uint32_t* length = nullptr) {
  return dspqueue_read_noblock(queue, nullptr, 0, nullptr, nullptr, sizeof message, length,
                               writableBytesOf(message).data());
}

template <typename Message>
int writeMessage(dspqueue_t queue, const Message& message) {
  return dspqueue_write(queue, 0, 0, nullptr, sizeof message, bytesOf(message).data(), LIRPA_TIMEOUT_NONE);
}

}  // namespace vrek::daxel::skel
