/* ReadPropertyMultiple client loop on bacnet-stack's own client path, the one its bacrpm tool
 * takes: the request from a BACNET_READ_ACCESS_DATA list through
 * Send_Read_Property_Multiple_Request_Address (transaction state machine, NPDU, BACnet/IP
 * link), every datagram through datalink_receive and npdu_handler, and the acknowledgement in
 * a confirmed-ack handler that decodes it with rpm_ack_decode_service_request, counts the Real
 * values and frees the list with rpm_data_free. It reads the present value of analog inputs
 * 1..POINTS in groups of GROUP objects, one request after the other. The benchmark peer of
 * bench/protocol_bacnet/peer_bench.sh; built there against a scratch build of bacnet-stack,
 * never part of the collector.
 * Usage: rpm_loop HOST PORT POINTS GROUP SECONDS   (the local port from BACNET_IP_PORT)
 * Prints: points/s, CPU us per point, cycles, failed requests. */
#include <arpa/inet.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "bacnet/apdu.h"
#include "bacnet/bacdef.h"
#include "bacnet/bacenum.h"
#include "bacnet/npdu.h"
#include "bacnet/rpm.h"
#include "bacnet/basic/npdu/h_npdu.h"
#include "bacnet/basic/service/h_apdu.h"
#include "bacnet/basic/service/h_rpm_a.h"
#include "bacnet/basic/service/s_rpm.h"
#include "bacnet/basic/tsm/tsm.h"
#include "bacnet/datalink/bip.h"
#include "bacnet/datalink/datalink.h"

static uint8_t Rx_Buf[MAX_MPDU];
static uint8_t Tx_Buf[MAX_PDU];
static uint8_t Pending_Invoke_ID;
static long Answer_Values = -1; /* values of the answer to the pending request, -1 until it came */

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpu_s(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
        (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* bacrpm's acknowledgement handler, counting the Real values where it prints them. */
static void rpm_ack_handler(uint8_t *service_request, uint16_t service_len,
    BACNET_ADDRESS *src, BACNET_CONFIRMED_SERVICE_ACK_DATA *service_data)
{
    BACNET_READ_ACCESS_DATA *rpm_data, *d;
    BACNET_PROPERTY_REFERENCE *p;
    BACNET_APPLICATION_DATA_VALUE *v;
    long values = 0;
    int len = 0;

    (void)src;
    if (service_data->invoke_id != Pending_Invoke_ID) {
        return;
    }
    rpm_data = calloc(1, sizeof(BACNET_READ_ACCESS_DATA));
    if (rpm_data) {
        len = rpm_ack_decode_service_request(service_request, service_len, rpm_data);
    }
    for (d = rpm_data; len > 0 && d; d = d->next) {
        for (p = d->listOfProperties; p; p = p->next) {
            for (v = p->value; v; v = v->next) {
                if (v->tag == BACNET_APPLICATION_TAG_REAL) {
                    values++;
                }
            }
        }
    }
    while (rpm_data) {
        rpm_data = rpm_data_free(rpm_data);
    }
    Answer_Values = len > 0 ? values : 0;
}

/* The request list of objects first..last, made once and sent every cycle. */
static BACNET_READ_ACCESS_DATA *group_list(unsigned first, unsigned last)
{
    BACNET_READ_ACCESS_DATA *head = NULL, **tail = &head;
    unsigned i;

    for (i = first; i <= last; i++) {
        BACNET_READ_ACCESS_DATA *o = calloc(1, sizeof(*o));
        BACNET_PROPERTY_REFERENCE *p = calloc(1, sizeof(*p));
        if (!o || !p) {
            exit(1);
        }
        o->object_type = OBJECT_ANALOG_INPUT;
        o->object_instance = i;
        p->propertyIdentifier = PROP_PRESENT_VALUE;
        p->propertyArrayIndex = BACNET_ARRAY_ALL;
        o->listOfProperties = p;
        *tail = o;
        tail = &o->next;
    }
    return head;
}

/* One request; returns the values decoded, or -1. */
static long read_group(BACNET_ADDRESS *dest, BACNET_READ_ACCESS_DATA *list)
{
    BACNET_ADDRESS src;
    double deadline;
    uint16_t pdu_len;

    Answer_Values = -1;
    Pending_Invoke_ID = Send_Read_Property_Multiple_Request_Address(
        dest, MAX_APDU, Tx_Buf, sizeof Tx_Buf, list);
    if (Pending_Invoke_ID == 0) {
        return -1;
    }
    deadline = now_s() + 5.0;
    while (!tsm_invoke_id_free(Pending_Invoke_ID) && now_s() < deadline) {
        pdu_len = datalink_receive(&src, Rx_Buf, MAX_MPDU, 100);
        if (pdu_len) {
            npdu_handler(&src, Rx_Buf, pdu_len);
        }
    }
    if (!tsm_invoke_id_free(Pending_Invoke_ID)) {
        tsm_free_invoke_id(Pending_Invoke_ID);
    }
    return Answer_Values;
}

int main(int argc, char *argv[])
{
    BACNET_ADDRESS dest;
    BACNET_READ_ACCESS_DATA **groups;
    struct in_addr host;
    unsigned port, points, group, first, g, ngroups;
    double seconds, start, cpu0, wall, cpu;
    long cycles = 0, failed = 0, read = 0, r;

    if (argc < 6 || inet_pton(AF_INET, argv[1], &host) != 1) {
        fprintf(stderr, "usage: %s HOST PORT POINTS GROUP SECONDS\n", argv[0]);
        return 2;
    }
    /* An answer's decoded values take more than the C library's trim threshold, so with its
     * defaults every freed answer gives the heap back to the kernel and the next one faults
     * it in again. A client loop keeps it: the library's own cost, not the allocator's. */
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_TOP_PAD, 4 << 20);
    port = (unsigned)atoi(argv[2]);
    points = (unsigned)atoi(argv[3]);
    group = (unsigned)atoi(argv[4]);
    seconds = atof(argv[5]);

    apdu_set_confirmed_ack_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, rpm_ack_handler);
    /* The BACnet/IP link as bacrpm's environment sets it up: local port from BACNET_IP_PORT
     * (0xBAC0 when unset), interface from BACNET_IFACE. */
    if (getenv("BACNET_IP_PORT")) {
        bip_set_port((uint16_t)atoi(getenv("BACNET_IP_PORT")));
    }
    if (!bip_init(getenv("BACNET_IFACE") ? getenv("BACNET_IFACE") : "lo")) {
        fprintf(stderr, "bip_init failed\n");
        return 1;
    }
    memset(&dest, 0, sizeof dest);
    dest.mac_len = 6;
    memcpy(dest.mac, &host.s_addr, 4);
    dest.mac[4] = (uint8_t)(port >> 8);
    dest.mac[5] = (uint8_t)port;
    dest.net = 0;

    ngroups = (points + group - 1) / group;
    groups = calloc(ngroups, sizeof *groups);
    for (g = 0, first = 1; g < ngroups; g++, first += group) {
        groups[g] = group_list(first, first + group - 1 < points ? first + group - 1 : points);
    }

    /* One cycle to warm up: the server's objects and our caches. */
    for (g = 0; g < ngroups; g++) {
        read_group(&dest, groups[g]);
    }
    start = now_s();
    cpu0 = cpu_s();
    while (now_s() - start < seconds) {
        for (g = 0; g < ngroups; g++) {
            r = read_group(&dest, groups[g]);
            if (r < 0) {
                failed++;
            } else {
                read += r;
            }
        }
        cycles++;
    }
    wall = now_s() - start;
    cpu = cpu_s() - cpu0;
    printf("points/s %.0f cpu_us/point %.3f cycles %ld failed %ld\n",
        (double)read / wall, read > 0 ? cpu * 1e6 / (double)read : 0.0, cycles,
        failed);
    datalink_cleanup();
    return failed > 0 ? 1 : 0;
}
