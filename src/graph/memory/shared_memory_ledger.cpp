/*
 * Keeps a map of address ranges that do not overlap, each with its writer, its execution, a number
 * for its contents and its offset within them. A write cuts away what it covers and inserts a
 * range with a fresh number, while a copy carries number and offset to the target. The checks walk
 * the ranges and compare these records, never the bytes in memory, and return nothing when all is
 * as expected. Public calls that touch the map take `mutex_`, and `split`, `clear_range` and
 * `walk` rely on their caller holding it. `adopt`, `copied` and `differs` share `pieces_` as
 * scratch space under that lock.
 */
#include "graph/memory/shared_memory_ledger.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "sim/immortal.h"

namespace kivra {
namespace {

std::atomic<bool>& shared_memory_check() {
  // The environment is read once, at first use; after that only `check_shared_memory` changes the
  // answer. A build with the macro defined starts with the check on and ignores the variable.
  static std::atomic<bool> on = [] {
#ifdef VREK_CHECK_SHARED_MEMORY
    return true;
#else
    const char* setting = std::getenv("VREK_CHECK_SHARED_MEMORY");
    return setting != nullptr && std::strcmp(setting, "1") == 0;
#endif
  }();
  return on;
}

uintptr_t address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// The first run of bytes that are not what a reader expects, through every piece that follows it directly and that the
// same graph wrote: the line then names the whole of what that graph changed, wherever earlier writes happen to have
// cut the ledger's records.
class FirstMismatch {
 public:
  using Mismatch = SharedMemoryLedger::Mismatch;

  // Expects pieces in ascending order. With one writer, [0, 16) followed by [16, 32) becomes [0,
  // 32); a gap or another writer closes the run, and later pieces are ignored.
  void differs(size_t first, size_t end, uint32_t writer) {
    if (done_) return;
    if (!run_) {
      run_ = Mismatch{first, end, writer};
    } else if (run_->end == first && run_->writer == writer) {
      run_->end = end;
    } else {
      done_ = true;
    }
  }
  // Agreement ends the search only once a mismatch has been found; before that the search goes on.
  void agrees() { done_ = run_.has_value(); }
  bool done() const { return done_; }
  std::optional<Mismatch> result() const { return run_; }

 private:
  std::optional<Mismatch> run_;
  bool done_ = false;
};

}  // namespace

// Relaxed order is enough, since the flag guards no other data: the ledger's own state is
// protected by its mutex.
bool shared_memory_checked() { return shared_memory_check().load(std::memory_order_relaxed); }

void check_shared_memory(bool on) { shared_memory_check() = on; }

std::string who_wrote(uint32_t writer) {
  return writer == kNoGraph ? "no graph of this library" : "graph " + std::to_string(writer);
}

// Never destroyed: graphs that the library's handler at exit frees, after the statics made since it was registered have
// gone, still tell it what they give back.
SharedMemoryLedger& SharedMemoryLedger::instance() { return sim::immortal<SharedMemoryLedger>(); }

uint64_t SharedMemoryLedger::begin_run() {
  static std::atomic<uint64_t> runs = 0;
  // The increment comes before the value is taken, so the first run is 1 and 0 stays free for
  // writes outside any execution.
  return ++runs;
}

void SharedMemoryLedger::split(uintptr_t at) {
  // Segments do not overlap, so only the last one that starts at or before `at` can straddle it.
  auto next = segments_.upper_bound(at);
  if (next == segments_.begin()) return;
  const auto straddling = std::prev(next);
  Segment& segment = straddling->second;
  if (straddling->first >= at || segment.end <= at) return;
  // The tail is copied before the segment is shortened, so it keeps the old end. Splitting [100,
  // 200) of origin 0 at 150 leaves [100, 150) and a tail [150, 200) of origin 50, with the same
  // contents number, so that both halves still compare equal to a copy of the whole.
  Segment tail = segment;
  tail.origin += at - straddling->first;
  segment.end = at;
  segments_.emplace_hint(next, at, tail);
}

// Once both ends are split, no segment crosses either of them, and those to remove are exactly the
// ones that start inside the range.
void SharedMemoryLedger::clear_range(uintptr_t begin, uintptr_t end) {
  split(begin);
  split(end);
  segments_.erase(segments_.lower_bound(begin), segments_.lower_bound(end));
}

template <typename Visit>
void SharedMemoryLedger::walk(uintptr_t begin, uintptr_t end, Visit visit) const {
  auto segment = segments_.upper_bound(begin);
  // The segment before may start at or ahead of `begin` and still reach into the range; if it ends
  // at or before `begin`, it is passed over.
  if (segment != segments_.begin() && std::prev(segment)->second.end > begin) --segment;
  uintptr_t at = begin;
  while (at < end) {
    if (segment == segments_.end() || segment->first >= end) {
      visit(at, end, nullptr, 0);
      return;
    }
    // A gap ahead of the next segment is visited by itself with null. For [0, 100) and one segment
    // [20, 60), the visits are [0, 20) null, [20, 60) and [60, 100) null. An empty range gets no
    // visit.
    if (segment->first > at) {
      visit(at, segment->first, nullptr, 0);
      at = segment->first;
    }
    const uintptr_t piece_end = std::min(end, segment->second.end);
    // The last argument says how far into the segment the piece starts, which is added to `origin`
    // to place it in the contents.
    visit(at, piece_end, &segment->second, at - segment->first);
    at = piece_end;
    ++segment;
  }
}

void SharedMemoryLedger::wrote(const LedgerPen&, std::span<const std::byte> bytes, uint32_t graph, uint64_t run) {
  if (bytes.empty()) return;
  const std::lock_guard lock(mutex_);
  const uintptr_t begin = address(bytes.data());
  // The range must be cleared first, as `emplace` would leave an existing segment with the same
  // start in place. Writing [40, 60) inside [0, 100) leaves the old contents on both sides, the
  // right part with its origin moved on by 60.
  clear_range(begin, begin + bytes.size());
  segments_.emplace(begin, Segment{begin + bytes.size(), graph, run, new_contents(), 0});
}

void SharedMemoryLedger::adopt(const LedgerPen&, std::span<const std::byte> bytes, uint32_t graph) {
  if (bytes.empty()) return;
  const std::lock_guard lock(mutex_);
  const uintptr_t begin = address(bytes.data());
  pieces_.clear();
  walk(begin, begin + bytes.size(), [&](uintptr_t first, uintptr_t end, const Segment* segment, uint64_t) {
    // Only gaps are collected, so bytes already recorded keep their writer and contents. They are
    // inserted after the walk, which thus sees a map that does not change under it.
    if (!segment) pieces_.push_back({first, Segment{end, graph, 0, 0, 0}, false});
  });
  for (Piece& gap : pieces_) {
    gap.segment.contents = new_contents();
    segments_.emplace(gap.begin, gap.segment);
  }
}

void SharedMemoryLedger::copied(const LedgerPen&, const std::byte* to, const std::byte* from, size_t bytes,
                                uint32_t graph, uint64_t run) {
  if (bytes == 0 || to == from) return;
  const std::lock_guard lock(mutex_);
  const uintptr_t source = address(from);
  const uintptr_t target = address(to);
  pieces_.clear();
  // The source is read in full before the target is cleared, since the two may overlap and
  // clearing would then cut away records still to be copied.
  walk(source, source + bytes, [&](uintptr_t first, uintptr_t end, const Segment* segment, uint64_t into) {
    // Unrecorded source bytes get a fresh number in the target only; the source itself stays
    // unrecorded.
    const uint64_t contents = segment ? segment->contents : new_contents();
    // Copying 20 bytes from 40 bytes into contents of origin 0 gives the target origin 40, so a
    // later check can tell the right bytes from another part of the same contents.
    const uint64_t origin = segment ? segment->origin + into : 0;
    pieces_.push_back(
        {target + (first - source), Segment{target + (end - source), graph, run, contents, origin}, true});
  });
  clear_range(target, target + bytes);
  for (const Piece& piece : pieces_) segments_.emplace(piece.begin, piece.segment);
}

void SharedMemoryLedger::forget(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  const std::lock_guard lock(mutex_);
  clear_range(address(bytes.data()), address(bytes.data()) + bytes.size());
}

auto SharedMemoryLedger::differs(const std::byte* to, const std::byte* from, size_t bytes) const
    -> std::optional<Mismatch> {
  const std::lock_guard lock(mutex_);
  // What a copy from `from` would put at each byte, as the ledger knows it, by offsets from the start.
  pieces_.clear();
  const uintptr_t source = address(from);
  walk(source, source + bytes, [&](uintptr_t first, uintptr_t end, const Segment* segment, uint64_t into) {
    Segment expected = segment ? *segment : Segment{};
    // Ends and starts become offsets, so that source and target can be compared though they lie at
    // different addresses.
    expected.end = end - source;
    expected.origin += into;
    pieces_.push_back({first - source, expected, segment != nullptr});
  });

  FirstMismatch found;
  const uintptr_t target = address(to);
  size_t next = 0;
  walk(target, target + bytes, [&](uintptr_t first, uintptr_t end, const Segment* segment, uint64_t into) {
    // Source and target may be cut at different places, so each target piece is compared in steps
    // that end at the nearer boundary. A target of [0, 128) against a source cut at 64 is compared
    // as [0, 64) and [64, 128). `next` only moves forward, as both walks ascend.
    for (size_t offset = first - target; offset < end - target && !found.done();) {
      while (pieces_[next].segment.end <= offset) ++next;
      const Piece& want = pieces_[next];
      const size_t piece_end = std::min<size_t>(end - target, want.segment.end);
      // Both sides are places within their contents at this same offset: equal numbers are not
      // enough if the bytes come from different parts.
      const uint64_t here = segment ? segment->origin + into + (offset - (first - target)) : 0;
      const uint64_t wanted = want.segment.origin + (offset - want.begin);
      // Bytes of which the ledger knows nothing hold nothing that can be relied on.
      const bool same = segment && want.known && segment->contents == want.segment.contents && here == wanted;
      if (same) {
        found.agrees();
      } else {
        found.differs(offset, piece_end, segment ? segment->writer : kNoGraph);
      }
      offset = piece_end;
    }
  });
  return found.result();
}

auto SharedMemoryLedger::not_written_in(std::span<const std::byte> bytes, uint64_t run) const
    -> std::optional<Mismatch> {
  const std::lock_guard lock(mutex_);
  const uintptr_t begin = address(bytes.data());
  FirstMismatch found;
  walk(begin, begin + bytes.size(), [&](uintptr_t first, uintptr_t end, const Segment* segment, uint64_t) {
    // Runs are numbered from 1, so writes recorded with run 0 do not count for any execution
    // numbered by `begin_run`. Here even a copy counts as written by the run that made it.
    if (segment && segment->run == run) {
      found.agrees();
    } else {
      found.differs(first - begin, end - begin, segment ? segment->writer : kNoGraph);
    }
  });
  return found.result();
}

auto SharedMemoryLedger::snapshot(std::span<const std::byte> bytes) const -> Snapshot {
  const std::lock_guard lock(mutex_);
  Snapshot taken;
  const uintptr_t begin = address(bytes.data());
  walk(begin, begin + bytes.size(), [&](uintptr_t first, uintptr_t end, const Segment* segment, uint64_t into) {
    // Unrecorded bytes are kept as contents 0, a number that `new_contents` never gives as it
    // starts from 1. The pieces go into the snapshot's own vector, because they must outlast the
    // lock.
    taken.pieces.push_back({first, end, segment ? segment->contents : 0, segment ? segment->origin + into : 0});
  });
  return taken;
}

auto SharedMemoryLedger::changed_since(const Snapshot& snapshot, std::span<const std::byte> bytes) const
    -> std::optional<Mismatch> {
  const std::lock_guard lock(mutex_);
  const uintptr_t begin = address(bytes.data());
  FirstMismatch found;
  size_t next = 0;
  walk(begin, begin + bytes.size(), [&](uintptr_t first, uintptr_t end, const Segment* segment, uint64_t into) {
    for (uintptr_t at = first; at < end && !found.done();) {
      while (next < snapshot.pieces.size() && snapshot.pieces[next].end <= at) ++next;
      // Bytes past the end of the snapshot have nothing to be compared with and count as changed.
      if (next == snapshot.pieces.size()) {
        found.differs(at - begin, end - begin, segment ? segment->writer : kNoGraph);
        break;
      }
      const Snapshot::Piece& then = snapshot.pieces[next];
      const uintptr_t piece_end = std::min(end, then.end);
      // Bytes unrecorded both then and now are unchanged, but those forgotten since then are not.
      // Rewriting identical values also counts as a change, as each write makes a new number. A
      // segment merely split since then still matches, because its origin moved on with its start.
      const bool same = segment ? then.contents == segment->contents &&
                                      then.origin + (at - then.begin) == segment->origin + into + (at - first)
                                : then.contents == 0;
      if (same) {
        found.agrees();
      } else {
        found.differs(at - begin, piece_end - begin, segment ? segment->writer : kNoGraph);
      }
      at = piece_end;
    }
  });
  return found.result();
}

}  // namespace kivra
