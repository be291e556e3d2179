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
#include <optional>
#include <span>
#include <vector>

namespace kivra {

// The doorbells are the area through which the cores of a split network signal each other, which only they use.
enum class BufferUse { kSpills, kKeepsState, kSavesVtcm, kDoorbells };

class CallersBuffers {
 public:
  // `owner`, for `graph`, uses `buffer` thus, in place of any buffer that it used so before, once no write under way
  // reaches the buffer (see `GraphRegistry::claim_after_writes`). `network` names the split network that a graph that
  // spills is a core of, and is null for one that runs on one core. Refused, with a line that names the graph that has
  // it, where a spill/fill buffer would be used by graphs of both kinds.
  static bool claim(const void* owner, uint32_t graph, std::span<const std::byte> buffer, BufferUse use,
                    const void* network = nullptr);
  // Every use of `owner` ends.
  static void drop(const void* owner);

  struct User {
    uint32_t graph;
    std::span<const std::byte> buffer;
  };
  // The uses of buffers that `reaches` answers true for, but those of the cores of a split network.
  static std::vector<User> users(const std::function<bool(std::span<const std::byte>)>& reaches);
  // Whether any graph uses a buffer of the caller's so.
  static bool any();
  // A core of a split network whose spill/fill buffer or doorbells `reaches` answers true for: none of another graph's
  // writes may land there, for waiting for the cores' turns from outside their network could close a cycle with their
  // start.
  static std::optional<uint32_t> core_of_network(const std::function<bool(std::span<const std::byte>)>& reaches);
};

}  // namespace kivra
