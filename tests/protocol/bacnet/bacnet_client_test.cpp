/*
 * Builds a controller's address record, reads its maximum APDU length through a client and checks
 * what is left when that read fails. ControllerDevice leaves the length at 0, and SetMaxApdu fills
 * it in from the controller's answer. Scripted answers stand in for the controller, so GetMaxApdu
 * shows what each answer was decoded to.
 */
#include <gtest/gtest.h>

#include "internal/bacnet/scripted_link.h"
#include "protocol/bacnet/bacnet_client.h"

namespace {

using namespace ranvex::testing::bacnet;
using ranvex::protocol::bacnet::BacnetClient;

TEST(BacnetClient, ControllerRecord) {
    auto d = BacnetClient::ControllerDevice("192.168.1.20", 47808, 7049);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ID, (ObjectID{8, 7049}));
    // The port follows the four address octets, high octet first: 47808 is 0xBAC0, hence 0xBA,
    // 0xC0.
    EXPECT_EQ(d->Addr.Mac, (Octets{192, 168, 1, 20, 0xBA, 0xC0}));
    EXPECT_EQ(d->Addr.Adr, Octets{0});
    EXPECT_EQ(d->Addr.Net, 0);
    EXPECT_EQ(d->Addr.Len, 0);
    EXPECT_EQ(d->Addr.MacLen, 0);
    EXPECT_EQ(d->MaxApdu, 0u);
    EXPECT_FALSE(BacnetClient::ControllerDevice("controller.local", 47808, 1));
}

TEST(BacnetClient, MaxApduFromTheControllersAnswer) {
    struct Case {
        std::string name;
        Octets value;  // between the opening and closing tag 3 of the answer
        std::uint32_t want;
    };
    // Tag octet 0x22 announces a two-octet unsigned, 0x05C4 = 1476. 0x44 announces a Real that
    // also holds 1476, yet the length stays 0 while SetMaxApdu still reports success.
    const Case cases[] = {
        {"unsigned", {0x22, 0x05, 0xC4}, 1476},
        {"real", {0x44, 0x44, 0xB8, 0x80, 0x00}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto dev = *BacnetClient::ControllerDevice("10.0.0.2", 47809, 1234);
        f.link->SetResponder([&](ScriptedLink& l, const Sent& s) {
            Octets apdu{0x30, invokeIdOf(s), 0x0C, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x19, 0x3E, 0x3E};
            apdu.insert(apdu.end(), c.value.begin(), c.value.end());
            apdu.push_back(0x3F);
            l.Deliver(kDeviceMac, answer(apdu));
        });
        BacnetClient bc(f.client, dev);
        bc.Run();
        EXPECT_TRUE(bc.SetMaxApdu());
        EXPECT_EQ(bc.GetMaxApdu(), c.want);
        EXPECT_TRUE(bc.Close());
    }
}

TEST(BacnetClient, FailedReadKeepsMaxApdu) {
    Fixture f;
    BacnetClient bc(f.client, *BacnetClient::ControllerDevice("10.0.0.2", 47809, 1234));
    auto r = bc.SetMaxApdu();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "receive timed out (200ms)");
    EXPECT_EQ(bc.GetMaxApdu(), 0u);
    // With no maximum APDU length every multiple read fails its check.
    EXPECT_FALSE(bc.ReadMultiProperty({}));
}

}  // namespace
