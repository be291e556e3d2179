#include "ops_framework/packages/oketa_layouts.h"

#include <algorithm>
#include <initializer_list>

#include "ops_framework/packages/oketa_context.h"
#include "platform/log.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

struct LayoutRow {
  OketaLayout layout;
  uint32_t rank;
  std::initializer_list<Ldefs> tensor_layouts;
  std::initializer_list<OketaLayoutStep> steps;
};

// clang-format off
constexpr OketaLayoutStep kB = {0, 0}, kH = {1, 0}, kW = {2, 0}, kD = {3, 0};
using enum Ldefs;

constexpr LayoutRow kRows[] = {
    {OKETA_LAYOUT_FLAT_4D,            4, {Flat_8, Flat_16, Flat_32, Flat_64}, {kB, kH, kW, kD}},
    {OKETA_LAYOUT_FLAT_5D,            5, {Flat5D_8, Flat5D_16, Flat5D_32},    {kB, kH, kW, kD, {4, 0}}},
    {OKETA_LAYOUT_FLAT_6D,            6, {},                 {kB, kH, kW, kD, {4, 0}, {5, 0}}},
    {OKETA_LAYOUT_DEPTH_MAJOR,        4, {},                 {kB, kD, kW, kH}},
    {OKETA_LAYOUT_DEPTH32,            4, {},                 {kB, kH, kD, kW, {2, 4}, {3, 32}}},
    {OKETA_LAYOUT_WEIGHTS,            4, {},                 {kB, kH, kD, kW, {0, 8}, {1, 4}, {2, 16}, {3, 32}, {2, 2}}},
    {OKETA_LAYOUT_CROUTON_8,          4, {Crouton_8},        {kB, kH, kW, kD, {1, 8}, {2, 8}, {3, 32}}},
    {OKETA_LAYOUT_CROUTON_16,         4, {Crouton_16},       {kB, kH, kW, kD, {1, 8}, {2, 2}, {3, 32}, {2, 2}}},
    {OKETA_LAYOUT_CROUTON_32,         4, {Crouton_32},       {kB, kH, kW, kD, {1, 8}, {2, 2}, {3, 32}}},
    {OKETA_LAYOUT_CROUTON_4X1_8,      4, {Crouton4x1_8},     {kB, kH, kW, kD, {1, 8}, {2, 2}, {3, 32}, {2, 4}}},
    {OKETA_LAYOUT_CROUTON_2X2_8,      4, {Crouton2x2_8},     {kB, kH, kW, kD, {1, 4}, {2, 4}, {3, 32}, {1, 2}, {2, 2}}},
    {OKETA_LAYOUT_WIDE_CROUTON_8,     4, {WideCrouton_8},    {kB, kH, kW, kD, {1, 2}, {2, 32}, {3, 32}}},
    {OKETA_LAYOUT_WIDE_CROUTON_32,    4, {WideCrouton_32},   {kB, kH, kW, kD, {1, 2}, {2, 8}, {3, 32}}},
    {OKETA_LAYOUT_WIDE_CROUTON_2X2_8, 4, {WideCrouton2x2_8}, {kB, kH, kW, kD, {2, 16}, {3, 32}, {1, 2}, {2, 2}}},
};
// clang-format on

const LayoutRow* find_row(OketaLayout layout) {
  const auto found = std::ranges::find(kRows, layout, &LayoutRow::layout);
  return found == std::end(kRows) ? nullptr : found;
}

}  // namespace
}  // namespace kivra

using namespace kivra;

OketaLayout oketa_tensor_layout(const OketaTensor* handle) {
  const Tensor* tensor = from_oketa(handle);
  if (!tensor) return OKETA_LAYOUT_NO_TENSOR;
  if (tensor->type().is_shape() && tensor->rank() >= 2 && tensor->rank() <= 4) return OKETA_LAYOUT_SHAPE;
  for (const LayoutRow& row : kRows) {
    if (std::ranges::count(row.tensor_layouts, tensor->layout().id) != 0) return row.layout;
  }
  KIVRA_DEBUG("oketa_registry", 112, "did not match layout %s\n", tensor->true_name());
  return OKETA_LAYOUT_UNKNOWN;
}

void oketa_tensor_block_shape(OketaShape* shape, const OketaTensor* tensor) {
  if (!shape) return;
  *shape = {.rank = tensor ? 0 : OKETA_NO_RANK};
  const OketaLayout layout = oketa_tensor_layout(tensor);
  if (!is_oketa_crouton(layout)) return;
  const LayoutRow& row = *find_row(layout);
  shape->rank = row.rank;
  for (const OketaLayoutStep& step : row.steps) shape->sizes[step.dimension] = std::max<uint32_t>(step.extent, 1);
}

uint32_t oketa_chunked_layout(OketaLayout layout, OketaLayoutDescription* description, uint32_t size) {
  constexpr size_t kFixedBytes = 12;
  const LayoutRow* row = find_row(layout);
  if (!row) return OKETA_NO_DESCRIPTION;
  if (!description) return OKETA_REFUSED;
  if (size < kFixedBytes + row->steps.size() * sizeof(OketaLayoutStep)) return OKETA_BUFFER_TOO_SMALL;
  description->rank = row->rank;
  description->step_count = static_cast<uint32_t>(row->steps.size());
  std::ranges::copy(row->steps, description->steps);
  return OKETA_OK;
}
