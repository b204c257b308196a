#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/base/base_device.h"
#include "protocol/base/testing/fake_device.h"
#include "protocol/base/testing/fake_stores.h"
#include "service/test_support.h"

namespace ranvex::protocol::base::testing {

// The bodies of the live sends while it exists, parsed.
struct SentBodies {
    std::mutex mu;
    std::vector<nlohmann::json> bodies;  // guarded by mu
    SentBodies() {
        SetSendData([this](const std::string&, const std::string& body) {
            std::lock_guard lock(mu);
            bodies.push_back(nlohmann::json::parse(body));
        });
    }
    ~SentBodies() { SetSendData(nullptr); }
    std::vector<nlohmann::json> Take() {
        std::lock_guard lock(mu);
        return std::exchange(bodies, {});
    }
};

// One device of type D with change pushes, on fake stores, with its sends and log lines.
template <class D>
struct CollectFixture : ::testing::Test {
    FakeStores stores;
    ranvex::testing::ScopedLogCapture log;
    SentBodies sent;

    // The pushes of a collection that stored "7" for p1 and settled online: the change,
    // the state and the cycle end, in that order.
    void expectChangeThenSettled() {
        auto bodies = sent.Take();
        ASSERT_EQ(bodies.size(), 3u);
        EXPECT_EQ(bodies[0], (nlohmann::json{{"p1", "7"}}));
        EXPECT_EQ(bodies[1], (nlohmann::json{{"__STATE__", "1"}}));
        EXPECT_TRUE(bodies[2].contains("__TIME__"));
    }

    std::shared_ptr<D> make(Device row = MakeDevice(), std::vector<Point> points = {MakePoint("p1")}) {
        row.PushType = 2;  // change pushes
        auto d = std::make_shared<D>("pi1", std::move(row), 1000, std::move(points));
        d->SetStores(stores.Bind());
        EXPECT_TRUE(d->Init().has_value());
        return d;
    }
};

}  // namespace ranvex::protocol::base::testing
