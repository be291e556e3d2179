// An op record: a word with the index of the op's class and its run list, the class's name if this is its first use,
// the op's id and checkpoints, and the body that the class reads.
#pragma once

#include <cstdint>

#include "ops_framework/op.h"

namespace kivra {

class Deserializer;
class Deserz;

// The op and its class name live as long as the reader's crate.
struct OpRecord {
  Op* op = nullptr;
  ListType list = ListType::Main;
  OpExtraInfo extra;
  const char* class_name = nullptr;
};

OpRecord read_op_record(Deserz& reader);

// Reads the payload, `length` words, of the record that lists the op classes in advance.
void read_op_class_index(Deserializer& reader, uint32_t length);

}  // namespace kivra
