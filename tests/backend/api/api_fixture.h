// Gives a test the interface table over a fresh provider, whose router it can watch and steer.
#pragma once

#include <gmock/gmock.h>
#include <vrek/interface.h>

#include <functional>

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

  void destroyGraphEnvironment(uint64_t env) override {
    ++closed;
    RouterVelkor::destroyGraphEnvironment(env);
  }

  Status runHook(Hook hook, const HookTarget& target) override {
    if (onHook) onHook(hook);
    return RouterVelkor::runHook(hook, target);
  }

  bool failsToOpen = false;
  std::vector<uint32_t> opened;
  int closed = 0;
  std::function<void(Hook)> onHook;
};

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    auto router = std::make_unique<WatchedRouter>();
    router_ = router.get();
    EXPECT_EQ(DaxelProvider::getInstance().initialize(nullptr, std::move(router)), VREK_SUCCESS);
    bundle_ = DaxelProvider::getInstance().getBundle();
  }

  ~ApiTest() override {
    router_->onHook = nullptr;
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
