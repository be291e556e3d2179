// Copies into buffers of a fixed size, and settings from the environment.
#pragma once

#include <cstddef>
#include <string>

namespace vrek {

// Both always terminate a buffer that has room, and answer the length that the whole result would have.
size_t localStrlcpy(char* destination, const char* source, size_t size);
size_t localStrlcat(char* destination, const char* source, size_t size);

// Copies as much as both sides hold, which may overlap, and answers how much. A null pointer copies nothing.
size_t memscpy(void* destination, size_t destinationSize, const void* source, size_t sourceSize);

// A terminated copy of at most `length` characters, to be freed with free(); null without memory.
char* localStrndup(const char* text, size_t length);

char* osStrtok(char* text, const char* delimiters, char** position);

constexpr int kEnvironmentValueMissing = 2;

struct EnvironmentValue {
  int status;
  std::string value;  // The reason, when the status is not 0.
};

// Reads the variable "<prefix>_<key>". An empty one counts as missing.
EnvironmentValue getEnvironmentValue(const char* prefix, const char* key);

}  // namespace vrek
