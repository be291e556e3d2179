// Gives a test the interface table over a fresh provider, whose router it can watch and steer.
#pragma once

#include <gmock/gmock.h>
#include <vrek/interface.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/provider/provider.h"
#include "backend/router/router_velkor.h"
#include "testing/log_capture.h"

namespace vrek::daxel {

class WatchedRouter : public RouterVelkor {
 public:
  Opened createGraphEnvironment(uint32_t priority) override {
    if (failsToOpen) return {VREK_COMMON_ERROR_SYSTEM, 0};
    opened.push_back(priority);
    return RouterVelkor::createGraphEnvironment(priority);
  }

  Status setGraphEnvironmentThreadCount(uint64_t env, GraphEnvUnit unit, uint32_t count) override {
    tuned.push_back(unit);
    return RouterVelkor::setGraphEnvironmentThreadCount(env, unit, count);
  }

  void destroyGraphEnvironment(uint64_t env) override {
    ++closed;
    RouterVelkor::destroyGraphEnvironment(env);
  }

  bool supports(Capability capability) const override {
    const auto steered = capabilities.find(capability);
    return steered != capabilities.end() ? steered->second : RouterVelkor::supports(capability);
  }

  Status runHook(Hook hook, const HookTarget& target) override {
    if (onHook) onHook(hook);
    if (const auto steered = hooks.find(hook); steered != hooks.end()) return steered->second(target);
    return RouterVelkor::runHook(hook, target);
  }

  void answer(Hook hook, Status status) {
    hooks[hook] = [status](const HookTarget&) { return status; };
  }

  // These take the place of the platform's answers.
  std::map<Capability, bool> capabilities;
  std::map<Hook, std::function<Status(const HookTarget&)>> hooks;

  bool failsToOpen = false;
  std::vector<uint32_t> opened;
  std::vector<GraphEnvUnit> tuned;  // the units whose thread counts were set, in order
  int closed = 0;
  std::function<void(Hook)> onHook;
};

// A log callback that holds up the first line that contains a text, on whatever thread writes it, until the test opens
// the gate: a way to stop a call at a point that its log shows, while other threads act. Lines after the first pass,
// and every line is kept. Callbacks carry no state of their own, so there is one gate.
class LogGate {
 public:
  static LogGate& instance() {
    static LogGate gate;
    return gate;
  }

  static void callback(const char* format, VrekLog_Level_t, uint64_t, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    LogGate& gate = instance();
    std::unique_lock lock(gate.mutex_);
    gate.lines_ += line;
    if (gate.armed_.empty() || std::string_view(line).find(gate.armed_) == std::string_view::npos) return;
    gate.armed_.clear();
    gate.reached_ = true;
    gate.changed_.notify_all();
    gate.changed_.wait(lock, [&] { return gate.open_; });
  }

  // Holds up the next line that contains `text`.
  void arm(std::string text) {
    const std::lock_guard lock(mutex_);
    armed_ = std::move(text);
    reached_ = open_ = false;
    lines_.clear();
  }
  // False if no line reached the gate in a time that no working test needs.
  bool awaitReached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reached_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::string lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string armed_;
  bool reached_ = false;
  bool open_ = false;
  std::string lines_;
};

class ApiTest : public ::testing::Test {
 protected:
  explicit ApiTest(std::unique_ptr<WatchedRouter> router = std::make_unique<WatchedRouter>()) {
    router_ = router.get();
    EXPECT_EQ(DaxelProvider::getInstance().initialize(nullptr, std::move(router)), VREK_SUCCESS);
    bundle_ = DaxelProvider::getInstance().getBundle();
  }

  ~ApiTest() override {
    router_->onHook = nullptr;
    router_->hooks.clear();
    DaxelProvider::getInstance().cleanup();
  }

  static const VrekInterface_Functions_t& table() {
    const VrekInterface_t** providers = nullptr;
    uint32_t count = 0;
    VrekInterface_getProviders(&providers, &count);
    return providers[0]->functions;
  }

  Vrek_BackendHandle_t createBackend(Vrek_LogHandle_t log = nullptr) const {
    Vrek_BackendHandle_t backend = nullptr;
    EXPECT_EQ(api_.backendCreate(log, nullptr, &backend), VREK_SUCCESS);
    return backend;
  }

  testing::LogCapture log_;
  const VrekInterface_Functions_t& api_ = table();
  WatchedRouter* router_;
  std::shared_ptr<Bundle> bundle_;
};

}  // namespace vrek::daxel
