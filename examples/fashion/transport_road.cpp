// Running a context binary through the host transport. docs/host-transport.md lists the calls that the client makes.
#include <algorithm>

#include "examples/fashion/roads.h"
#include "testing/host/context.h"

namespace fashion {

namespace host = vrek::testing::host;

void classify_through_transport(std::span<const uint8_t> binary, std::span<const Image> images,
                                const OnScores& on_scores) {
  const host::Context context(binary);
  const host::Execution execution = context.prepare(kGraphName);
  for (const Image& image : images) {
    std::ranges::copy(image, execution.input<float>().begin());
    host::require(execution.execute(), "the execution");
    Scores scores;
    std::ranges::copy(execution.output<float>().first(kClassCount), scores.begin());
    on_scores(scores);
  }
}

}  // namespace fashion
