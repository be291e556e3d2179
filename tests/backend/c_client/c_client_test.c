/* A client in plain C, against the real library. */

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>

#define CHECK(condition)                                    \
  if (!(condition)) {                                       \
    fprintf(stderr, "line %d: %s\n", __LINE__, #condition); \
    return 1;                                               \
  }

static int countThreads(void) {
  DIR* threads = opendir("/proc/self/task");
  int count = 0;
  for (const struct dirent* entry; (entry = readdir(threads));) count += entry->d_name[0] != '.';
  closedir(threads);
  return count;
}

static int linesLogged;

static void countLine(const char* format, VrekLog_Level_t level, uint64_t timestamp, va_list args) {
  (void)format, (void)level, (void)timestamp, (void)args;
  ++linesLogged;
}

/* Makes a backend and frees it with standard error going to a file, and answers how many bytes reached the file. */
static long quietBackend(const VrekInterface_Functions_t* api) {
  FILE* file = tmpfile();
  if (!file) return -1;
  const int kept = dup(2);
  dup2(fileno(file), 2);
  Vrek_BackendHandle_t backend;
  const int made =
      api->backendCreate(NULL, NULL, &backend) == VREK_SUCCESS && api->backendFree(backend) == VREK_SUCCESS;
  dup2(kept, 2);
  close(kept);
  fseek(file, 0, SEEK_END);
  const long written = made ? ftell(file) : -1;
  fclose(file);
  return written;
}

/* With an argument, the op package in that file as well. */
int main(int argc, char** argv) {
  const VrekInterface_t** providers;
  uint32_t count;
  CHECK(VrekInterface_getProviders(&providers, &count) == VREK_SUCCESS && count == 1);
  CHECK(providers[0]->backendId == 6 && providers[0]->apiVersion.backendApiVersion.minor == 51);
  CHECK(countThreads() == 1);

  const VrekInterface_Functions_t* api = &providers[0]->functions;
  /* At the usual log level the library writes nothing of its own. */
  CHECK(quietBackend(api) == 0);

  if (argc > 1) {
    char name[64];
    CHECK(velkor_nn_load_op_pkg(0, name, sizeof name, argv[1]) == 0 && strcmp(name, "example") == 0);
    CHECK(velkor_nn_unload_op_pkg(0, name) == 0);
  }

  Vrek_LogHandle_t log;
  Vrek_BackendHandle_t backend;
  Vrek_ProfileHandle_t profile;
  const char* text;
  CHECK(api->logCreate(countLine, VREK_LOG_LEVEL_INFO, &log) == VREK_SUCCESS);
  CHECK(api->backendCreate(log, NULL, &backend) == VREK_SUCCESS);
  CHECK(api->profileCreate(backend, VREK_PROFILE_LEVEL_BASIC, &profile) == VREK_SUCCESS);
  CHECK(api->backendGetBuildId(&text) == VREK_SUCCESS && strlen(text) > 0);
  CHECK(api->profileFree(profile) == VREK_SUCCESS);
  CHECK(api->backendFree(backend) == VREK_SUCCESS);
  CHECK(api->logFree(log) == VREK_SUCCESS);
  CHECK(linesLogged > 0);

  CHECK(api->errorGetMessage(api->backendFree(backend), &text) == VREK_SUCCESS);
  CHECK(strstr(text, "VREK_BACKEND_ERROR_INVALID_HANDLE"));

  /* What a client forgets is freed when the process exits. */
  CHECK(api->backendCreate(NULL, NULL, &backend) == VREK_SUCCESS);
  CHECK(api->profileCreate(backend, VREK_PROFILE_LEVEL_BASIC, &profile) == VREK_SUCCESS);
  return 0;
}
