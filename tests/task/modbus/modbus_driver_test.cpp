#include <gtest/gtest.h>

#include "protocol/modbus/modbus_instance.h"
#include "task/task_fixture.h"

namespace ranvex::testing {
namespace {

using namespace std::chrono_literals;

class ModbusDriverTest : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        task::RegisterDriver("modbus", protocol::modbus::ModbusDriver());
    }
};

TEST_F(ModbusDriverTest, StoredRowBecomesARunningModbusInstance) {
    auto row = Pi("M", "modbus", 1, 500);
    row.ModType = "tcp";
    row.Ip = "127.0.0.1";
    row.Port = "1";  // nothing listens: the loop keeps trying until stopped
    row.Timeout = 200;
    row.Parity = "E";
    row.BaudRate = 9600;
    row.DataBits = 8;
    row.StopBits = 1;
    AddPi(row);
    AddDevice("MD1", "M");

    task::StartTask();

    ASSERT_TRUE(WaitFor([] { return protocol::FindDevice("MD1") != nullptr; }));
    auto running = task::FindRunning("M");
    ASSERT_TRUE(running);
    auto m = std::dynamic_pointer_cast<protocol::modbus::ModbusInstance>(running);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::make_tuple(m->ModType, m->Ip, m->Port, m->Parity),
              std::make_tuple(std::string("tcp"), std::string("127.0.0.1"), std::string("1"), std::string("E")));
    EXPECT_EQ(std::make_tuple(m->BaudRate, m->DataBits, m->StopBits),
              std::make_tuple(std::int64_t{9600}, std::int64_t{8}, std::int64_t{1}));
    EXPECT_EQ(std::make_tuple(m->Code, m->Name, m->Period, m->Timeout),
              std::make_tuple(std::string("M"), std::string("pi-M"), std::int64_t{500}, std::int64_t{200}));
    ASSERT_EQ(m->Devices().size(), 1u);
    EXPECT_EQ(m->Devices()[0]->Period, 500);
    EXPECT_EQ(task::GetProtocolInstance("M"), running);

    EXPECT_TRUE(task::StopTask(10ms));
    EXPECT_EQ(protocol::FindDevice("MD1"), nullptr);
}

TEST(ModbusDriverFields, StoredColumnsMapToTheInstanceFields) {
    models::config::ProtocolInstance r;
    r.Ip = "10.0.0.1";
    r.Port = "2404";
    r.ModType = "AES";
    r.Parity = "ctx";
    auto m = std::dynamic_pointer_cast<protocol::modbus::ModbusInstance>(
        protocol::modbus::ModbusDriver().MakeInstance(r, {}));
    ASSERT_TRUE(m);
    EXPECT_EQ(std::make_tuple(m->ModType, m->Port, m->Ip, m->Parity),
              std::make_tuple(std::string("AES"), std::string("2404"), std::string("10.0.0.1"), std::string("ctx")));
}

}  // namespace
}  // namespace ranvex::testing
