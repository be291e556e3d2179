// A graph's options as the readers that do not take its turn see them. Whoever changes the options, in the graph's turn
// or while it loads, publishes their texts whole afterwards; a reader takes the latest texts in one short lock and
// never waits for an execution nor sees a change half made, so that it may read from any thread, an op of the graph's
// own execution included.
#pragma once

#include <memory>
#include <mutex>

#include "options/graph_options.h"
#include "platform/lock_order.h"

namespace kivra {

class PublishedOptions {
 public:
  void publish(const GraphOptions& options) {
    std::shared_ptr<const OptionTexts> texts = std::make_shared<const OptionTexts>(options);
    const std::lock_guard lock(mutex_);
    latest_.swap(texts);
  }

  // Null before the first publication.
  std::shared_ptr<const OptionTexts> latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
  }

 private:
  mutable RankedMutex mutex_{LockRank::kGraphOptions, "a graph's published options"};
  std::shared_ptr<const OptionTexts> latest_;
};

}  // namespace kivra
