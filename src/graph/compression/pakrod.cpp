#include "graph/compression/pakrod.h"

#include "options/graph_options.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "pakrod";
constexpr const char* kGraphSource = "graph_pakrod";

// Bits of the option "enable_pakrod".
constexpr int32_t kEnableInputs = 1;
constexpr int32_t kEnableOutputs = 2;

void report_no_decoder(int line) { KIVRA_ERROR(kSource, line, "Pakro-D Not supported on this device\n"); }

}  // namespace

PakrodSurfaces::PakrodSurfaces(const GraphOptions& options, bool input) : input_(input) {
  if (options.enable_pakrod & (input ? kEnableInputs : kEnableOutputs)) {
    types_ = input ? options.pakrod_buffer_input_types : options.pakrod_buffer_output_types;
  }
}

size_t PakrodSurfaces::expected_size(size_t /*index*/) const {
  report_no_decoder(499);
  return 0;
}

bool PakrodSurfaces::setup_hardware(size_t count) const {
  if (!enabled() || count > types_.size()) return true;
  if (const std::optional<size_t> frame = first_frame(count)) {
    report_no_decoder(105);
    return KIVRA_FAIL(false, kGraphSource, input_ ? 28 : 49, "Error setting up Pakro-D Hardware for %s Tensor %zu\n",
                      side(), *frame);
  }
  report_no_decoder(203);
  return KIVRA_FAIL(false, kGraphSource, input_ ? 35 : 56, "Error allocating Pakro-D Hardware for %s Surfaces\n",
                    side());
}

bool PakrodSurfaces::setup(size_t count) const {
  if (const std::optional<size_t> frame = first_frame(count)) {
    report_no_decoder(335);
    return KIVRA_FAIL(false, kGraphSource, 109, "Error setting up %s tensor %zu\n\n", side(), *frame);
  }
  return KIVRA_FAIL(false, kSource, 571, "Pakro-D Not Supported on this device\n");
}

std::optional<size_t> PakrodSurfaces::first_frame(size_t count) const {
  for (size_t index = 0; index < count; ++index) {
    if (is_frame(index)) return index;
  }
  return std::nullopt;
}

}  // namespace kivra
