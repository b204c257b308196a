#include "platform/snmp/library.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace ranvex::platform::snmp {

namespace {
// The library's own messages go nowhere: failures reach callers as errors.
int discardLog(int, int, void*, void*) { return 0; }
}  // namespace

std::mutex& LibraryLock() {
    static std::mutex lock;
    return lock;
}

void EnsureLibrary() {
    static bool done = false;
    if (done) return;
    done = true;
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_DISCOVERY, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, "ranvex");
    snmp_disable_log();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, discardLog, nullptr);
    snmp_enable_calllog();
    // Only the parts a manager needs: the security models and their start-up
    // callbacks. The MIB reader and the certificate store are never started,
    // so no MIB file is read and no state folder is made.
    init_snmpv3("ranvex");
    read_premib_configs();
    read_configs();
}

}  // namespace ranvex::platform::snmp
