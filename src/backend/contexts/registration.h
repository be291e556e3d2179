// Enters a context in the registry, its backend and its device, and takes it out of them again.
#pragma once

#include <span>

#include "backend/provider/bundle.h"
#include "formats/context_blob/context_metadata.h"

namespace vrek::daxel {

// The context belongs to the backend from the start, so that it can be freed however far its creation comes. It counts
// as being created until `endCreate`. Null when the handles have run out.
std::shared_ptr<DaxelContext> createContextInBackend(Bundle& bundle, uint32_t backendHandle);

// Null, after an error line, for an unknown handle.
std::shared_ptr<DaxelBackend> requireBackend(const Bundle& bundle, uint32_t backendHandle);

// For a client that gave no device.
Status createDefaultDevice(Bundle& bundle, uint32_t backendHandle, uint32_t& deviceHandle);
// Does nothing while a context is on the device: those of a list share theirs.
Status releaseDefaultDevice(Bundle& bundle, DaxelDevice& device);

// Places the context on the device, or on a default one for handle 0, if that offers what the graphs ask for. After a
// failure the context is only fit to be discarded.
Status registerContextToDeviceAndBackend(Bundle& bundle, DaxelContext& context, uint32_t deviceHandle,
                                         std::span<const blob::GraphMetadata> graphs = {});

void setUpAsyncQueueDepth(Router& router, DaxelContext& context);

void detachFromBackend(Bundle& bundle, const DaxelContext& context);
Status detachFromDevice(Bundle& bundle, DaxelContext& context);

// A group is named by its leader's handle, which must therefore not be issued again before the last member has gone.
void joinSpillFillGroup(Bundle& bundle, DaxelContext& context, uint32_t leader);
void releaseContextHandle(Bundle& bundle, const DaxelContext& context);

}  // namespace vrek::daxel
