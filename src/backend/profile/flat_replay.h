// Reads a flat record back and hands its values to a writer, usually one that makes events of them. A record whose
// profiling is off has none.
#pragma once

#include "backend/profile/event_types.h"
#include "backend/profile/flat_records.h"
#include "backend/profile/profile_writer.h"

namespace vrek::daxel {

// The first two read an init record.
Status replayLoadFlatData(FlatData record, ProfileWriter& writer);
Status replayFinalizeFlatData(FlatData record, ProfileWriter& writer);
Status replayDeinitFlatData(FlatData record, ProfileWriter& writer);
Status replayExecuteFlatData(FlatData record, const OpNames* opNames, ProfileWriter& writer);

}  // namespace vrek::daxel
