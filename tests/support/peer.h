#pragma once
// Tests that need a peer or tool of the test environment (pymodbus, the BACnet test peer,
// snmpd, tshark, Chromium, systemd-analyze). Where the peer is missing such a test is skipped
// on a developer's machine, but fails under CI (CI=true), so that a missing install step shows.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace ranvex::testing {

inline bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

inline ::testing::TestPartResult::Type MissingPeerOutcome() {
    return InCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

}  // namespace ranvex::testing

// Unless `present`, returns from the test (or SetUp) skipped, or failed under CI; stream the
// reason after it: RANVEX_REQUIRE_PEER(haveTshark()) << "tshark is not installed";
#define RANVEX_REQUIRE_PEER(present)                                                                     \
    GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                        \
    if (present) {                                                                                       \
    } else                                                                                               \
        return ::testing::internal::AssertHelper(::ranvex::testing::MissingPeerOutcome(), __FILE__, __LINE__, \
                                                 ::ranvex::testing::InCi() ? "peer missing under CI=true"     \
                                                                           : "peer missing") =          \
                   ::testing::Message()
