// How values appear in messages: quoted texts, list values, literal forms, the
// text form of a value, seconds and counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tessel::core {

// A text as a string literal: in single quotes unless it holds a single quote
// and no double quote; backslash and the chosen quote escaped; \t \n \r, \xNN
// below U+0100, \uNNNN below U+10000 and \UNNNNNNNN above for non-printable
// characters; printable non-ASCII left as is. quote("it's") == "\"it's\"".
std::string quote(std::string_view s);

// A list value: items quoted, ", " between, in brackets: "['full', 'lean']".
std::string list_value(const std::vector<std::string>& items);

// Literal form of a value: texts quoted, integers in decimal, floats in their
// shortest round-trip form with ".0" or an exponent (2.0, 1e-05, 1e+16, inf,
// -inf, nan), True, False, None, [a, b], {k: v}.
std::string literal(const Json& v);
// Text form: a text itself, anything else its literal form (5 gives "5").
std::string text_form(const Json& v);

// Shortest round-trip decimal form of a float, as literal() writes it.
std::string float_repr(double x);

// Seconds in general format with six significant digits: 6.0 -> "6",
// 12.3456789 -> "12.3457", 0.00001 -> "1e-05", 1e6 -> "1e+06".
std::string format_seconds(double seconds);

// A count with a comma every three digits: 4000 -> "4,000", -1234567 -> "-1,234,567".
std::string thousands(std::int64_t n);

// Lower-case hexadecimal SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view bytes);

namespace detail {
// Appends float_repr(x) to out without a temporary string.
void append_float(std::string& out, double x);
}  // namespace detail

}  // namespace tessel::core
