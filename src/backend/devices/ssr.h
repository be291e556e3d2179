// Recovery from a subsystem restart: the DSP side has started again, and the process domains behind some keys are gone
// with all that lived in them.
//
// The handler finds the dead keys, invalidates their contexts and graphs, and has the platform bring the keys back.
// Nothing above the platform is rebuilt: the client frees what was invalidated and creates it anew.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// Give it any failure of a call to the DSP side, and answer what it answers. That is the same status, unless a
// communication error turns out to be a restart that cannot be recovered from, which is the fatal one.
//
// It takes the device lock, which the caller may hold. The caller must hold no other.
Status handleSSR(Bundle& bundle, Status failure, DaxelDeviceKey key);

}  // namespace vrek::daxel
