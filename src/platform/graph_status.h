// The result of an op or of a graph operation. It is one byte, and callers of the exported functions see it
// sign-extended, so the values are part of the library's interface.
#pragma once

#include <cstdint>

namespace kivra {

enum class GraphStatus : uint8_t {
  Ok = 0,

  // What an op finds wrong with its operands.
  Mismatch = 1,
  ShapeMismatch = 2,
  ValueMismatch = 3,
  NanMismatch = 4,
  BufferTooSmall = 6,
  Unsupported = 7,
  BadInput = 10,
  RankMismatch = 31,
  BadParameter = 98,

  // Execution.
  NotPrepared = 8,
  NothingToExecute = 21,
  PriorityNotSet = 22,
  // The same number from an op whose working memory was not given to it.
  MissingBuffer = 22,
  VtcmNotAcquired = 24,
  DulmarNotLocked = 25,
  DulmarPowerFailed = 26,
  PmuNotProgrammed = 27,
  PmuClobbered = 29,
  CompressionFailed = 30,
  DulmarNotUnlocked = 32,
  VtcmNotReleased = 33,
  VtcmNotReacquired = 35,
  CheckpointUnderflow = 36,
  Exception = 99,
  Yielded = 101,
  Aborted = 102,

  // Loading.
  BadMulticoreMetadata = 93,
  BadSerializedData = 95,
  GraphTooLarge = 96,
  VtcmTooSmall = 97,
  SegmentOverflow = 106,
  OutOfMemory = 107,
  BadExtraBudget = 108,
  ExtraBudgetTooSmall = 109,

  // The step did not apply and did nothing.
  NotApplicable = 100,

  Failed = 255,
};

constexpr bool failed(GraphStatus status) { return status != GraphStatus::Ok; }

// The status as the exported functions answer it: Failed is -1.
constexpr int32_t to_result(GraphStatus status) { return static_cast<int8_t>(status); }

}  // namespace kivra
