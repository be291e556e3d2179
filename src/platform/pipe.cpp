#include "platform/pipe.h"

#include <algorithm>
#include <mutex>
#include <span>

#include "platform/lock_order.h"

namespace {

// Hand-offs between workers are usually shorter than a sleep and its wake-up.
constexpr int kPollsBeforeSleep = 128;

// Whoever waits for a pipe, for an item or for room, waits for its other end.
kivra::lock_order::Entry other_end(const nn_pipe& pipe) {
  return {kivra::LockRank::kLeaf, kivra::lock_order::kAfterEveryKey, &pipe, "the other end of a pipe"};
}

bool poll_for(nn_sem& sem, uint32_t units) {
  for (int poll = 0; poll < kPollsBeforeSleep; ++poll) {
    if (sem.try_take(units)) return true;
    nn_os_cpu_powernap();
  }
  return false;
}

uint32_t next_slot(const nn_pipe& pipe, uint32_t slot) { return slot + 1 == pipe.ring.size() ? 0 : slot + 1; }

// The caller has taken the free slots and holds the writer lock.
void publish(nn_pipe& pipe, std::span<const nn_pipe_item> items) {
  for (const nn_pipe_item& item : items) {
    pipe.ring[pipe.write_index] = item;
    pipe.write_index = next_slot(pipe, pipe.write_index);
  }
  nn_sem_add_fastpath(&pipe.items, items.size());
}

// Slots are taken under the writer lock: senders that each gathered a part of theirs could wait for each other for
// ever.
void publish_in_chunks(nn_pipe& pipe, std::span<const nn_pipe_item> items) {
  const size_t half_ring = (pipe.ring.size() + 1) / 2;
  while (!items.empty()) {
    const size_t chunk = std::min(items.size(), half_ring);
    if (!pipe.free_slots.try_take(chunk)) {
      const kivra::lock_order::Waiting waiting(other_end(pipe), {&pipe.writer_lock});
      nn_sem_sub_slowpath(&pipe.free_slots, chunk);
    }
    publish(pipe, items.first(chunk));
    items = items.subspan(chunk);
  }
}

// The caller has taken an item's unit.
nn_pipe_item consume(nn_pipe& pipe) {
  const std::lock_guard lock(pipe.reader_lock);
  const nn_pipe_item item = pipe.ring[pipe.read_index];
  pipe.read_index = next_slot(pipe, pipe.read_index);
  nn_sem_add_fastpath(&pipe.free_slots, 1);
  return item;
}

}  // namespace

void nn_pipe_send_multi_fastpath(nn_pipe* pipe, const nn_pipe_item* items, int count) {
  if (count <= 0) return;
  const std::lock_guard lock(pipe->writer_lock);
  if (poll_for(pipe->free_slots, count)) {
    publish(*pipe, std::span(items, count));
  } else {
    publish_in_chunks(*pipe, std::span(items, count));
  }
}

void nn_pipe_send_multi_slowpath(nn_pipe* pipe, const nn_pipe_item* items, int count) {
  if (count <= 0) return;
  const std::lock_guard lock(pipe->writer_lock);
  publish_in_chunks(*pipe, std::span(items, count));
}

void nn_pipe_recv_fastpath(nn_pipe* pipe, nn_pipe_item* item) {
  if (poll_for(pipe->items, 1)) {
    *item = consume(*pipe);
  } else {
    nn_pipe_recv_slowpath(pipe, item);
  }
}

void nn_pipe_recv_slowpath(nn_pipe* pipe, nn_pipe_item* item) {
  if (!pipe->items.try_take(1)) {
    const kivra::lock_order::Waiting waiting(other_end(*pipe));
    nn_sem_sub_slowpath(&pipe->items, 1);
  }
  *item = consume(*pipe);
}
