// What it means to abort each kind of call that a signal can be bound to. An abort asks the call to stop, and then
// waits for it to publish its result, however long that takes.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// Both run while the signal pins its binding.
Status abortBoundCall(Bundle& bundle, DaxelSignal& signal, const SignalBinding& binding);
Status abortOnTimeout(Bundle& bundle, DaxelSignal& signal, const SignalBinding& binding);

// Asked before a timer starts: a call that has ended needs none.
bool hasBoundCallEnded(const Bundle& bundle, const DaxelSignal& signal, const SignalBinding& binding);

}  // namespace vrek::daxel
