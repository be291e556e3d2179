// The platform outlives the programs that run on it: its state is made on first use and never destroyed, so that
// static destructors and threads that are still running at exit can go on calling it.
#pragma once

namespace sim {

template <typename State>
State& immortal() {
  static State* const state = new State;
  return *state;
}

}  // namespace sim
