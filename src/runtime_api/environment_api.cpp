// Opening and closing an environment, its thread counts, and the facts about the platform that callers pass down.

#include <velkor/velkor_nn.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <regex>
#include <string>

#include "graph/env/environment.h"
#include "graph/runtime_version.h"
#include "platform/cache.h"
#include "platform/graph_status.h"
#include "platform/os_settings.h"
#include "platform/power.h"
#include "platform/vtcm.h"
#include "runtime_api/api_support.h"

using namespace kivra;

namespace {

constexpr uint32_t kInterfaceVersion = 3;

struct OpenOptions {
  bool create_threads = true;
  uint16_t priority = 0;
};

// The value of the first option that is called `name`, or "_" and that.
std::optional<std::string> find_option(const std::string& uri, const std::string& name, const char* value_pattern) {
  std::smatch match;
  if (!std::regex_search(uri, match, std::regex("&_?" + name + "=(" + value_pattern + ")"))) return std::nullopt;
  return match[1];
}

// A number that is too large becomes the largest.
uint16_t parse_saturating(const std::string& digits) {
  uint16_t value = UINT16_MAX;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

void pass_on_error_injections(const std::string& uri) {
  const std::regex pattern(R"(&_?morlet_ei=([a-zA-Z0-9_]+),(\-?\d+),(\-?\d+),(\-?\d+))");
  bool first_call = true;
  std::for_each(std::sregex_iterator(uri.begin(), uri.end(), pattern), {}, [&](const std::smatch& match) {
    try {
      nn_os_set_error_injection(match.str(1).c_str(), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4]),
                                first_call);
      first_call = false;
    } catch (const std::exception& error) {
      KIVRA_ERROR(kApiSource, 125, "Problem with error injection parameters: %s\n", error.what());
    }
  });
}

OpenOptions apply_uri(const std::string& uri) {
  OpenOptions options;
  if (uri.find("morlet_") == std::string::npos) return options;

  pass_on_error_injections(uri);
  if (const auto file = find_option(uri, "morlet_prof_out", "[^&=,]+")) nn_os_set_prof_filename(file->c_str());
  if (const auto workers = find_option(uri, "morlet_workers", "\\d+")) {
    options.create_threads = parse_saturating(*workers) != 0;
  }
  if (const auto priority = find_option(uri, "morlet_env_priority", "\\d+")) {
    options.priority = parse_saturating(*priority);
  }
  return options;
}

int32_t clock_vote_result(int voted) { return to_result(voted ? GraphStatus::Ok : GraphStatus::BadInput); }

}  // namespace

int32_t velkor_nn_open(const char* uri, velkor_nn_env_t* handle) {
  if (!has_room(handle)) return kApiFailure;
  return guarded([&] {
    const std::string text = uri ? uri : "";
    const OpenOptions options = apply_uri(text);
    KIVRA_INFO(kApiSource, 156, "Creating environment (%s): Create-threads: %d, Priority: %x, morlet version: %s\n",
               text.c_str(), options.create_threads, options.priority, kRuntimeVersion);

    std::unique_ptr<VelkorNNEnv> env = VelkorNNEnv::create(options.create_threads, options.priority);
    if (!env) return KIVRA_FAIL(kApiFailure, kApiSource, 163, "Error creating environment\n");
    KIVRA_INFO(kApiSource, 166, "New env: %p\n", static_cast<void*>(env.get()));
    *handle = VelkorNNEnv::open(std::move(env));
    return 0;
  });
}

// Waits for the calls that are using the environment, executions among them; those that come after it are refused.
int32_t velkor_nn_close(velkor_nn_env_t env) {
  KIVRA_INFO(kApiSource, 232, "Closing environment: %p\n", reinterpret_cast<void*>(env));
  if (env == 0) return 0;
  switch (VelkorNNEnv::close(env)) {
    case VelkorNNEnv::Closing::Closed:
      return 0;
    case VelkorNNEnv::Closing::NotOpen:
      return KIVRA_FAIL(kApiFailure, kApiSource, 234, "Environment 0x%" PRIx64 " is not open\n", env);
    case VelkorNNEnv::Closing::HeldByCaller:
      return KIVRA_FAIL(kApiFailure, kApiSource, 234,
                        "Close of environment 0x%" PRIx64 " refused: its own execution holds it\n", env);
    case VelkorNNEnv::Closing::Busy:
      break;
  }
  return KIVRA_FAIL(kApiFailure, kApiSource, 234,
                    "Close of environment 0x%" PRIx64
                    " refused: it is in use, and this thread holds what its users may "
                    "need, so it does not wait\n",
                    env);
}

int32_t velkor_nn_set_thread_count(velkor_nn_env_t handle, uint32_t kind, uint32_t count) {
  const EnvHold env = open_env(handle);
  if (!env || kind >= kAllUnitKinds.size()) return kApiFailure;
  return env->set_threads(kAllUnitKinds[kind], count) ? 0 : kApiFailure;
}

int32_t velkor_nn_get_thread_count(velkor_nn_env_t handle, uint32_t kind, uint32_t* count) {
  const EnvHold env = open_env(handle);
  if (!env || !has_room(count) || kind >= kAllUnitKinds.size()) return kApiFailure;
  *count = env->threads(kAllUnitKinds[kind]);
  return 0;
}

int32_t velkor_nn_version(velkor_nn_env_t env, uint32_t* version) {
  if (!no_env_or_open(env) || !has_room(version)) return kApiFailure;
  *version = kInterfaceVersion;
  return 0;
}

int32_t velkor_nn_preemption_support(velkor_nn_env_t env, uint32_t* supported) {
  if (!no_env_or_open(env) || !has_room(supported)) return kApiFailure;
  *supported = 0;
  KIVRA_INFO(kApiSource, 253, "Preemption support: %u\n", *supported);
  return 0;
}

int32_t velkor_nn_device_preemption_support(velkor_nn_env_t env, uint8_t* supported) {
  if (!no_env_or_open(env) || !has_room(supported)) return kApiFailure;
  return nn_os_device_preemption_support(supported);
}

int32_t velkor_nn_device_query_l2tcm_size(velkor_nn_env_t env, uint32_t* size) {
  if (!no_env_or_open(env) || !has_room(size)) return kApiFailure;
  return nn_os_get_l2tcm_size(size);
}

int32_t velkor_nn_set_mc_info(velkor_nn_env_t env, uint32_t enabled, uint32_t core_id, uint32_t core_count,
                              uint32_t extra) {
  const EnvHold open = open_env(env);
  if (!open) return kApiFailure;
  return open->set_mc_info({enabled != 0, core_id, core_count, extra}) ? 0 : kApiFailure;
}

int32_t velkor_nn_get_core_id(velkor_nn_env_t env, uint32_t* core_id) {
  const EnvHold open = open_env(env);
  if (!open) return kApiFailure;
  if (!core_id) return KIVRA_FAIL(kApiFailure, kApiSource, 2813, "invalid core_id pointer passed\n");
  *core_id = open->mc_info().core_id;
  return 0;
}

int32_t velkor_nn_os_dcache_inv(void* address, size_t length) {
  return has_array(address, length) ? os_dcache_inv(address, length) : kApiFailure;
}

int32_t velkor_nn_configure_dulmar_timeout_interval_us(uint32_t interval) {
  return configureDulmarTimeoutInterval(interval);
}

int32_t velkor_nn_set_clk_level(velkor_nn_env_t env, uint32_t /*level*/) {
  if (!no_env_or_open(env)) return kApiFailure;
  return clock_vote_result(os_set_clock_level());
}

int32_t velkor_nn_set_clk_dulmar(velkor_nn_env_t env, uint32_t /*level*/) {
  if (!no_env_or_open(env)) return kApiFailure;
  return clock_vote_result(os_set_dulmar_clock());
}

void velkor_nn_set_vtcm_pointer(void* pointer) { os_set_vtcm_pointer(pointer); }

void velkor_nn_set_l2tcm_pointer(void* pointer) { os_set_l2tcm_pointer(pointer); }

void velkor_nn_set_mcaddrs_pointer(void* pointer) { os_set_mcaddrs_pointer(pointer); }

void velkor_nn_set_dlsym_func(void* function) { os_set_dlsym_func(function); }

int32_t velkor_nn_set_prof_filename(velkor_nn_env_t env, const char* name) {
  if (!no_env_or_open(env)) return kApiFailure;
  nn_os_set_prof_filename(name);
  return 0;
}

int32_t velkor_nn_write_prof_data(velkor_nn_env_t env) { return no_env_or_open(env) ? 0 : kApiFailure; }
