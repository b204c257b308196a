#pragma once
// The handler kinds shared by the route groups.

#include <string>
#include <string_view>

#include "api/binding.h"
#include "api/list_gate.h"
#include "core/logger.h"
#include "models/response/response.h"
#include "platform/http/http.h"
#include "platform/orm/json.h"

namespace ranvex::api::kit {

using platform::http::Context;
namespace response = models::response;

inline void logError(std::string_view words, const Error& err) {
    core::AppLogger().Error(words, {{"error", err.message}});
}

inline void logPlain(std::string_view words) { core::AppLogger().Error(words); }

// The body as a JSON value; a failure answers FailWithMsg with the reader's text.
inline std::optional<OrderedJson> body(Context& c) {
    auto j = ParseBody(c.Req().body);
    if (!j) {
        response::FailWithMsg(j.error().message, c);
        return std::nullopt;
    }
    return std::move(*j);
}

// Binds a record from the body (input kind 1); the failure is answered.
template <class T, class Bind>
std::optional<T> bind(Context& c, Bind bindFn) {
    auto j = body(c);
    if (!j) return std::nullopt;
    auto r = bindFn(*j);
    if (!r) {
        response::FailWithMsg(r.error().message, c);
        return std::nullopt;
    }
    return std::move(*r);
}

// The same with the strict answer: HTTP 400, "参数异常".
template <class T, class Bind>
std::optional<T> bindStrict(Context& c, Bind bindFn) {
    auto j = ParseBody(c.Req().body);
    if (!j) {
        response::FailStrictBinding(j.error().message, c);
        return std::nullopt;
    }
    auto r = bindFn(*j);
    if (!r) {
        response::FailStrictBinding(r.error().message, c);
        return std::nullopt;
    }
    return std::move(*r);
}

template <class T>
std::optional<T> bindEntity(Context& c) {
    return bind<T>(c, [](const OrderedJson& j) { return BindEntity<T>(j); });
}

inline nlohmann::ordered_json present(const auto& row) { return platform::orm::ToJson(row); }

// Read by id: a bad id logs logWords and answers paramWords; a store failure logs and
// answers Fail.
template <class Query, class Present>
void readById(Context& c, std::string_view logWords, std::string_view paramWords, std::string_view okWords,
              Query query, Present presentFn) {
    auto id = ParseId(c.Param("id"));
    if (!id) {
        logError(logWords, id.error());
        return response::FailWithMsg(paramWords, c);
    }
    auto row = query(*id);
    if (!row) {
        logError(logWords, row.error());
        return response::Fail(c);
    }
    response::OkWithInfo(okWords, presentFn(*row), c);
}

// A row's JSON text as answered.
inline constexpr auto appendRow = [](std::string& out, const auto& row) { platform::orm::AppendJson(out, row); };

// A gated read: read() gives the rows or page, answer() writes them; a failure logs
// logWords and answers the plain failure. Inside the list gate.
template <class Read, class Answer>
void answerGated(Context& c, Read read, std::string_view logWords, Answer answer) {
    ListGate::Pass pass(ListAnswers());
    const auto got = read();
    if (!got) {
        logError(logWords, got.error());
        return response::Fail(c);
    }
    answer(*got);
}

// A list answer: the rows are written row by row straight into the body.
template <class Read, class Append = decltype(appendRow)>
void answerList(Context& c, Read read, std::string_view logWords, std::string_view okWords,
                Append append = appendRow) {
    answerGated(c, read, logWords,
                [&](const auto& rows) { response::OkWithInfo(okWords, response::ListData(rows, append), c); });
}

// A page answer, read and written the same way.
template <class Read, class Append = decltype(appendRow)>
void answerPage(Context& c, Read read, std::string_view logWords, std::string_view okWords,
                Append append = appendRow) {
    answerGated(c, read, logWords, [&](const auto& page) {
        response::OkWithPageInfo(okWords, response::ListData(page.List, append), page.Page, c);
    });
}

// A store write: a failure logs failWords + "!" and answers failWords.
inline void answerWrite(Context& c, const Result<void>& r, std::string_view okWords, std::string_view failWords) {
    if (!r) {
        logError(std::string(failWords) + "!", r.error());
        return response::FailWithMsg(failWords, c);
    }
    response::OkWithMsg(okWords, c);
}

// A state switch after a successful look-up: store failures log logWords and answer Fail.
inline void answerSwitch(Context& c, const Result<void>& r, std::string_view logWords, std::string_view okWords) {
    if (!r) {
        logError(logWords, r.error());
        return response::Fail(c);
    }
    response::OkWithMsg(okWords, c);
}

}  // namespace ranvex::api::kit
