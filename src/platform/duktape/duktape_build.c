/* The interpreter compiled from the system's copy of its single-file source, with
 * the bytecode executor's interrupt counter and execution time-out hook switched on.
 * The same time-out check also runs wherever the interpreter checks its native stack
 * (every native call, each recursion of the regular expression matcher, number
 * conversions, JSON and the compiler) and wherever it draws a random number (each
 * partition of Array.prototype.sort, Math.random), so a run's deadline holds inside
 * built-ins. */
#define DUK_COMPILING_DUKTAPE
#include "/usr/share/duktape/duktape.h"

#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) ranvex_duk_exec_timeout_check(udata)
extern int ranvex_duk_exec_timeout_check(void* udata);
/* Expanded only inside duk_native_stack_check(duk_hthread *thr). */
#define DUK_USE_NATIVE_STACK_CHECK() ranvex_duk_native_timeout_check(thr->heap->heap_udata)
extern int ranvex_duk_native_timeout_check(void* udata);
/* Expanded only inside duk_util_get_random_double(duk_hthread *thr). */
#define DUK_USE_GET_RANDOM_DOUBLE(udata) (duk_native_stack_check(thr), ranvex_duk_random_double(udata))
extern double ranvex_duk_random_double(void* udata);

#include "/usr/share/duktape/duktape.c"

/* The heap behind a context, for the two calls below. */
void* ranvex_duk_heap_of(duk_context* ctx) { return ((duk_hthread*) ctx)->heap; }

/* Holds or releases the heap's garbage collector. A run out of time holds it, so that
 * the allocations it can no longer make fail at once instead of each being retried
 * after ten full collections. */
void ranvex_duk_hold_gc(void* heap, int hold) {
	duk_heap* h = (duk_heap*) heap;
	if (hold) {
		h->ms_prevent_count++;
	} else if (h->ms_prevent_count > 0) {
		h->ms_prevent_count--;
	}
}
