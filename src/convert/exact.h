// Exact rational numbers for composing unit factors: each factor is read
// from its decimal text exactly, factors are multiplied and divided without
// rounding, and only the final ratio is rounded, once, to a double.
#pragma once
#include <gmpxx.h>

#include <string_view>

namespace mensura {

// The exact value of a decimal text ("3.2808", "-1e-10", "6.4516E-4"):
// true with *VALUE; false for anything else (blanks, inf, nan, hex).
bool ParseExactDecimal(std::string_view text, mpq_class* value);

// VALUE rounded to the nearest double, ties to even.
double RoundedDouble(const mpq_class& value);

// The exact value of a double (every finite double is a rational).
mpq_class ExactDouble(double value);

}  // namespace mensura
