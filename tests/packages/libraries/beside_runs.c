/* The thread-local count of runs that the packages "beside_tls_*" are linked with, and the library that lies beside
 * them in its place, where the count is plain data of the same name. */
#ifdef PLAIN_DATA
int beside_runs;
#else
_Thread_local int beside_runs;
#endif
