/* ReadPropertyMultiple client loop on bacnet-stack's own codec and BACnet/IP data link:
 * reads the present value of analog inputs 1..POINTS in groups of GROUP objects, one request
 * after the other, decodes every answer with rpm_ack_decode_service_request and counts the
 * values. The benchmark peer of bench/protocol_bacnet/peer_bench.sh; built there against a
 * scratch build of bacnet-stack, never part of the collector.
 * Usage: rpm_loop HOST PORT POINTS GROUP SECONDS
 * Prints: points/s, CPU us per point, cycles, failed requests. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "bacnet/bacdef.h"
#include "bacnet/bacenum.h"
#include "bacnet/npdu.h"
#include "bacnet/rpm.h"
#include "bacnet/basic/service/h_rpm_a.h"
#include "bacnet/datalink/bip.h"
#include "bacnet/datalink/datalink.h"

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

/* One request for objects first..last; returns the values decoded, or -1. */
static long read_group(
    BACNET_ADDRESS *dest, uint8_t invoke_id, unsigned first, unsigned last)
{
    static uint8_t tx[MAX_MPDU];
    static uint8_t rx[MAX_MPDU];
    BACNET_NPDU_DATA npdu_data;
    BACNET_ADDRESS my_address, src, rdest;
    int len = 0, apdu_offset;
    unsigned i;
    long values = 0;
    double deadline;

    bip_get_my_address(&my_address);
    npdu_encode_npdu_data(&npdu_data, true, MESSAGE_PRIORITY_NORMAL);
    len = npdu_encode_pdu(tx, dest, &my_address, &npdu_data);
    len += rpm_encode_apdu_init(&tx[len], invoke_id);
    for (i = first; i <= last; i++) {
        len += rpm_encode_apdu_object_begin(&tx[len], OBJECT_ANALOG_INPUT, i);
        len += rpm_encode_apdu_object_property(
            &tx[len], PROP_PRESENT_VALUE, BACNET_ARRAY_ALL);
        len += rpm_encode_apdu_object_end(&tx[len]);
    }
    if (bip_send_pdu(dest, &npdu_data, tx, (unsigned)len) <= 0) {
        return -1;
    }
    deadline = now_s() + 5.0;
    while (now_s() < deadline) {
        BACNET_READ_ACCESS_DATA *data, *d;
        BACNET_PROPERTY_REFERENCE *p;
        BACNET_APPLICATION_DATA_VALUE *v;
        uint16_t n = bip_receive(&src, rx, sizeof rx, 100);
        if (n == 0) {
            continue;
        }
        apdu_offset = bacnet_npdu_decode(rx, n, &rdest, &src, &npdu_data);
        if (apdu_offset <= 0 || n < apdu_offset + 3) {
            continue;
        }
        /* Complex acknowledgement, not segmented, our invoke id, ReadPropertyMultiple. */
        if ((rx[apdu_offset] & 0xF8) != 0x30 || rx[apdu_offset + 1] != invoke_id ||
            rx[apdu_offset + 2] != SERVICE_CONFIRMED_READ_PROP_MULTIPLE) {
            continue;
        }
        data = calloc(1, sizeof(BACNET_READ_ACCESS_DATA));
        if (!data) {
            return -1;
        }
        len = rpm_ack_decode_service_request(
            &rx[apdu_offset + 3], n - apdu_offset - 3, data);
        for (d = data; len > 0 && d; d = d->next) {
            for (p = d->listOfProperties; p; p = p->next) {
                for (v = p->value; v; v = v->next) {
                    if (v->tag == BACNET_APPLICATION_TAG_REAL) {
                        values++;
                    }
                }
            }
        }
        while (data) {
            data = rpm_data_free(data);
        }
        return len > 0 ? values : -1;
    }
    return -1;
}

int main(int argc, char *argv[])
{
    BACNET_ADDRESS dest;
    struct in_addr host;
    unsigned port, points, group, first;
    double seconds, start, cpu0, wall, cpu;
    long cycles = 0, failed = 0, read = 0, r;
    uint8_t invoke_id = 0;

    if (argc < 6 || inet_pton(AF_INET, argv[1], &host) != 1) {
        fprintf(stderr, "usage: %s HOST PORT POINTS GROUP SECONDS\n", argv[0]);
        return 2;
    }
    port = (unsigned)atoi(argv[2]);
    points = (unsigned)atoi(argv[3]);
    group = (unsigned)atoi(argv[4]);
    seconds = atof(argv[5]);
    /* The local port comes from BACNET_IP_PORT (0xBAC0 when unset). */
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

    /* One cycle to warm up: the server's objects and our caches. */
    for (first = 1; first <= points; first += group) {
        read_group(&dest, ++invoke_id, first,
            first + group - 1 < points ? first + group - 1 : points);
    }
    start = now_s();
    cpu0 = cpu_s();
    while (now_s() - start < seconds) {
        for (first = 1; first <= points; first += group) {
            r = read_group(&dest, ++invoke_id, first,
                first + group - 1 < points ? first + group - 1 : points);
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
    bip_cleanup();
    return failed > 0 ? 1 : 0;
}
