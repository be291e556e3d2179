/*
 * Keeps a locked map from each handle to the holder it stands for: add stores a holder under its
 * own address, and take moves the ownership out to one caller.
 */
#include "runtime_api/programs/aux_holders.h"

namespace kivra::gpe {

// Never destroyed, as the program registry is not: static destructors of the backend may still use it.
AuxHolders& AuxHolders::instance() {
  static AuxHolders& holders = *new AuxHolders;
  return holders;
}

VelkorNNGraph* AuxHolders::add(std::vector<AuxGraph> graphs) {
  auto holder = std::make_unique<AuxHolder>(std::move(graphs));
  // Read before the move below, which leaves `holder` empty.
  VelkorNNGraph* const handle = holder.get();
  const std::lock_guard lock(mutex_);
  holders_.emplace(handle, std::move(holder));
  return handle;
}

std::unique_ptr<AuxHolder> AuxHolders::take(const VelkorNNGraph* handle) {
  const std::lock_guard lock(mutex_);
  // The handle is only compared as a key and never followed, so one whose holder is gone can still
  // be looked up.
  const auto found = holders_.find(handle);
  if (found == holders_.end()) return nullptr;
  // Moved out and erased under the same lock: of two calls with one handle, the second finds
  // nothing.
  std::unique_ptr<AuxHolder> holder = std::move(found->second);
  holders_.erase(found);
  return holder;
}

bool AuxHolders::contains(const VelkorNNGraph* handle) const {
  const std::lock_guard lock(mutex_);
  return holders_.contains(handle);
}

size_t AuxHolders::size() const {
  const std::lock_guard lock(mutex_);
  return holders_.size();
}

}  // namespace kivra::gpe
