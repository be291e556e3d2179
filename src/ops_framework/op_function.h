// Turns a plain function into what an op needs of it: an entry that a run list can call, and a description of its
// parameters. This is all the code that is generated for each function; op_variants.h tells how to use it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "ops_framework/executable.h"
#include "ops_framework/operands.h"
#include "tensors/serial/crate.h"

namespace kivra {

struct OpParameter {
  enum class Role : uint8_t { Output, OutputList, Input, InputList, Other };

  Role role = Role::Other;
  // Whether a tensor of a type may be seen as the parameter's class.
  bool (*accepts)(const TensorType&) = nullptr;
};

// The compile step of an op, which works out a plan for its executions.
struct OpPlanner {
  void* (*make_room)(Crate& crate);
  // Answers the plan, which it keeps in the room. A planner that takes an `OsS` is given `slices`, whose count is that
  // of the slices that the op runs in.
  const void* (*plan)(void* room, const Operands& operands, GraphHandle& graph, OsS slices);
  std::span<const OpParameter> parameters;
};

struct OpFunction {
  ExecuteFunction run;  // Its data is an `Operands`.
  std::span<const OpParameter> parameters;
  bool variadic = false;  // The op's record states its numbers of operands.
  const OpPlanner* planner = nullptr;
  GraphStatus (*allocate)() = nullptr;
};

namespace detail {

using Role = OpParameter::Role;

struct OpCall {
  const Operands& operands;
  GraphHandle& graph;
  OsS slice;
};

template <typename T>
constexpr bool accepts_type(const TensorType& type) {
  if constexpr (std::is_same_v<T, Tensor>) {
    return true;
  } else {
    return T::accepts(type);
  }
}

// How a parameter of type `P` is described and where its argument comes from. `position` counts the outputs or the
// inputs that earlier parameters took.
template <typename P>
struct Argument;

template <std::derived_from<Tensor> T>
struct Argument<T&> {
  static constexpr OpParameter kParameter = {std::is_const_v<T> ? Role::Input : Role::Output,
                                             accepts_type<std::remove_const_t<T>>};

  static T& get(const OpCall& call, size_t position) {
    if constexpr (std::is_const_v<T>) {
      return static_cast<T&>(*call.operands.inputs[position]);
    } else {
      return static_cast<T&>(*call.operands.outputs[position]);
    }
  }
};

template <typename T>
struct Argument<TensorList<T>> {
  static constexpr OpParameter kParameter = {std::is_const_v<T> ? Role::InputList : Role::OutputList,
                                             accepts_type<std::remove_const_t<T>>};

  static TensorList<T> get(const OpCall& call, size_t position) {
    if constexpr (std::is_const_v<T>) {
      return TensorList<T>(call.operands.inputs.subspan(position));
    } else {
      return TensorList<T>(call.operands.outputs.subspan(position));
    }
  }
};

template <>
struct Argument<OsS> {
  static constexpr OpParameter kParameter{};
  static OsS get(const OpCall& call, size_t) { return call.slice; }
};

template <typename Handle>
requires std::is_same_v<const Handle, const GraphHandle>
struct Argument<Handle&> {
  static constexpr OpParameter kParameter{};
  static Handle& get(const OpCall& call, size_t) { return call.graph; }
};

constexpr bool is_output(Role role) { return role == Role::Output || role == Role::OutputList; }

constexpr size_t operand_position(std::span<const OpParameter> parameters, size_t index) {
  const Role counted = is_output(parameters[index].role) ? Role::Output : Role::Input;
  size_t position = 0;
  for (const OpParameter& earlier : parameters.first(index)) position += earlier.role == counted;
  return position;
}

// Shared by all functions with the same parameters.
template <typename... P>
struct ParameterList {
  static constexpr std::array<OpParameter, sizeof...(P)> kParameters = {Argument<P>::kParameter...};
  // Whether the function is told its slice, and so can share the op's work with the other slices.
  static constexpr bool kTakesSlice = (std::is_same_v<P, OsS> || ...);

  template <size_t kIndex>
  static constexpr size_t kPosition = operand_position(kParameters, kIndex);

  template <auto kFunction, typename... Leading>
  static auto call(const OpCall& call, const Leading&... leading) {
    return [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
      return kFunction(leading..., Argument<P>::get(call, kPosition<kIndex>)...);
    }
    (std::index_sequence_for<P...>{});
  }
};

template <typename Result, typename... P>
ParameterList<P...> parameters_of(Result (*)(P...));

template <typename Plan, typename Result, typename... P>
ParameterList<P...> parameters_after(Result (*)(const Plan&, P...));

template <typename Result, typename... P>
Result result_of(Result (*)(P...));

// A function that answers nothing cannot fail. One that is not told its slice does all of the op wherever it runs, so
// it runs on the first slice alone: slices that each did all of it at once would race over its outputs.
template <auto kFunction, typename Parameters, typename... Plan>
GraphStatus run(const void* data, GraphHandle& graph, OsS slice) {
  if constexpr (!Parameters::kTakesSlice) {
    if (slice.slice_index() != 0) return GraphStatus::Ok;
  }
  const OpCall call{*static_cast<const Operands*>(data), graph, slice};
  if constexpr (std::is_void_v<decltype(result_of(kFunction))>) {
    Parameters::template call<kFunction>(call, *static_cast<const Plan*>(call.operands.plan)...);
    return GraphStatus::Ok;
  } else {
    return Parameters::template call<kFunction>(call, *static_cast<const Plan*>(call.operands.plan)...);
  }
}

template <auto kPlan>
struct Planner {
  using Plan = decltype(result_of(kPlan));
  using Parameters = decltype(parameters_of(kPlan));

  static void* make_room(Crate& crate) { return crate.emplace<std::optional<Plan>>(); }

  static const void* plan(void* room, const Operands& operands, GraphHandle& graph, OsS slices) {
    auto& kept = *static_cast<std::optional<Plan>*>(room);
    kept.reset();  // before the next plan takes its memory
    return &kept.emplace(Parameters::template call<kPlan>(OpCall{operands, graph, slices}));
  }

  static constexpr OpPlanner kPlanner = {make_room, plan, Parameters::kParameters};
};

template <auto kFunction>
constexpr OpFunction describe(bool variadic, GraphStatus (*allocate)() = nullptr) {
  using Parameters = decltype(parameters_of(kFunction));
  return {run<kFunction, Parameters>, Parameters::kParameters, variadic, nullptr, allocate};
}

template <auto kFunction, auto kPlan>
constexpr OpFunction describe_planned(bool variadic = false) {
  using Plan = typename Planner<kPlan>::Plan;
  using Parameters = decltype(parameters_after<Plan>(kFunction));
  return {run<kFunction, Parameters, Plan>, Parameters::kParameters, variadic, &Planner<kPlan>::kPlanner};
}

}  // namespace detail
}  // namespace kivra
