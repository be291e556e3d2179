// The op-trace blob, which holds all that was recorded of one execution for a profiling tool:
//
//   head
//   trace section:  header, an entry for each event, the graph's name with 1 to 8 zeros
//   run section:    header with the last run record, then that run's yield records
#pragma once

#include <string_view>

#include "backend/profile/flat_writers.h"
#include "backend/profile/trace_records.h"

namespace vrek::daxel {

struct OptraceSource {
  const OpTrace& trace;
  const RunInfo& info;  // with the yields of the last run only
  std::string_view graphName;
  uint64_t tag = 0;  // tells the blobs of one execution apart: the number of the core
};

// Writes the blob to the op-trace area of the host's record. One that does not fit changes nothing.
Status populateOptraceEvents(ProfileExecuteFlatDataWriter& writer, const OptraceSource& source);
// Adds the blob to a client's profile, as an event.
Status populateNonRpcOptrace(Vrek_ProfileHandle_t profile, const OptraceSource& source);

}  // namespace vrek::daxel
