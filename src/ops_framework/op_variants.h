// Declares ops. An op is a plain function and a table row that lists the type signatures which it serves:
//
//   template <typename Code>
//   GraphStatus clamp_codes(TensorOf<Code>& out, const TensorOf<Code>& in, const Tensor& low, const Tensor& high);
//
//   constexpr OpVariant kVariants[] = {
//       {op<clamp_codes<uint8_t>>, {"ClampCodes@{f,F,c,C}B*2.t*2"}, op_flags::kVector},
//       {op<clamp_codes<uint16_t>>, {"ClampCodes@{f,c}H*2.t*2", "ClampCodes.tcm@CH*2.t*2"}, op_flags::kVector},
//   };
//   const OpRegistration kRegistration(kVariants);
//
// Twins that differ only in the memory class of their operands share the row and the function: "{f,F}" picks one class
// for the whole run that follows, and "[f,F]" one for each of its operands.
//
// The function answers a `GraphStatus`, or nothing if it cannot fail. Its parameters are, in the signature's order:
//
//   T&             an output, scratch outputs included; `T` is `Tensor` or one of its typed layers
//   Outputs        the remaining outputs of a variadic op
//   const T&       an input
//   Inputs         the remaining inputs, if any; `TensorList<const T>` for typed ones
//   OsS            which slice of the work to do, when the op is split over threads
//   GraphHandle&   the graph
//
// A row that does not fit its function stops the library from loading, and a graph whose operands do not have the types
// that the signature names fails to load. Shapes and values are the function's to check. See docs/adding-an-op.md.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>

#include "ops_framework/op_flags.h"
#include "ops_framework/op_function.h"

namespace kivra {

// An op with the numbers of operands that its signature gives.
template <auto kFunction>
inline constexpr OpFunction op = detail::describe<kFunction>(false);

// An op whose record states its numbers of operands. If the function takes a list of inputs, the signature's last code
// stands for any number of them.
template <auto kFunction>
inline constexpr OpFunction variadic_op = detail::describe<kFunction>(true);

// An op with a compile step. `kPlan` takes parameters as above, as many as it needs, and answers a plan of any type.
// `kFunction` takes `const Plan&` before its operands. The plan is made when the graph is compiled and again after a
// patch, so it may depend on shapes, addresses, quantization and constants (`GraphHandle::holds_constant` tells which
// operands are), but on nothing that other ops compute. A planner that takes an `OsS` learns the op's number of slices,
// and the plan holds the op's scratch as a `WorkArea`.
template <auto kFunction, auto kPlan>
inline constexpr OpFunction compiled_op = detail::describe_planned<kFunction, kPlan>();

// The same for an op whose record states its numbers of operands; the planner takes the fixed ones that it needs.
template <auto kFunction, auto kPlan>
inline constexpr OpFunction compiled_variadic_op = detail::describe_planned<kFunction, kPlan>(true);

// An op that has a say in where its output lies. The host has placed it already, so `kAllocate` only answers for
// `Op::allocate`, and a function that works in place must check that its output is its input.
template <auto kFunction, GraphStatus (*kAllocate)()>
inline constexpr OpFunction placement_op = detail::describe<kFunction>(false, kAllocate);

struct OpVariant {
  const OpFunction& function;
  std::initializer_list<const char*> signatures;  // Patterns: see `expand_signature_pattern`.
  uint32_t flags = 0;
  // Patterns of signatures that the row serves only where no other row claims them, such as every placement of its
  // operands in the two memory classes where which one a graph uses is not known: "Select@[f,F]i.[f,F]B.[f,F]i*2".
  std::initializer_list<const char*> fallbacks = {};
};

// Registers a table, which must outlive every graph. Throws if a signature does not fit its function, or if two rows
// claim it; the message names the file and line of each table, and the row.
class OpRegistration {
 public:
  explicit OpRegistration(std::span<const OpVariant> variants,
                          std::source_location where = std::source_location::current());
};

}  // namespace kivra
