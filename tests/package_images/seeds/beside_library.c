/* The libraries that the package "counter" takes factors of 1 from, built with BESIDE_LIBRARIES, from its own folder:
 * with NAMED, the one with a name of its own, which also holds the package's count of runs in thread-local data. */
#ifdef __cplusplus
#error "a C library"
#endif

#ifdef NAMED
_Thread_local unsigned counter_beside_runs;
float counter_named_one(void) { return 1; }
#else
float counter_bare_one(void) { return 1; }
#endif
