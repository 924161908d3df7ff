// Exact decimal reading and correctly rounded conversion to double.
#include "convert/exact.h"

#include <cmath>
#include <cstddef>

namespace mensura {

namespace {

// Decimal exponents beyond this are refused: no unit factor comes near,
// and 10^N must stay cheap to form.
constexpr long kExponentMax = 400;

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ParseExactDecimal(std::string_view text, mpq_class* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  mpz_class digits = 0;
  long scale = 0;  // value = digits x 10^scale
  std::size_t count = 0;
  for (; i < text.size() && Digit(text[i]); ++i, ++count) digits = digits * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && Digit(text[i]); ++i, ++count) {
      digits = digits * 10 + (text[i] - '0');
      --scale;
    }
  }
  if (count == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (i >= text.size() || !Digit(text[i])) return false;
    long exponent = 0;
    for (; i < text.size() && Digit(text[i]); ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > kExponentMax) return false;
    }
    scale += exp_negative ? -exponent : exponent;
  }
  if (i != text.size() || scale > kExponentMax || scale < -2 * kExponentMax) return false;
  mpz_class power;
  mpz_ui_pow_ui(power.get_mpz_t(), 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
  mpq_class q = scale < 0 ? mpq_class(digits, power) : mpq_class(digits * power);
  q.canonicalize();
  *value = negative ? mpq_class(-q) : q;
  return true;
}

double RoundedDouble(const mpq_class& value) {
  const int sign = sgn(value);
  if (sign == 0) return 0.0;
  mpz_class num = abs(value.get_num());
  mpz_class den = value.get_den();
  // Scale so that the quotient has 55 or 56 bits: 53 kept, the rest and
  // the remainder decide the rounding.
  const long shift = 55 + static_cast<long>(mpz_sizeinbase(den.get_mpz_t(), 2)) -
                     static_cast<long>(mpz_sizeinbase(num.get_mpz_t(), 2));
  if (shift > 0) {
    num <<= static_cast<unsigned long>(shift);
  } else if (shift < 0) {
    den <<= static_cast<unsigned long>(-shift);
  }
  mpz_class quotient, remainder;
  mpz_tdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  const long drop = static_cast<long>(mpz_sizeinbase(quotient.get_mpz_t(), 2)) - 53;
  mpz_class kept = quotient >> static_cast<unsigned long>(drop);
  mpz_class rest = quotient - (kept << static_cast<unsigned long>(drop));
  mpz_class half = mpz_class(1) << static_cast<unsigned long>(drop - 1);
  const int against_half = cmp(rest, half);
  if (against_half > 0 ||
      (against_half == 0 && (remainder != 0 || mpz_odd_p(kept.get_mpz_t()))))
    kept += 1;
  double magnitude = std::ldexp(kept.get_d(), static_cast<int>(drop - shift));
  return sign < 0 ? -magnitude : magnitude;
}

mpq_class ExactDouble(double value) {
  mpq_class q(value);  // GMP converts a double exactly
  return q;
}

}  // namespace mensura
