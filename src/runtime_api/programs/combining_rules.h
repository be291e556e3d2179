// The rule by which each function combines the answers of a program's subgraphs, and the words of its log lines.
#pragma once

#include "runtime_api/programs/combining.h"

namespace kivra::gpe::rules {

// Aliases for the fields of Wording, which a row fills in the order name, greeting, complaint,
// fallback. A row that stops after the greeting gets Complaint::None and Fallback::Logged.
inline constexpr Greeting kOwnGreeting = Greeting::None;
inline constexpr Greeting kId = Greeting::Id;
inline constexpr Greeting kFound = Greeting::Found;
inline constexpr Greeting kCalled = Greeting::CalledAndFound;
inline constexpr Complaint kPlain = Complaint::Plain;
inline constexpr Complaint kIndexed = Complaint::Indexed;
inline constexpr Fallback kQuietFallback = Fallback::Silent;
inline constexpr bool kGoesOn = true;
// Another client reprogrammed a counter: the sums before its first event still count.
inline constexpr int32_t kReprogrammed = -to_result(GraphStatus::PmuClobbered);

// clang-format off
inline constexpr Each kSetGraphName           {{"set_graph_name", kFound}, kGoesOn};
// Handed to walk directly by gpe_trigger_graph_abort, which words its own log lines. Going on
// matters here: an abort that fails on one subgraph must still be tried on those after it.
inline constexpr Each kTriggerGraphAbort      {{"trigger_graph_abort", kOwnGreeting}, kGoesOn};
inline constexpr Each kSetRetentionMode       {{"set_retention_mode", kFound}};
inline constexpr Each kCachedReleaseExplicit  {{"cached_release_explicit", kCalled}};
inline constexpr Each kCheckYieldCachedRelease{{"check_yield_cached_release", kFound}};
inline constexpr Each kRunDeferredCompiles    {{"run_deferred_compiles", kFound, kIndexed}};
inline constexpr Each kSetPerfItem            {{"set_perf_item", kOwnGreeting, kPlain}};
inline constexpr Each kSetPerfinfo            {{"set_perfinfo", kOwnGreeting, kPlain}};
// The false stands there so that the third field can be reached. If the second of three subgraphs
// answers kReprogrammed, the third is still read, and the call answers kReprogrammed unless the
// third fails in another way.
inline constexpr Each kGetPerfinfo            {{"get_perfinfo", kOwnGreeting, kIndexed}, false, kReprogrammed};
inline constexpr Each kClearProfilingInfo     {{"clear_profiling_info", kCalled}};

// A label names the sum at the same place among the function's output pointers; one left out is
// null.
inline constexpr Sum kGetPerfItem         {{"get_perf_item", kId, kIndexed}, {"cycles"}};
inline constexpr Sum kGetTraceInfoSize    {{"get_trace_info_size", kFound, kIndexed}, {"num_trace_events"}};
// Two labels for a function with two sums: subgraphs that answer (7, 2) and (3, 1) give 10 run
// events and 3 yield events.
inline constexpr Sum kGetRunInfoSize      {{"get_run_info_size", kId, kIndexed}, {"run_events", "yield_events"}};
inline constexpr Sum kGetProfilingInfoSize{{"get_profiling_info_size", kId, kIndexed},
                                           {"num_timepoints"}, "timepoints"};
inline constexpr Sum kGetInfoLogSize      {{"get_info_log_size", kId, kIndexed, kQuietFallback}, {"num_info_entries"}};
inline constexpr Sum kGetOpInfoSize       {{"get_op_info_size", kCalled}};
inline constexpr Sum kGetPatchProfiling   {{"get_apply_graph_patch_profiling", kOwnGreeting}};

inline constexpr Concatenation kGetTraceInfo    {{"get_trace_info", kId, kIndexed},
                                                 {"trace_events written"}, {"trace_events", "num_tr_items"}};
inline constexpr Concatenation kGetRunInfo      {{"get_run_info", kId, kIndexed},
                                                 {"run_events written", "yield_events written"}};
// The empty braces leave the overflow names null, so that the last word lands in each_part.
inline constexpr Concatenation kGetProfilingInfo{{"get_profiling_info", kId, kIndexed},
                                                 {"timepoints written"}, {}, "timepoints"};
inline constexpr Concatenation kGetInfoLog      {{"get_info_log", kId, kIndexed, kQuietFallback},
                                                 {"info_entries written"}, {"entries", "num_info_entries"}};
inline constexpr Concatenation kGetOpInfo       {{"get_op_info", kFound}};
// clang-format on

}  // namespace kivra::gpe::rules
