// The xlsx reader on its own: a configuration workbook of 1,000 devices and 50,000 points
// streamed row by row, a sheet of formatted numbers, and number formats parsed and applied.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/xlsx/test_workbook.h"
#include "platform/xlsx/number_format.h"
#include "platform/xlsx/workbook.h"

namespace {

namespace xlsx = ranvex::platform::xlsx;

// Number formats of the numeric sheet and of the format benchmarks, one per column.
const std::vector<std::string> kCodes = {
    "General", "0", "0.00", "#,##0", "0_ ", "_ * #,##0_ ;_ * -#,##0_ ;_ * \"-\"_ ;_ @_ ", "0.0%", "yyyy-mm-dd hh:mm",
};

namespace tx = ranvex::testing::xlsx;

// The folder of this run's workbooks, removed when it ends.
const std::filesystem::path& benchDir() {
    static const struct Dir {
        std::filesystem::path path = tx::TempDir("xlsx_bench");
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

// The shape bench/import/make_workbook.py writes: text cells through shared strings and
// plain numbers, every sheet with a header row.
std::string configWorkbook() {
    static const std::string path = [] {
        tx::Book book;
        for (const char* name : {"Modbus协议实例", "IEC04协议实例", "Snmp协议实例", "PowerBus协议实例", "设备模型",
                                 "设备", "监测点", "阈值"})
            book.push_back({name, {{"header"}}});
        auto& instances = book[0].rows;
        for (int i = 0; i < 100; ++i)
            instances.push_back({"pi" + std::to_string(i), "pi-" + std::to_string(i), "tcp", "127.0.0.1",
                                 std::to_string(20000 + i), {}, {}, {}, {}, tx::Num(1000), tx::Num(300), tx::Num(0),
                                 "bench"});
        auto& devices = book[5].rows;
        for (int d = 0; d < 1000; ++d)
            devices.push_back({"pi-" + std::to_string(d % 100), {}, {}, "dev" + std::to_string(d),
                               "dev-" + std::to_string(d), "1"});
        auto& points = book[6].rows;
        for (int p = 0; p < 50000; ++p)
            points.push_back({"p" + std::to_string(p), "p" + std::to_string(p % 50), "dev-" + std::to_string(p / 50), {},
                              "03", tx::Num(p % 50), tx::Num(1), tx::Num(2)});
        std::string p = (benchDir() / "config.xlsx").string();
        tx::WriteXlsxwriter(p, book);
        return p;
    }();
    return path;
}

// 20,000 rows of numbers, one column per code of kCodes.
std::string numericWorkbook() {
    static const std::string path = [] {
        tx::Book book{{"numbers", {}}};
        auto& rows = book[0].rows;
        for (int r = 0; r < 20000; ++r) {
            auto& row = rows.emplace_back();
            for (size_t c = 0; c < kCodes.size(); ++c) {
                double v = (r % 7 == 0 ? -1 : 1) * (r * 37.125 + static_cast<double>(c)) + (r % 11 == 0 ? 0.0 : 45000);
                row.push_back(tx::Num(r % 13 == 0 ? 0 : v, kCodes[c]));
            }
        }
        std::string p = (benchDir() / "numbers.xlsx").string();
        tx::WriteXlsxwriter(p, book);
        return p;
    }();
    return path;
}

// Opens the workbook and streams every sheet; counts the cells read.
void readAll(benchmark::State& state, const std::string& path) {
    std::int64_t cells = 0;
    for (auto _ : state) {
        auto wb = xlsx::Workbook::Open(path);
        if (!wb) {
            state.SkipWithError(wb.error().message.c_str());
            return;
        }
        for (const auto& name : wb->SheetNames()) {
            auto r = wb->EachRow(name, [&](std::uint64_t, xlsx::Row&& row) {
                cells += static_cast<std::int64_t>(row.size());
                benchmark::DoNotOptimize(row.data());
            });
            if (!r) {
                state.SkipWithError(r.error().message.c_str());
                return;
            }
        }
    }
    state.SetItemsProcessed(cells);
}

void BM_ConfigWorkbook(benchmark::State& state) { readAll(state, configWorkbook()); }
BENCHMARK(BM_ConfigWorkbook)->Unit(benchmark::kMillisecond);

void BM_NumericSheet(benchmark::State& state) { readAll(state, numericWorkbook()); }
BENCHMARK(BM_NumericSheet)->Unit(benchmark::kMillisecond);

// Arg: index into kCodes.
void BM_ParseFormat(benchmark::State& state) {
    const std::string& code = kCodes[static_cast<size_t>(state.range(0))];
    for (auto _ : state) benchmark::DoNotOptimize(xlsx::NumberFormat::Code(code));
    state.SetLabel(code);
}
BENCHMARK(BM_ParseFormat)->DenseRange(0, static_cast<int>(kCodes.size()) - 1);

// Arg: index into kCodes.
void BM_FormatNumber(benchmark::State& state) {
    const auto format = xlsx::NumberFormat::Code(kCodes[static_cast<size_t>(state.range(0))]);
    const char* stored[] = {"0", "1", "-1234.5", "45000.75", "0.125", "1234567.891"};
    for (auto _ : state)
        for (const char* s : stored) benchmark::DoNotOptimize(xlsx::FormatNumber(s, format));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(stored)));
    state.SetLabel(kCodes[static_cast<size_t>(state.range(0))]);
}
BENCHMARK(BM_FormatNumber)->DenseRange(0, static_cast<int>(kCodes.size()) - 1);

}  // namespace
