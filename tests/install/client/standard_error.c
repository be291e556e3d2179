/* What a C program sees of the library's messages, as the README tells it: a call logs to the log that its handle
 * leads to, a call whose handle names no live object to the log that the last call installed, and one that finds no
 * log to standard error, the platform's debug output. Also the README's word on threads: the first call starts five
 * worker threads, which stay and serve every later backend. */

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <vrek/interface.h>

#define CHECK(condition)                                    \
  if (!(condition)) {                                       \
    fprintf(stdout, "line %d: %s\n", __LINE__, #condition); \
    return 1;                                               \
  }

static char logged[4096];

static void keep(const char* format, VrekLog_Level_t level, uint64_t timestamp, va_list args) {
  (void)level, (void)timestamp;
  const size_t used = strlen(logged);
  vsnprintf(logged + used, sizeof logged - used, format, args);
}

static int countThreads(void) {
  DIR* threads = opendir("/proc/self/task");
  int count = 0;
  for (const struct dirent* entry; (entry = readdir(threads));) count += entry->d_name[0] != '.';
  closedir(threads);
  return count;
}

/* Standard error goes to `file` until `stopTakingStandardError` puts it back and reads what came. */
static FILE* file;
static int kept;

static void takeStandardError(void) {
  fflush(stderr);
  file = tmpfile();
  kept = dup(2);
  dup2(fileno(file), 2);
}

static const char* stopTakingStandardError(void) {
  static char text[4096];
  fflush(stderr);
  dup2(kept, 2);
  close(kept);
  rewind(file);
  text[fread(text, 1, sizeof text - 1, file)] = '\0';
  fclose(file);
  return text;
}

int main(void) {
  const VrekInterface_t** providers;
  uint32_t count;
  CHECK(VrekInterface_getProviders(&providers, &count) == VREK_SUCCESS);
  const VrekInterface_Functions_t* api = &providers[0]->functions;
  Vrek_LogHandle_t log;
  Vrek_BackendHandle_t backend;
  Vrek_ContextHandle_t context;
  Vrek_GraphHandle_t graph;
  const int before = countThreads();
  CHECK(api->logCreate(keep, VREK_LOG_LEVEL_ERROR, &log) == VREK_SUCCESS);
  const int workers = countThreads() - before;

  takeStandardError();
  CHECK(api->backendCreate(log, NULL, &backend) == VREK_SUCCESS);
  CHECK(api->contextCreate(backend, NULL, NULL, &context) == VREK_SUCCESS);
  /* A handle that leads to the backend: its error goes to the backend's log. */
  CHECK(api->graphRetrieve(context, "nothing", &graph) == VREK_GRAPH_ERROR_INVALID_NAME);
  /* Handles that name no live object: their errors go to the log that the backend's calls installed. */
  CHECK(api->graphRetrieve(NULL, "nothing", &graph) == VREK_GRAPH_ERROR_INVALID_ARGUMENT);
  CHECK(api->graphExecute((Vrek_GraphHandle_t)7, NULL, 0, NULL, 0, NULL, NULL) != VREK_SUCCESS);
  CHECK(api->contextFree((Vrek_ContextHandle_t)7, NULL) != VREK_SUCCESS);
  CHECK(api->contextFree(context, NULL) == VREK_SUCCESS);
  CHECK(api->backendFree(backend) == VREK_SUCCESS);
  /* Once that log is freed, no log is left to take them: they go to standard error. */
  CHECK(api->logFree(log) == VREK_SUCCESS);
  CHECK(api->contextFree((Vrek_ContextHandle_t)7, NULL) != VREK_SUCCESS);
  const char* const standardError = stopTakingStandardError();

  CHECK(strcmp(logged,
               " <E> Failed to find graph nothing in the context\n"
               " <E> Invalid NULL context handle\n"
               " <E> Graph 0x7 doesn't exist\n"
               " <E> Invalid context handle 0x7\n") == 0);
  CHECK(strcmp(standardError, "[1]  <E> Invalid context handle 0x7\n") == 0);

  CHECK(workers == 5 && countThreads() == before + workers);
  for (int round = 0; round < 20; ++round) {
    CHECK(api->backendCreate(NULL, NULL, &backend) == VREK_SUCCESS && api->backendFree(backend) == VREK_SUCCESS);
  }
  CHECK(countThreads() == before + workers);
  puts("the errors went where the README says, and the five worker threads stayed");
  return 0;
}
