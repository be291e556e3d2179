// What the library keeps of each thread is found from the process's own memory, not only from the thread's: a leak
// check at the process's exit cannot count on reading the storage of a thread that still runs then, or is half way
// through its end.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkor/velkor_nn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sanitizers.h"
#include "testing/watchdog.h"

#if VREK_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace vrek::testing {
namespace {

constexpr const char* kWorkersThroughACheck = "ThreadStates.DISABLED_OfWorkersThatRunThroughALeakCheck";

// Run alone, by the test below, in a process whose leak check reads no thread's storage, stack or registers: the
// environment's workers run all through the check.
TEST(ThreadStates, DISABLED_OfWorkersThatRunThroughALeakCheck) {
#if VREK_ADDRESS_SANITIZER
  __lsan_ignore_object(this);  // the test framework holds it on the stack alone
  velkor_nn_env_t env = 0;
  ASSERT_EQ(velkor_nn_open(nullptr, &env), 0);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the check finds what only the threads themselves hold";
  EXPECT_EQ(velkor_nn_close(env), 0);
#endif
}

// Everything else that the process holds is reachable from its globals, as the library's records of its threads must
// be.
TEST(ThreadStates, AreReachableWhileTheirThreadsRun) {
  if (!VREK_ADDRESS_SANITIZER) GTEST_SKIP() << "only the address sanitizer's build has the leak check";
  std::string path = (std::filesystem::temp_directory_path() / "thread_states_XXXXXX").string();
  const int file = mkstemp(path.data());
  ASSERT_GE(file, 0);
  close(file);
  const char* const report = path.c_str();

  const std::string filter = std::string("--gtest_filter=") + kWorkersThroughACheck;
  std::vector<char*> arguments{const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                               const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  std::vector<std::string> variables{"LSAN_OPTIONS=use_tls=0:use_stacks=0:use_registers=0:exitcode=0"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("LSAN_OPTIONS=")) variables.emplace_back(*variable);
  }
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report, O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, arguments[0], &actions, nullptr, arguments.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  watched("the process of the leak check", [&] { return waitpid(child, &status, 0); });

  std::stringstream text;
  text << std::ifstream(report).rdbuf();
  std::remove(report);
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(passed && text.str().find("[  PASSED  ] 1 test") != std::string::npos) << text.str();
}

}  // namespace
}  // namespace vrek::testing
