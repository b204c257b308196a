/* A lib60870 outstation for the side-by-side benchmark: serves one controlling
 * station on the given port. Once listening it queues `flood` spontaneous units
 * of 48 short floats (M_ME_NC_1, common address 1) over addresses 1..objects; the
 * queue goes out once data transfer is started. A station interrogation is answered
 * with all `objects` values, 20 per unit. Prints "ready" when listening and exits
 * when the connection closes.
 * Usage: lib60870_outstation PORT OBJECTS FLOOD */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "cs104_slave.h"
#include "hal_thread.h"

static int objects = 1000;
static volatile int closed = 0;

static bool onInterrogation(void* param, IMasterConnection con, CS101_ASDU asdu, uint8_t qoi) {
    CS104_Slave slave = (CS104_Slave)param;
    CS101_AppLayerParameters al = CS104_Slave_getAppLayerParameters(slave);
    if (qoi != IEC60870_QOI_STATION) {
        IMasterConnection_sendACT_CON(con, asdu, true);
        return true;
    }
    IMasterConnection_sendACT_CON(con, asdu, false);
    for (int first = 1; first <= objects; first += 20) {
        CS101_ASDU a = CS101_ASDU_create(al, true, CS101_COT_INTERROGATED_BY_STATION, 0, 1, false, false);
        InformationObject io = NULL;
        for (int i = first; i < first + 20 && i <= objects; i++) {
            io = (InformationObject)MeasuredValueShort_create((MeasuredValueShort)io, i, 0.5f + (float)(i - first),
                                                              IEC60870_QUALITY_GOOD);
            CS101_ASDU_addInformationObject(a, io);
        }
        InformationObject_destroy(io);
        IMasterConnection_sendASDU(con, a);
        CS101_ASDU_destroy(a);
    }
    IMasterConnection_sendACT_TERM(con, asdu);
    return true;
}

static void onConnectionEvent(void* param, IMasterConnection con, CS104_PeerConnectionEvent event) {
    (void)param;
    (void)con;
    if (event == CS104_CON_EVENT_CONNECTION_CLOSED) closed = 1;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s PORT OBJECTS FLOOD\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    objects = atoi(argv[2]);
    const int flood = atoi(argv[3]);
    if (objects < 49) objects = 49;

    CS104_Slave slave = CS104_Slave_create(flood + 16, 4 * (objects / 20 + 16));
    CS104_Slave_setLocalAddress(slave, "127.0.0.1");
    CS104_Slave_setLocalPort(slave, port);
    CS104_Slave_setServerMode(slave, CS104_MODE_SINGLE_REDUNDANCY_GROUP);
    CS104_Slave_setMaxOpenConnections(slave, 1);
    CS104_Slave_setInterrogationHandler(slave, onInterrogation, slave);
    CS104_Slave_setConnectionEventHandler(slave, onConnectionEvent, NULL);

    CS104_Slave_start(slave);
    if (!CS104_Slave_isRunning(slave)) {
        fprintf(stderr, "cannot listen on port %d\n", port);
        return 1;
    }
    CS101_AppLayerParameters al = CS104_Slave_getAppLayerParameters(slave);
    for (int u = 0; u < flood; u++) {
        const int first = 1 + (u * 48) % (objects - 48);
        CS101_ASDU a = CS101_ASDU_create(al, true, CS101_COT_SPONTANEOUS, 0, 1, false, false);
        InformationObject io = NULL;
        for (int i = 0; i < 48; i++) {
            io = (InformationObject)MeasuredValueShort_create((MeasuredValueShort)io, first + i,
                                                              (float)u * 1000.0f + (float)i, IEC60870_QUALITY_GOOD);
            CS101_ASDU_addInformationObject(a, io);
        }
        InformationObject_destroy(io);
        CS104_Slave_enqueueASDU(slave, a);
        CS101_ASDU_destroy(a);
    }

    printf("ready\n");
    fflush(stdout);
    /* Ends when the station disconnects, or after 120 s. */
    for (int ms = 0; !closed && ms < 120000; ms++) Thread_sleep(1);
    CS104_Slave_stop(slave);
    CS104_Slave_destroy(slave);
    return 0;
}
