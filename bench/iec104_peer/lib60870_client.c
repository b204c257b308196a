/* lib60870's CS104 client for the side-by-side benchmark: connects, starts data
 * transfer, sends a station interrogation to common address 1 and decodes every
 * element of each M_ME_NC_1 unit, until WANT values have arrived. Prints the
 * values per second and the process's CPU milliseconds per 1,000 values, from
 * before the connect to the last value.
 * Usage: lib60870_client PORT WANT */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include "cs104_connection.h"
#include "hal_thread.h"

static volatile long values = 0;
static volatile double sink = 0;
static volatile int active = 0;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpu(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static bool onASDU(void* param, int address, CS101_ASDU asdu) {
    (void)param;
    (void)address;
    if (CS101_ASDU_getTypeID(asdu) != M_ME_NC_1) return true;
    const int n = CS101_ASDU_getNumberOfElements(asdu);
    double sum = 0;
    for (int i = 0; i < n; i++) {
        MeasuredValueShort io = (MeasuredValueShort)CS101_ASDU_getElement(asdu, i);
        sum += MeasuredValueShort_getValue(io) + InformationObject_getObjectAddress((InformationObject)io);
        MeasuredValueShort_destroy(io);
    }
    sink += sum;
    __atomic_add_fetch(&values, n, __ATOMIC_RELAXED);
    return true;
}

static void onConnection(void* param, CS104_Connection con, CS104_ConnectionEvent event) {
    (void)param;
    if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED) {
        CS104_Connection_sendInterrogationCommand(con, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
        active = 1;
    }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT WANT\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const long want = atol(argv[2]);
    const double t0 = now(), c0 = cpu();
    CS104_Connection con = CS104_Connection_create("127.0.0.1", port);
    CS104_Connection_setConnectionHandler(con, onConnection, NULL);
    CS104_Connection_setASDUReceivedHandler(con, onASDU, NULL);
    if (!CS104_Connection_connect(con)) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }
    CS104_Connection_sendStartDT(con);
    while (__atomic_load_n(&values, __ATOMIC_RELAXED) < want && now() - t0 < 120) Thread_sleep(1);
    const double t1 = now(), c1 = cpu();
    const long got = values;
    CS104_Connection_destroy(con);
    if (got < want) {
        fprintf(stderr, "only %ld of %ld values\n", got, want);
        return 1;
    }
    printf("%.0f %.4f\n", (double)got / (t1 - t0), 1000.0 * (c1 - c0) / ((double)got / 1000.0));
    return 0;
}
