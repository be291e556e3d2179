/* A package whose kernel counts its runs in thread-local data of a library of its own, which lies beside it. */
extern _Thread_local int beside_runs;
#define FILL_VALUE ((float)++beside_runs)
#include "misbehaving.c"
