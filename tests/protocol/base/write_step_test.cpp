#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/base/entities.h"
#include "protocol/base/write_step.h"

namespace ranvex::protocol::base {
namespace {

// Formula stand-in: "fail" fails, anything else tags the value with the formula.
Result<std::string> tagged(std::string_view formula, std::string_view value) {
    if (formula == "fail") return Fail("SyntaxError");
    return std::string(formula) + "(" + std::string(value) + ")";
}

struct FakeConfig {
    base::Device Device;
    std::shared_ptr<const std::vector<Point>> Points;
};

struct FakeDevice {
    std::shared_ptr<const FakeConfig> cfg;
    std::shared_ptr<const FakeConfig> Config() const { return cfg; }
};

// The write formula comes before the read formula in the arguments, so point("c", "", "r") has
// only a read formula.
Point point(std::string code, std::string write = "", std::string read = "") {
    Point p;
    p.Code = std::move(code);
    p.WriteValueFormula = std::move(write);
    p.ValueFormula = std::move(read);
    return p;
}

std::shared_ptr<FakeDevice> device(std::string code, std::vector<Point> points) {
    auto cfg = std::make_shared<FakeConfig>();
    cfg->Device.Code = std::move(code);
    cfg->Points = std::make_shared<const std::vector<Point>>(std::move(points));
    return std::make_shared<FakeDevice>(FakeDevice{cfg});
}

TEST(WriteStep, FormulaOrderAndRefusals) {
    const std::vector<std::shared_ptr<FakeDevice>> devices = {
        device("D1", {point("a"), point("b", "w", "r"), point("c", "", "r"), point("d", "fail", "r")}),
        device("D2", {point("x")}),
    };
    models::common::WriteDataParams params;
    // Here a is given twice and ends as 9, b has both formulas and uses w, and c falls back to its
    // read formula. For d the write formula fails and the read formula is not tried instead. The
    // unknown point zz and device NOPE are passed over without a refusal.
    params.DeviceValues = {
        {"D1", {{"c", "3"}, {"a", "1"}, {"d", "4"}, {"b", "2"}, {"a", "9"}, {"zz", "0"}}},
        {"NOPE", {{"x", "5"}}},
    };
    WriteRefusals refusals;
    std::string seen;
    ForEachWrite(
        devices, params, refusals,
        [&](const FakeConfig& cfg, const Point& p, std::string value) {
            seen += cfg.Device.Code + "." + p.Code + "=" + value + ";";
        },
        tagged);
    // Device point order; the later value of a code counts; the write formula comes first.
    EXPECT_EQ(seen, "D1.a=9;D1.b=w(2);D1.c=r(3);");
    EXPECT_EQ(refusals.Take(), "设备(code=D1)下点位(code=d)写入数据数据使用公式fail进行格式化时发生异常\n");
}

}  // namespace
}  // namespace ranvex::protocol::base
