/*
 * Turns the axes to reduce into operands: a padded float list with its count, or the extents of
 * alternating runs.
 */
#include "testing/records/reduction_records.h"

#include <array>
#include <stdexcept>

namespace vrek::testing {

HostTensor reduction_axes(const std::vector<uint32_t>& axes) {
  // Element 4 holds the count, so only four places are left for axes.
  if (axes.size() > 4) throw std::invalid_argument("a reduction lists at most four axes");
  std::vector<double> values(5, 0.0);
  for (size_t i = 0; i < axes.size(); ++i) values[i] = axes[i];
  values[4] = static_cast<double>(axes.size());
  return HostTensor::from_values({"ff", {1, 1, 1, 5}}, values);
}

RecordWords ReductionView::record() const {
  if (dims.size() != 4) throw std::invalid_argument("a reduction view is of four dimensions");
  // Runs of kept and reduced axes, in order: kept, reduced, kept, reduced, kept.
  std::array<uint32_t, 5> extents = {1, 1, 1, 1, 1};
  // Neighbouring axes of one kind multiply into one run, and a skipped run stays 1. Dims 2, 3, 4,
  // 5 with mask 6 give 2, 12, 5, 1, 1.
  size_t run = 0;
  for (size_t axis = 0; axis < 4; ++axis) {
    const bool reduced = (axes_mask >> axis & 1) != 0;
    while (reduced != (run % 2 == 1)) ++run;
    extents[run] *= dims[axis];
  }
  RecordWords words;
  for (const uint32_t extent : extents) words.word(extent);
  words.word(axes_mask);
  if (outermost) words.word(*outermost);
  return words;
}

}  // namespace vrek::testing
