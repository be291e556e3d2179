// A bounded first-in, first-out queue for any number of senders and receivers. It feeds the worker threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/sync.h"

// Four words whose meaning is the owner's.
struct nn_pipe_item {
  uintptr_t words[4];
};

struct nn_pipe {
  explicit nn_pipe(uint16_t capacity) : free_slots{capacity}, ring(capacity) {}

  nn_sem items;
  nn_mutex reader_lock;
  uint32_t read_index = 0;

  nn_sem free_slots;
  nn_mutex writer_lock;
  uint32_t write_index = 0;

  std::vector<nn_pipe_item> ring;
};

// The fast paths poll for a short while before they take the slow ones, which sleep.
extern "C" {

void nn_pipe_send_multi_fastpath(nn_pipe* pipe, const nn_pipe_item* items, int count);
void nn_pipe_send_multi_slowpath(nn_pipe* pipe, const nn_pipe_item* items, int count);
void nn_pipe_recv_fastpath(nn_pipe* pipe, nn_pipe_item* item);
void nn_pipe_recv_slowpath(nn_pipe* pipe, nn_pipe_item* item);
}

namespace kivra {

// A pipe of messages that fit an item.
template <typename Message>
requires(std::is_trivially_copyable_v<Message> && sizeof(Message) <= sizeof(nn_pipe_item)) class Pipe {
 public:
  explicit Pipe(uint16_t capacity) : pipe_(capacity) {}

  void send(const Message& message) {
    nn_pipe_item item{};
    std::memcpy(&item, &message, sizeof message);
    nn_pipe_send_multi_fastpath(&pipe_, &item, 1);
  }

  Message receive() {
    nn_pipe_item item;
    nn_pipe_recv_fastpath(&pipe_, &item);
    Message message;
    std::memcpy(static_cast<void*>(&message), &item, sizeof message);
    return message;
  }

 private:
  nn_pipe pipe_;
};

}  // namespace kivra
