// A configuration workbook saved with the number formats of Chinese-locale spreadsheets
// (tests/fixtures/xlsx/padded/make_workbook.py): padding, fill and the accounting format
// leave no blank in the cells the import reads, so every row is taken.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api/excel/config_excel.h"

namespace ranvex::api {
namespace {

const std::string kBook = std::string(RANVEX_TEST_SOURCE_DIR) + "/fixtures/xlsx/padded/padded.xlsx";

template <class T, class Key>
const T* find(const std::vector<T>& list, Key key, const std::string& value) {
    auto it = std::find_if(list.begin(), list.end(), [&](const T& t) { return t.*key == value; });
    return it == list.end() ? nullptr : &*it;
}

TEST(PaddedWorkbook, ImportsEveryRow) {
    auto wb = platform::xlsx::Workbook::Open(kBook);
    ASSERT_TRUE(wb) << wb.error().message;
    ConfigWorkbook got = ReadConfigWorkbook(*wb);
    for (const auto& s : got.sheets) {
        SCOPED_TRACE(s.sheet);
        EXPECT_FALSE(s.failure);
        EXPECT_EQ(s.messages, std::vector<std::string>{});
    }
    const auto& r = got.records;
    ASSERT_EQ(r.instances.size(), 5u);
    ASSERT_EQ(r.models.size(), 1u);
    ASSERT_EQ(r.devices.size(), 5u);
    ASSERT_EQ(r.points.size(), 6u);
    ASSERT_EQ(r.thresholds.size(), 3u);

    // Integer columns under "0_ ", a fill and the accounting format; text columns hold the
    // number's text or the text section's text, without blanks.
    const auto* tcp = find(r.instances, &models::config::ProtocolInstance::Code, "mb-tcp-1");
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->Port, "502");
    EXPECT_EQ(tcp->Period, 1000);
    EXPECT_EQ(tcp->Timeout, 800);
    EXPECT_EQ(tcp->Retries, 1);
    EXPECT_EQ(tcp->Description, "Modbus TCP网关");
    const auto* rtu = find(r.instances, &models::config::ProtocolInstance::Code, "mb-rtu-1");
    ASSERT_TRUE(rtu);
    EXPECT_EQ(rtu->Port, "COM1");
    EXPECT_EQ(rtu->BaudRate, 9600);
    EXPECT_EQ(rtu->StopBits, 1);
    EXPECT_EQ(rtu->Period, 500);
    const auto* iec = find(r.instances, &models::config::ProtocolInstance::Code, "iec-1");
    ASSERT_TRUE(iec);
    EXPECT_EQ(iec->RecvUnAckLimitW, 8);

    const auto* meter = find(r.devices, &models::config::Device::Code, "1001");
    ASSERT_TRUE(meter);
    EXPECT_EQ(meter->SlaveId, "1");
    EXPECT_EQ(meter->OfflineRetryPeriod, 3);
    EXPECT_EQ(meter->PushType, 3);
    const auto* sensor = find(r.devices, &models::config::Device::Code, "1002");
    ASSERT_TRUE(sensor);
    EXPECT_EQ(sensor->Name, "1号温湿度");
    EXPECT_EQ(sensor->ModelCode, "th-model");
    EXPECT_EQ(sensor->SlaveId, "2");
    EXPECT_EQ(sensor->ReadInterval, 50);

    const auto* sw = find(r.points, &models::config::Point::Code, "sw");
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->DeviceCode, "1001");
    EXPECT_EQ(sw->Function, "03");
    EXPECT_EQ(sw->Start, 3);
    EXPECT_EQ(sw->DataType, 1);
    const auto* uptime = find(r.points, &models::config::Point::Code, "uptime");
    ASSERT_TRUE(uptime);
    EXPECT_EQ(uptime->Cid1, ".1.3.6.1.2.1.1.3.0");

    // Decimal columns under "0.00_ " and the accounting format with decimals.
    const auto* ua = find(r.thresholds, &models::config::AlarmThreshold::PointCode, "ua");
    ASSERT_TRUE(ua);
    EXPECT_EQ(ua->Type, "1");
    EXPECT_EQ(ua->DeviceCode, "1001");
    EXPECT_EQ(ua->TopLimit, 242.5);
    EXPECT_EQ(ua->BottomLimit, 198);
    const auto* temp = find(r.thresholds, &models::config::AlarmThreshold::PointCode, "temp");
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->TopLimit, 35.5);
    EXPECT_EQ(temp->BottomLimit, -10);
}

}  // namespace
}  // namespace ranvex::api
