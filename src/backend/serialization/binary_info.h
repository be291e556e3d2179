// Describes a prepared context in the record that heads its binary, and by which a loader later chooses among caches.
#pragma once

#include "backend/serialization/prepared_context.h"
#include "formats/context_binary/binary_metadata.h"

namespace vrek::daxel {

// The version is 1 or 3. The record also points into `prepared`.
Status prepareContextBinaryInfo(Bundle& bundle, DaxelContext& context, const PreparedContext& prepared,
                                uint32_t version, OwnedBinaryInfo& info);

// Adds what is known only once the context blob has been written. The record's size stays as it is.
Status completeContextBinaryInfo(Bundle& bundle, DaxelContext& context, const PreparedContext& prepared,
                                 VrekSystemContext_BinaryInfo_t& info);

}  // namespace vrek::daxel
