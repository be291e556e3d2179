// The API layer's process-wide description of its platform, and two questions that depend on the SoC model in it.
// The settings are written during start-up and read afterwards, without a lock. Setters return 0 on success.
#pragma once

#include <cstdint>

namespace vrek {

// 0 until it is set.
int setSocModel(int32_t model);
int32_t getSocModel();
bool isSocModel72();

// Two words that are only kept for whoever set them.
inline constexpr uint32_t kInitialFirstConfigWord = 0;
inline constexpr int32_t kInitialSecondConfigWord = 0x7FFFFFFF;
int setFirstConfigWord(uint32_t word);
uint32_t getFirstConfigWord();
int setSecondConfigWord(int32_t word);
int32_t getSecondConfigWord();

// What the text setters answer when they refuse a text; the setting then stays as it was.
inline constexpr int kNullText = -1;
inline constexpr int kTextTooLong = -2;  // More than 127 characters.
int setSkelFilePath(const char* path);
const char* getSkelFilePath();
int setStubName(const char* name);
const char* getStubName();

bool isFp16Supported();
uint32_t getNumSorvikThreads(uint32_t dspCoreType);

}  // namespace vrek
