/* The interpreter compiled from the system's copy of its single-file source, with
 * the bytecode executor's interrupt counter and execution time-out hook switched on. */
#define DUK_COMPILING_DUKTAPE
#include "/usr/share/duktape/duktape.h"

#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) ranvex_duk_exec_timeout_check(udata)
extern int ranvex_duk_exec_timeout_check(void* udata);

#include "/usr/share/duktape/duktape.c"
