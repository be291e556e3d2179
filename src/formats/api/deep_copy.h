// Deep copies of the API's records, made into a storage that then owns everything they point to.
//
// A null array stays null, and its count stays as it is. After a failure the destination must not be used.
#pragma once

#include <vrek/binary_info.h>

#include "formats/api/record_storage.h"

namespace vrek {

// Keeps the encodings that a context binary can store; any other becomes UNDEFINED. Fails for an unknown memory type.
bool copyTensor(Vrek_Tensor_t& to, const Vrek_Tensor_t& from, RecordStorage& storage);

// Drops the extension pointers, whose sizes only the backend knows. Fails for a device or core of another version than
// 1, and for a list whose count and pointer disagree.
bool deepCopyPlatformInfo(VrekDevice_PlatformInfo_t& to, const VrekDevice_PlatformInfo_t& from, RecordStorage& storage);

// Copies only the fields that the record's version has. Fails for an unknown version of it, a graph or the platform.
bool copyContextBinaryInfo(VrekSystemContext_BinaryInfo_t& to, const VrekSystemContext_BinaryInfo_t& from,
                           RecordStorage& storage);

}  // namespace vrek
