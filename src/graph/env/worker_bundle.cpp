/*
 * Starts the worker threads of one vector context and feeds them through a shared pipe. `launch`
 * goes through the unit kinds and gives each thread `serve` as its body, which runs jobs until it
 * receives one with a null function. `post` fills the pipe, and `post_or_run` either sends a
 * single watched job or runs it on the calling thread. The destructor sends one null job per
 * thread, since a thread that has received one takes no more.
 */
#include "graph/env/worker_bundle.h"

#include "platform/log.h"
#include "platform/units.h"

namespace kivra {
namespace {

constexpr const char* kSource = "env";

constexpr uint32_t kStackBytes = 73728;
// The smaller the number, the more urgent the thread.
constexpr uint16_t kMostUrgentPriority = 96;
constexpr uint16_t kLeastUrgentPriority = 253;

constexpr std::array<const char*, kAllUnitKinds.size()> kNamePrefixes = {"thr_sorvik_", "thr_dulmar_", "thr_fennor_"};

// A larger number is less urgent, so 100 becomes 101 and 253 becomes 254, while a creator already
// at 254 keeps its number.
uint16_t just_below(uint32_t priority) {
  return static_cast<uint16_t>(priority <= kLeastUrgentPriority ? priority + 1 : priority);
}

// A result of 0 leaves the choice to `start_worker_thread`, which then goes by the creator's
// priority. Requests of 95 or 254 are out of range and end there too.
uint16_t worker_priority(uint16_t requested) {
  if (requested == 0) return 0;
  if (requested >= kMostUrgentPriority && requested <= kLeastUrgentPriority) return just_below(requested);
  KIVRA_WARNING(kSource, 550, "Specified priority %x is outside the acceptable range. Switching to default priority\n",
                requested);
  return 0;
}

void run_watched(void* watched, uint32_t /*index*/) {
  auto& job = *static_cast<WatchedJob*>(watched);
  // The result must be in place before `busy` clears, as the owner reads it then. The job must not
  // be touched afterwards, for its owner may destroy it.
  job.result = job.work();
  job.busy = false;
}

}  // namespace

uint32_t hardware_threads(UnitKind kind) { return count_of(thread_counts(), kind); }

bool start_worker_thread(Thread& thread, const std::string& name, uint16_t priority, std::function<void()> body,
                         ThreadWork work) {
  uint32_t own_priority = 0;
  nn_os_get_current_thread_priority(&own_priority);

  tuvro_thread_attr_t attributes{};
  attributes.priority = priority != 0 ? priority : just_below(own_priority);
  attributes.stack_size = kStackBytes;
  const int error = thread.start(name, attributes, std::move(body), work);
  return error == 0 || KIVRA_FAIL(false, kSource, 171, "Error creating thread: %d\n", error);
}

WorkerThreadBundle::WorkerThreadBundle(uint32_t vxu) : vxu_(vxu), configured_(pack(thread_counts())) {}

WorkerThreadBundle::~WorkerThreadBundle() { post(nullptr, nullptr, static_cast<uint32_t>(threads_.size())); }

bool WorkerThreadBundle::launch(uint16_t requested_priority) {
  const uint16_t priority = worker_priority(requested_priority);
  const ThreadCounts counts = configured();
  KIVRA_INFO(kSource, 406, "VXU %u: Num Sorvik threads: %u, Num Dulmar threads: %u, Num Fennor threads: %u\n", vxu_,
             counts.sorvik, counts.dulmar, counts.fennor);

  bool launched = true;
  // `&=` does not stop at a failure, so the remaining kinds are still started.
  for (const UnitKind kind : kAllUnitKinds) launched &= launch_kind(kind, priority);
  return launched || KIVRA_FAIL(false, kSource, 419, "Error creating thread bundle.\n");
}

bool WorkerThreadBundle::launch_kind(UnitKind kind, uint16_t priority) {
  for (uint32_t index = 0; index < hardware_threads(kind); ++index) {
    const std::string name = kNamePrefixes[static_cast<size_t>(kind)] + std::to_string(index);
    if (!start_worker_thread(threads_.emplace_back(), name, priority, [this] { serve(); })) {
      // Keeps `threads_` to those that run, which the destructor relies on for its number of null
      // jobs.
      threads_.pop_back();
      return false;
    }
  }
  return true;
}

std::vector<tuvro_thread_t> WorkerThreadBundle::get_thread_ids() const {
  std::vector<tuvro_thread_t> ids;
  for (const Thread& thread : threads_) ids.push_back(thread.id());
  return ids;
}

void WorkerThreadBundle::post(JobFunction function, void* argument, uint32_t count) {
  for (uint32_t index = 0; index < count; ++index) pipe_.send({function, argument, index});
}

void WorkerThreadBundle::post_or_run(WatchedJob& job, uint32_t unit_count) {
  // Set before posting: a worker could otherwise finish first, and the job would then look busy
  // for ever.
  job.busy = true;
  if (unit_count == 0) return run_watched(&job, 0);
  post(run_watched, &job, 1);
}

void WorkerThreadBundle::serve() {
  for (Job job = pipe_.receive(); job.function; job = pipe_.receive()) job.function(job.argument, job.index);
}

}  // namespace kivra
