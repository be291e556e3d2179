// The buffers of the caller's that graphs write in their executions and read back there: a spill/fill buffer, the
// buffer that holds a graph's persistent state, and the one that its VTCM is saved in as it yields. A write of other
// bytes into one of them must wait until none of its users runs, so the one writer of shared memory looks for them
// here. Graphs on one core keep their spills apart by saving them when they yield; the cores of a split network pass
// data to each other through their spill/fill buffer, and save none of it, so what another graph spilled there
// meanwhile would reach their fills: a spill/fill buffer is the users' of one kind alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kivra {

enum class BufferUse { kSpills, kKeepsState, kSavesVtcm };

class CallersBuffers {
 public:
  // `owner`, for `graph`, uses `buffer` thus, in place of any buffer that it used so before. `network` names the split
  // network that a graph that spills is a core of, and is null for one that runs on one core. Refused, with a line
  // that names the graph that has it, where a spill/fill buffer would be used by graphs of both kinds.
  static bool claim(const void* owner, uint32_t graph, std::span<const std::byte> buffer, BufferUse use,
                    const void* network = nullptr);
  // Every use of `owner` ends.
  static void drop(const void* owner);
  // The graphs that use a buffer that `reaches` answers true for, but the cores of a split network.
  static std::vector<uint32_t> users(const std::function<bool(std::span<const std::byte>)>& reaches);
};

}  // namespace kivra
