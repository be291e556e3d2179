// Asks the platform for what the contexts of a list share: spill-fill and VTCM backup buffers, and a range of addresses
// for their weights, inputs and outputs. Each function stops at its first failure.
#pragma once

#include <span>

#include "backend/objects/priority_records.h"
#include "backend/provider/bundle.h"
#include "backend/router/router_base.h"

namespace vrek::daxel {

// One buffer of each kind for all the contexts, which the first one leads.
Status registerBuffersForAllContexts(Bundle& bundle, std::span<const uint32_t> contexts, const SharedResourcePlan& plan,
                                     uint32_t vtcmBackupSize);

// One for each priority, since a context can interrupt those of a lower one.
Status registerBuffersPerPriority(Bundle& bundle, const SharedResourcePlan& plan, uint32_t groupId);

// A multicore device reserves nothing for weights.
Reservation sizeReservation(const SharedResourcePlan& plan, size_t contextCount, uint64_t reusedIoLimitMb,
                            bool multicore);

// In the first process domain that has room.
Status reserveAddressSpace(Bundle& bundle, const DaxelDevice& device, uint32_t groupId, const Reservation& reservation);

}  // namespace vrek::daxel
