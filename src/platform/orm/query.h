#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/orm/schema.h"

namespace ranvex::platform::orm {

// One condition on a column. The column is looked up in the table's descriptor when
// the statement is built; an unknown name fails the statement before any SQL runs.
struct Cond {
    enum class Op { Eq, In, IsNull, NotNull };
    std::string column;
    Op op = Op::Eq;
    std::vector<Value> values;
};

inline Cond Eq(std::string column, Value v) { return Cond{std::move(column), Cond::Op::Eq, {std::move(v)}}; }
// An empty list matches no row.
inline Cond In(std::string column, std::vector<Value> vs) { return Cond{std::move(column), Cond::Op::In, std::move(vs)}; }
inline Cond IsNull(std::string column) { return Cond{std::move(column), Cond::Op::IsNull, {}}; }
inline Cond NotNull(std::string column) { return Cond{std::move(column), Cond::Op::NotNull, {}}; }

template <class Range>
std::vector<Value> Values(const Range& r) {
    std::vector<Value> out;
    for (const auto& v : r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, uint64_t>) out.emplace_back(static_cast<int64_t>(v));
        else out.emplace_back(v);
    }
    return out;
}

struct Order {
    std::string column;
    bool descending = false;
};

struct Query {
    std::vector<Cond> where;  // all hold together
    std::vector<Order> order;
    int64_t limit = -1;       // negative: no limit
    int64_t offset = 0;
};

}  // namespace ranvex::platform::orm

namespace ranvex::platform::orm {

// The rows of one page: page 0 counts as 1, size 0 as 10, a negative size reads every
// row, a negative skip counts as none. A skip that does not fit in 64 bits reads nothing.
struct PageWindow {
    int64_t pageNum = 1;
    int64_t pageSize = 10;
    int64_t limit = 10;
    int64_t offset = 0;
    bool empty = false;
};

inline PageWindow MakePageWindow(int64_t pageNum, int64_t pageSize) {
    PageWindow w;
    w.pageNum = pageNum == 0 ? 1 : pageNum;
    w.pageSize = pageSize == 0 ? 10 : pageSize;
    w.limit = w.pageSize < 0 ? -1 : w.pageSize;
    int64_t before = 0, skip = 0;
    if (__builtin_sub_overflow(w.pageNum, int64_t{1}, &before) || __builtin_mul_overflow(before, w.pageSize, &skip)) {
        w.empty = true;
        return w;
    }
    w.offset = skip < 0 ? 0 : skip;
    return w;
}

}  // namespace ranvex::platform::orm

namespace ranvex::platform::orm {

inline Query Where(std::vector<Cond> conds) {
    Query q;
    q.where = std::move(conds);
    return q;
}

}  // namespace ranvex::platform::orm
