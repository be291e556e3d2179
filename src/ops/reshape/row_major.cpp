/*
 * Compares scale and offset separately so that both mismatches get logged, then picks the copy:
 * one mismatch is enough to convert values, otherwise the stored bits move unchanged.
 */
#include "ops/reshape/row_major.h"

#include "platform/log.h"

namespace kivra {

GraphStatus reorder_bits_reporting(Tensor& out, const Tensor& in, const char* source, int line, const char* op) {
  bool converts = false;
  if (out.interface_scale() != in.interface_scale()) {
    KIVRA_ERROR(source, line, "Scale mismatch in %s!\n", op);
    converts = true;
  }
  if (out.interface_offset() != in.interface_offset()) {
    KIVRA_ERROR(source, line + 1, "offset mismatch in %s!\n", op);
    converts = true;
  }
  return converts ? reorder_values(out, in) : reorder_bits(out, in);
}

}  // namespace kivra
