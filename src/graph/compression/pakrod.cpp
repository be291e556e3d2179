#include "graph/compression/pakrod.h"

#include "options/graph_options.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "pakrod";

// Bits of the option "enable_pakrod".
constexpr int32_t kEnableInputs = 1;
constexpr int32_t kEnableOutputs = 2;

}  // namespace

PakrodSurfaces::PakrodSurfaces(const GraphOptions& options, bool input) : input_(input) {
  if (options.enable_pakrod & (input ? kEnableInputs : kEnableOutputs)) {
    types_ = input ? options.pakrod_buffer_input_types : options.pakrod_buffer_output_types;
  }
}

size_t PakrodSurfaces::expected_size(size_t /*index*/) const {
  return KIVRA_FAIL(0u, kSource, 499, "Pakro-D Not supported on this device\n");
}

bool PakrodSurfaces::setup(size_t count) const {
  for (size_t index = 0; index < count; ++index) {
    if (!is_frame(index)) continue;
    KIVRA_ERROR(kSource, 335, "Pakro-D Not supported on this device\n");
    return KIVRA_FAIL(false, "graph_pakrod", 109, "Error setting up %s tensor %zu\n\n", input_ ? "Input" : "Output",
                      index);
  }
  return KIVRA_FAIL(false, kSource, 571, "Pakro-D Not Supported on this device\n");
}

}  // namespace kivra
