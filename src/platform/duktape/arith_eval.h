#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/duktape/js_runtime.h"

namespace ranvex::platform::duktape {

// Evaluates a program that is one expression of pure arithmetic over number literals,
// with the language's own number semantics, as the interpreter would: the same text and
// truth value of the completion value.
//
// Accepted: decimal and hexadecimal number literals, true, false, NaN, Infinity, unary
// + - ! ~, the binary arithmetic, shift, bitwise, comparison, equality and logical
// operators, ?:, the comma operator, parentheses, a fixed set of Math constants and of
// pure Math functions called directly (Math.round(x)), blanks and line breaks between
// tokens and one closing semicolon. Such a program can neither fail nor observe or leave
// any state, so it needs no interpreter.
//
// Anything else (names, strings, assignments, other calls, comments, literals whose
// reading might differ, nesting deeper than a small bound) gives nullopt: the caller
// runs the program in an interpreter instead.
std::optional<RunResult> EvaluateArithmetic(std::string_view program);

// The language's Number-to-String text: the shortest digits that read back to the
// number, plain from 1e-7 up to below 1e21, exponent form ("1e+21", "1.5e-7") outside;
// "NaN", "Infinity", "-Infinity", and "0" for both zeros.
std::string NumberText(double v);

}  // namespace ranvex::platform::duktape
