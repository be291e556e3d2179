// Elementwise ops: say what happens to one vector, and this does it to whole tensors, in any mix of layouts, paddings
// and element types, with broadcasting and in slices.
//
//   return map_lanes(out, in, [=](auto codes) { return simd::clamp(codes, lowest, highest); });
//   return map_lanes<int16_t>(out, std::tie(a, b), [=](auto x, auto y) { return x * gain + y; }, slice);
//
// Operands are typed tensors or views. All three forms answer ShapeMismatch unless every input broadcasts to the
// output. A function may also be given padding, so it must accept any value. lane_walk.h says what the parity of a
// lane means; simd::alternate makes a constant that depends on it.
#pragma once

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kernels/simd_fixed_point.h"
#include "ops_framework/foundation/lane_walk.h"
#include "ops_framework/foundation/view.h"

namespace kivra {
namespace detail {

template <typename Operand>
using ElementIn = typename std::remove_cvref_t<Operand>::Element;

template <typename Lane, typename Element>
using LaneFor = std::conditional_t<!std::is_void_v<Lane>, Lane, std::conditional_t<HalfFloat<Element>, float, Element>>;

template <typename Function, typename Out, typename... In>
void call_on_run(const void* context, size_t count, void* out, const void* const* inputs) {
  // In a local copy the captures stay in registers, where stores through byte pointers cannot touch them.
  const Function function = *static_cast<const Function*>(context);
  [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
    function(count, static_cast<Out*>(out), static_cast<const In*>(inputs[kIndex])...);
  }
  (std::index_sequence_for<In...>());
}

}  // namespace detail

// Calls function(count, out pointer, input pointers...) on plain arrays: the form in which kernels come.
template <typename Out, typename... In, typename Function>
[[nodiscard]] GraphStatus map_runs(Out&& out, const std::tuple<In&...>& inputs, const Function& function,
                                   OsS slice = {}) {
  static_assert(sizeof...(In) <= kMaxLaneInputs);
  const auto regions =
      std::apply([](const auto&... each) { return std::array<Region, sizeof...(In)>{each...}; }, inputs);
  return walk_lanes(out, regions, slice,
                    {detail::call_on_run<Function, detail::ElementIn<Out>, detail::ElementIn<In>...>, &function});
}

template <typename Out, typename In, typename Function, typename = detail::ElementIn<In>>
[[nodiscard]] GraphStatus map_runs(Out&& out, const In& input, const Function& function, OsS slice = {}) {
  return map_runs(out, std::tie(input), function, slice);
}

namespace detail {

template <typename Lane, typename Out, typename Function>
auto on_lanes(Function function) {
  return [function](size_t count, auto* results, const auto*... runs) {
    simd::transform<LaneFor<Lane, ElementIn<Out>>>(count, function, results, runs...);
  };
}

template <typename... In>
std::array<const Tensor*, sizeof...(In)> tensors_of(const std::tuple<In&...>& inputs) {
  return std::apply([](const auto&... each) { return std::array<const Tensor*, sizeof...(In)>{&each...}; }, inputs);
}

}  // namespace detail

// out = function(inputs...) on vectors. Inputs arrive widened to `Lane`, by default the output's element type (float
// for the 16-bit floats), and the result is saturated to the output's. See simd::load_as and simd::store_as.
template <typename Lane = void, typename Out, typename Inputs, typename Function>
[[nodiscard]] GraphStatus map_lanes(Out&& out, const Inputs& inputs, Function function, OsS slice = {}) {
  return map_runs(out, inputs, detail::on_lanes<Lane, Out>(function), slice);
}

// A plan for map_lanes over these tensors, made when the op is compiled.
template <typename... In>
LanePlan plan_lanes(const Tensor& out, const std::tuple<In&...>& inputs) {
  return LanePlan(out, detail::tensors_of(inputs));
}

// map_runs by the plan where it holds for these tensors.
template <typename Out, typename... In, typename Function>
[[nodiscard]] GraphStatus map_runs(const LanePlan& plan, Out&& out, const std::tuple<In&...>& inputs,
                                   const Function& function, OsS slice = {}) {
  const RunFunction call{detail::call_on_run<Function, detail::ElementIn<Out>, detail::ElementIn<In>...>, &function};
  if (plan.run(out, detail::tensors_of(inputs), slice, call)) return GraphStatus::Ok;
  return map_runs(out, inputs, function, slice);
}

// map_lanes by the plan where it holds for these tensors.
template <typename Lane = void, typename Out, typename... In, typename Function>
[[nodiscard]] GraphStatus map_lanes(const LanePlan& plan, Out&& out, const std::tuple<In&...>& inputs,
                                    Function function, OsS slice = {}) {
  return map_runs(plan, out, inputs, detail::on_lanes<Lane, Out>(function), slice);
}

// out = function(inputs...) on single elements, for tables and for arithmetic that has no vector form.
template <typename Out, typename Inputs, typename Function>
[[nodiscard]] GraphStatus map_elements(Out&& out, const Inputs& inputs, Function function, OsS slice = {}) {
  const auto on_run = [function](size_t count, auto* results, const auto*... runs) {
    for (size_t i = 0; i < count; ++i) results[i] = function(runs[i]...);
  };
  return map_runs(out, inputs, on_run, slice);
}

}  // namespace kivra
