#include "platform/strings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vrek {

size_t localStrlcpy(char* destination, const char* source, size_t size) {
  const size_t length = std::strlen(source);
  if (size != 0) destination[memscpy(destination, size - 1, source, length)] = '\0';
  return length;
}

size_t localStrlcat(char* destination, const char* source, size_t size) {
  const size_t used = strnlen(destination, size);
  return used + localStrlcpy(destination + used, source, size - used);
}

size_t memscpy(void* destination, size_t destinationSize, const void* source, size_t sourceSize) {
  if (destination == nullptr || source == nullptr) return 0;
  const size_t count = std::min(destinationSize, sourceSize);
  std::memmove(destination, source, count);
  return count;
}

char* localStrndup(const char* text, size_t length) { return strndup(text, length); }

char* osStrtok(char* text, const char* delimiters, char** position) { return strtok_r(text, delimiters, position); }

EnvironmentValue getEnvironmentValue(const char* prefix, const char* key) {
  char name[512];
  localStrlcpy(name, prefix, sizeof name);
  localStrlcat(name, "_", sizeof name);
  localStrlcat(name, key, sizeof name);
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return {kEnvironmentValueMissing, "Environment variable does not contain a value"};
  }
  return {0, value};
}

}  // namespace vrek
