// A C++ program that takes the platform's debug output, where the library's log writes when it has no callback.
#include <vrek/interface.h>

#include <sim/debug.h>
#include <cstdio>
#include <string>

int main() {
  std::string lines;
  sim::set_debug_sink([&](const sim::DebugLine& line) { lines += line.text; });

  const VrekInterface_t** providers;
  uint32_t count;
  if (VrekInterface_getProviders(&providers, &count) != VREK_SUCCESS) return 1;
  const VrekInterface_Functions_t& api = providers[0]->functions;
  const auto makeBackend = [&](Vrek_LogHandle_t log) {
    Vrek_BackendHandle_t backend;
    return api.backendCreate(log, nullptr, &backend) == VREK_SUCCESS && api.backendFree(backend) == VREK_SUCCESS;
  };

  if (!makeBackend(nullptr) || !lines.empty()) return 2;
  Vrek_LogHandle_t log;
  if (api.logCreate(nullptr, VREK_LOG_LEVEL_DEBUG, &log) != VREK_SUCCESS || !makeBackend(log)) return 3;
  api.logFree(log);
  if (lines.find("VrekBackend_create done") == std::string::npos) return 4;
  std::puts("the debug output came through the sink");
  return 0;
}
