// The synchronous road: the execution runs on the thread of the remote call that asks for it.
#pragma once

#include "skel/service.h"

namespace vrek::daxel::skel {

Status transportExecuteDmaHandleCallback(Bytes words);

}  // namespace vrek::daxel::skel
