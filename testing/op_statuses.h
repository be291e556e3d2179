// The statuses that tests expect of a run, by name, as the numbers that a run answers.
#pragma once

#include <cstdint>

#include "platform/graph_status.h"

namespace vrek::testing {

inline constexpr int32_t kShapeMismatch = kivra::to_result(kivra::GraphStatus::ShapeMismatch);
inline constexpr int32_t kUnsupported = kivra::to_result(kivra::GraphStatus::Unsupported);
inline constexpr int32_t kBadInput = kivra::to_result(kivra::GraphStatus::BadInput);
inline constexpr int32_t kBadParameter = kivra::to_result(kivra::GraphStatus::BadParameter);

}  // namespace vrek::testing
