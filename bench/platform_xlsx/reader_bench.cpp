// The xlsx reader on its own: a configuration workbook of 1,000 devices and 50,000 points
// streamed row by row, a sheet of formatted numbers, and number formats parsed and applied.
#include <xlsxwriter.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/xlsx/number_format.h"
#include "platform/xlsx/workbook.h"

namespace {

namespace xlsx = ranvex::platform::xlsx;

// Number formats of the numeric sheet and of the format benchmarks, one per column.
const std::vector<std::string> kCodes = {
    "General", "0", "0.00", "#,##0", "0_ ", "_ * #,##0_ ;_ * -#,##0_ ;_ * \"-\"_ ;_ @_ ", "0.0%", "yyyy-mm-dd hh:mm",
};

// Workbooks written for this run, removed when it ends.
struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles() {
        for (const auto& p : paths) std::remove(p.c_str());
    }
};

std::string tempPath(const char* tag) {
    static TempFiles files;
    files.paths.push_back(
        (std::filesystem::temp_directory_path() / ("ranvex_xlsx_bench_" + std::to_string(getpid()) + tag)).string());
    return files.paths.back();
}

// The shape bench/import/make_workbook.py writes: text cells through shared strings and
// plain numbers, every sheet with a header row.
std::string configWorkbook() {
    static const std::string path = [] {
        std::string p = tempPath("_config.xlsx");
        lxw_workbook* wb = workbook_new(p.c_str());
        const char* names[] = {"Modbus协议实例", "IEC04协议实例", "Snmp协议实例", "PowerBus协议实例",
                               "设备模型",       "设备",          "监测点",      "阈值"};
        std::vector<lxw_worksheet*> ws;
        for (const char* n : names) {
            ws.push_back(workbook_add_worksheet(wb, n));
            worksheet_write_string(ws.back(), 0, 0, "header", nullptr);
        }
        for (int i = 0; i < 100; ++i) {
            std::string name = "pi" + std::to_string(i), code = "pi-" + std::to_string(i);
            worksheet_write_string(ws[0], i + 1, 0, name.c_str(), nullptr);
            worksheet_write_string(ws[0], i + 1, 1, code.c_str(), nullptr);
            worksheet_write_string(ws[0], i + 1, 2, "tcp", nullptr);
            worksheet_write_string(ws[0], i + 1, 3, "127.0.0.1", nullptr);
            worksheet_write_string(ws[0], i + 1, 4, std::to_string(20000 + i).c_str(), nullptr);
            worksheet_write_number(ws[0], i + 1, 9, 1000, nullptr);
            worksheet_write_number(ws[0], i + 1, 10, 300, nullptr);
            worksheet_write_number(ws[0], i + 1, 11, 0, nullptr);
            worksheet_write_string(ws[0], i + 1, 12, "bench", nullptr);
        }
        for (int d = 0; d < 1000; ++d) {
            std::string pi = "pi-" + std::to_string(d % 100), name = "dev" + std::to_string(d),
                        code = "dev-" + std::to_string(d);
            worksheet_write_string(ws[5], d + 1, 0, pi.c_str(), nullptr);
            worksheet_write_string(ws[5], d + 1, 3, name.c_str(), nullptr);
            worksheet_write_string(ws[5], d + 1, 4, code.c_str(), nullptr);
            worksheet_write_string(ws[5], d + 1, 5, "1", nullptr);
        }
        for (int p = 0; p < 50000; ++p) {
            std::string name = "p" + std::to_string(p), code = "p" + std::to_string(p % 50),
                        dev = "dev-" + std::to_string(p / 50);
            worksheet_write_string(ws[6], p + 1, 0, name.c_str(), nullptr);
            worksheet_write_string(ws[6], p + 1, 1, code.c_str(), nullptr);
            worksheet_write_string(ws[6], p + 1, 2, dev.c_str(), nullptr);
            worksheet_write_string(ws[6], p + 1, 4, "03", nullptr);
            worksheet_write_number(ws[6], p + 1, 5, p % 50, nullptr);
            worksheet_write_number(ws[6], p + 1, 6, 1, nullptr);
            worksheet_write_number(ws[6], p + 1, 7, 2, nullptr);
        }
        if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("cannot write " + p);
        return p;
    }();
    return path;
}

// 20,000 rows of numbers, one column per code of kCodes.
std::string numericWorkbook() {
    static const std::string path = [] {
        std::string p = tempPath("_numbers.xlsx");
        lxw_workbook* wb = workbook_new(p.c_str());
        lxw_worksheet* ws = workbook_add_worksheet(wb, "numbers");
        std::vector<lxw_format*> formats;
        for (const auto& code : kCodes) {
            lxw_format* f = workbook_add_format(wb);
            format_set_num_format(f, code.c_str());
            formats.push_back(f);
        }
        for (int r = 0; r < 20000; ++r)
            for (size_t c = 0; c < kCodes.size(); ++c) {
                double v = (r % 7 == 0 ? -1 : 1) * (r * 37.125 + static_cast<double>(c)) + (r % 11 == 0 ? 0.0 : 45000);
                worksheet_write_number(ws, r, static_cast<lxw_col_t>(c), r % 13 == 0 ? 0 : v, formats[c]);
            }
        if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("cannot write " + p);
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
            if (!r) state.SkipWithError(r.error().message.c_str());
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
