// The source name under which the graph runtime's layer over the operating system logs.
#pragma once

#include "platform/log.h"

namespace kivra {

constexpr char kOsSource[] = "nn_os";

}  // namespace kivra
