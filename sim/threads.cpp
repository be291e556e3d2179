#include "sim/threads.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "sim/immortal.h"
#include "sim/optional.h"

namespace sim {
namespace {

struct ThreadRecord {
  std::string name;
  uint16_t priority = TUVRO_DEFAULT_PRIORITY;
  int exit_status = 0;
  std::thread native;  // Empty for an adopted thread, and once a join has begun.
};

struct Threads {
  std::mutex mutex;
  std::map<tuvro_thread_t, ThreadRecord> records;
  tuvro_thread_t last_id = 0;
};

thread_local tuvro_thread_t current_id = 0;

// A thread that was not created here keeps its record until its end, after its thread-local objects, whose destructors
// may still ask for it: the destructor of a thread-specific key runs after theirs. A thread that asks again after that
// is adopted again.
void release_adoption(void* id) {
  Threads& threads = immortal<Threads>();
  const std::lock_guard lock(threads.mutex);
  threads.records.erase(static_cast<tuvro_thread_t>(reinterpret_cast<uintptr_t>(id)));
  current_id = 0;
}

void adopt() {
  static pthread_key_t key;
  static const bool keyed = pthread_key_create(&key, release_adoption) == 0;
  Threads& threads = immortal<Threads>();
  const std::lock_guard lock(threads.mutex);
  current_id = ++threads.last_id;
  threads.records.try_emplace(current_id);
  if (keyed) pthread_setspecific(key, reinterpret_cast<void*>(uintptr_t{current_id}));
}

void run_thread(tuvro_thread_t id, const std::string& name, void (*entry)(void*), void* argument) {
  current_id = id;
  pthread_setname_np(pthread_self(), name.c_str());
  try {
    entry(argument);
  } catch (const tuvro_thread_unwind& exit) {
    Threads& threads = immortal<Threads>();
    const std::lock_guard lock(threads.mutex);
    threads.records.at(id).exit_status = exit.status;
  }
}

}  // namespace

int count_threads(const char* name_prefix) {
  Threads& threads = immortal<Threads>();
  const std::lock_guard lock(threads.mutex);
  return std::ranges::count_if(threads.records, [&](const auto& entry) {
    return entry.second.native.joinable() && entry.second.name.starts_with(name_prefix);
  });
}

}  // namespace sim

int tuvro_thread_create(tuvro_thread_t* thread, const tuvro_thread_attr_t* attributes, void (*entry)(void*),
                        void* argument) {
  if (sim::made_to_fail(__func__)) return TUVRO_ERROR_FATAL;
  const std::string name(attributes->name, strnlen(attributes->name, sizeof attributes->name - 1));

  auto& threads = sim::immortal<sim::Threads>();
  const std::lock_guard lock(threads.mutex);
  const tuvro_thread_t id = ++threads.last_id;
  *thread = id;
  try {
    threads.records[id] = {.name = name,
                           .priority = attributes->priority,
                           .native = std::thread(sim::run_thread, id, name, entry, argument)};
  } catch (const std::system_error&) {
    *thread = 0;
    return TUVRO_ERROR_FATAL;
  }
  return 0;
}

int tuvro_thread_join(tuvro_thread_t thread, int* status) {
  if (thread == sim::current_id && thread != 0) return TUVRO_ERROR_FATAL;
  auto& threads = sim::immortal<sim::Threads>();
  std::unique_lock lock(threads.mutex);
  const auto record = threads.records.find(thread);
  if (record == threads.records.end() || !record->second.native.joinable()) return TUVRO_ERROR_NO_THREAD;

  std::thread native = std::move(record->second.native);
  lock.unlock();
  native.join();
  lock.lock();
  if (status != nullptr) *status = record->second.exit_status;
  threads.records.erase(record);
  return 0;
}

void tuvro_thread_exit(int status) { throw tuvro_thread_unwind{status}; }

tuvro_thread_t tuvro_thread_get_id() {
  if (sim::current_id == 0) sim::adopt();
  return sim::current_id;
}

int tuvro_thread_get_priority(tuvro_thread_t thread) {
  auto& threads = sim::immortal<sim::Threads>();
  const std::lock_guard lock(threads.mutex);
  const auto record = threads.records.find(thread);
  return record == threads.records.end() ? TUVRO_ERROR_FATAL : record->second.priority;
}

int tuvro_thread_set_priority(tuvro_thread_t thread, uint16_t priority) {
  auto& threads = sim::immortal<sim::Threads>();
  const std::lock_guard lock(threads.mutex);
  const auto record = threads.records.find(thread);
  if (record == threads.records.end() || sim::made_to_fail(__func__)) return TUVRO_ERROR_FATAL;
  record->second.priority = priority;
  return 0;
}
