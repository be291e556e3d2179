// One request record through the skel's transport, with checksums that match, and room for an answer. Whatever the
// request loaded is freed afterwards, so that each input starts from the same state.
#include <stdexcept>
#include <string_view>
#include <vector>

#include "testing/host/requests.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using vrek::testing::host::freeRequest;
using vrek::testing::host::run;

// The contexts and graphs that the seeds load.
void freeWhatTheSeedsLoad() {
  for (const uint64_t context : {1, 2}) run(freeRequest(context, {1, 2, 3}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vrek::fuzz::quietLogs();
  vrek::testing::host::openSkel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> inouts = vrek::testing::host::loadProfile();
  std::vector<uint8_t> outputs(4096);
  try {
    run({data, size}, inouts, outputs);
  } catch (const std::runtime_error& refusal) {
    // The skel may refuse the call itself, but whatever it answers carries a checksum that matches.
    if (std::string_view(refusal.what()).find("checksum") != std::string_view::npos) __builtin_trap();
  }
  freeWhatTheSeedsLoad();
  return 0;
}
