// A graph's options by name, and the settings of the log.

#include <velkor/log.h>
#include <velkor/velkor_nn.h>

#include <memory>
#include <mutex>
#include <string>

#include "graph/env/environment.h"
#include "graph/graph.h"
#include "runtime_api/api_support.h"

using namespace kivra;

namespace {

// The options as the last change left them, published whole: a read takes no turn, so that it never waits for an
// execution and answers from anywhere, an op of the graph's own execution included.
std::shared_ptr<const OptionTexts> published_options(const GraphHold& held) { return held->published_options(); }

}  // namespace

int32_t velkor_nn_set_option(velkor_nn_env_t env, VelkorNNGraph* graph, const char* name, const char* value) {
  const GraphHold held = live_graph(graph, 873);
  if (!held) return kApiFailure;
  const EnvHold open = open_env(env);
  if (!open || !name || !value) return kApiFailure;
  return guarded([&] {
    Graph& configured = *Graph::from_handle(graph);
    const auto turn = take_turn(configured, "Change of option", 878);
    if (!turn) return kApiFailure;
    return configured.set_option_item(*open, name, value);
  });
}

int32_t velkor_nn_get_option(velkor_nn_env_t env, VelkorNNGraph* graph, const char* name, char* value, uint32_t size) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 886);
  if (!held) return kApiFailure;
  if (!name || (size != 0 && !has_room(value))) return kApiFailure;
  return guarded([&] {
    std::string text;
    if (const int32_t refused = published_options(held)->get_by_name(name, text)) return refused;
    if (!copy_text(text, value, size)) {
      KIVRA_WARNING(kApiSource, 897, "Truncation occurred when copying value of option '%s' to buffer\n", name);
    }
    return 0;
  });
}

int32_t velkor_nn_get_all_options_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* size) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 907);
  if (!held || !has_room(size)) return kApiFailure;
  return guarded([&] {
    *size = static_cast<uint32_t>(published_options(held)->listing().size() + 1);
    return 0;
  });
}

int32_t velkor_nn_get_all_options(velkor_nn_env_t env, VelkorNNGraph* graph, char* text, uint32_t size) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 920);
  if (!held || (size != 0 && !has_room(text))) return kApiFailure;
  return guarded([&] {
    if (!copy_text(published_options(held)->listing(), text, size)) {
      KIVRA_WARNING(kApiSource, 926, "Truncation in velkor_nn_get_all_options\n");
    }
    return 0;
  });
}

velkor_nn_log_callback_t velkor_nn_get_log_callback() { return GetLogCallbackFunc(); }

int32_t velkor_nn_set_log_callback(velkor_nn_log_callback_t callback) {
  SetLogCallbackFunc(callback);
  return 0;
}

int32_t velkor_nn_get_log_level(velkor_nn_env_t env, int32_t* level) {
  if (!no_env_or_open(env) || !has_room(level)) return kApiFailure;
  *level = GetLogPriorityLevel();
  return 0;
}

int32_t velkor_nn_set_log_level(velkor_nn_env_t env, int32_t level) {
  if (!no_env_or_open(env)) return kApiFailure;
  SetLogPriorityLevel(level);
  return 0;
}
