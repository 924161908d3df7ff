// Exact conversion arithmetic (see exact.h). GMP does the exact work: it is
// the well-kept multiprecision library of every Linux distribution, its C
// interface needs no C++ runtime of its own, and rationals are exactly what
// decimal factors, their quotients and offsets are.
#include "convert/exact.h"

#include <cmath>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mensura {

namespace {

// A temporary integer, released on every way out.
struct ExactInteger {
  mpz_t z;
  ExactInteger() { mpz_init(z); }
  ~ExactInteger() { mpz_clear(z); }
  ExactInteger(const ExactInteger&) = delete;
  ExactInteger& operator=(const ExactInteger&) = delete;
};

bool DecimalBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool DecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Inputs and products within these bounds keep every partial result of the
// double-double step normal and finite; anything else goes the exact way.
constexpr double kRangeLow = 0x1p-900;
constexpr double kRangeHigh = 0x1p900;
// Above the step's worst error, 2^-101 (|x b| + |a|), with room to spare.
constexpr double kErrorBound = 0x1p-100;
// Decimal exponents beyond this are refused: no unit factor comes near,
// and 10^N must stay cheap to form.
constexpr long kExponentMax = 400;
// For x B alone (error within 2^-103 |x B|): the nearest double of the
// exact value is yh when yh + yl (1 + 2^-45) still rounds to yh.
constexpr double kRelativeTest = 1.0 + 0x1p-45;
// Veltkamp's constant: 2^27 + 1 splits a double into two 26-bit halves.
constexpr double kSplitter = 134217729.0;

bool HasFma() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// The exact error of the product P = RN(X * B): X * B - P.
template <bool kFma>
inline __attribute__((always_inline)) double ProductError(double x, double b, double b_hi,
                                                          double b_lo, double p) {
  if constexpr (kFma) {
    return __builtin_fma(x, b, -p);
  } else {
    // Dekker's product: both factors split in halves whose products are exact.
    double c = kSplitter * x;
    double x_hi = c - (c - x);
    double x_lo = x - x_hi;
    return ((x_hi * b_hi - p) + x_hi * b_lo + x_lo * b_hi) + x_lo * b_lo;
  }
}

}  // namespace

// --- Reading decimals ---

// Adds the exponent part of TEXT at *I ("e-12") to *EXPONENT and moves *I
// past it. An exponent counts only with at least one digit after it, as in
// strtod; otherwise nothing changes.
static void ReadExponent(std::string_view text, std::size_t* i, long* exponent) {
  const std::size_t n = text.size();
  if (*i >= n || (text[*i] != 'e' && text[*i] != 'E')) return;
  std::size_t j = *i + 1;
  bool exp_negative = false;
  if (j < n && (text[j] == '+' || text[j] == '-')) exp_negative = text[j++] == '-';
  if (j >= n || !DecimalDigit(text[j])) return;
  long e = 0;
  for (; j < n && DecimalDigit(text[j]); ++j) {
    if (e <= kDecimalExponentMax * 4) e = e * 10 + (text[j] - '0');
  }
  *exponent += exp_negative ? -e : e;
  *i = j;
}

bool ParseDecimal(std::string_view text, Rational* value, std::size_t* used) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && DecimalBlank(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // strtod reads "0x..." as hexadecimal: that text keeps its double.
  if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) return false;
  std::string digits;
  long exponent = 0;
  bool any = false;
  for (; i < n && DecimalDigit(text[i]); ++i) {
    any = true;
    if (digits.empty() && text[i] == '0') continue;
    if (digits.size() >= kDecimalDigitsMax) return false;
    digits.push_back(text[i]);
  }
  if (i < n && text[i] == '.') {
    std::size_t j = i + 1;
    for (; j < n && DecimalDigit(text[j]); ++j) {
      any = true;
      --exponent;
      if (exponent < -kDecimalExponentMax * 2) return false;
      if (digits.empty() && text[j] == '0') continue;
      if (digits.size() >= kDecimalDigitsMax) return false;
      digits.push_back(text[j]);
    }
    if (any) i = j;
  }
  if (!any) return false;
  ReadExponent(text, &i, &exponent);
  if (used) *used = i;
  if (digits.empty()) {
    mpq_set_ui(value->get(), 0, 1);
    return true;
  }
  if (exponent > kDecimalExponentMax || exponent < -kDecimalExponentMax) return false;
  ExactInteger mantissa, power;
  mpz_set_str(mantissa.z, digits.c_str(), 10);
  if (negative) mpz_neg(mantissa.z, mantissa.z);
  mpz_ui_pow_ui(power.z, 10, static_cast<unsigned long>(exponent < 0 ? -exponent : exponent));
  if (exponent >= 0) {
    mpz_mul(mantissa.z, mantissa.z, power.z);
    mpq_set_z(value->get(), mantissa.z);
  } else {
    mpq_set_num(value->get(), mantissa.z);
    mpq_set_den(value->get(), power.z);
    mpq_canonicalize(value->get());
  }
  return true;
}

bool ParseExactDecimal(std::string_view text, mpq_class* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  mpz_class digits = 0;
  long scale = 0;  // value = digits x 10^scale
  std::size_t count = 0;
  for (; i < text.size() && DecimalDigit(text[i]); ++i, ++count) digits = digits * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && DecimalDigit(text[i]); ++i, ++count) {
      digits = digits * 10 + (text[i] - '0');
      --scale;
    }
  }
  if (count == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (i >= text.size() || !DecimalDigit(text[i])) return false;
    long exponent = 0;
    for (; i < text.size() && DecimalDigit(text[i]); ++i) {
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

bool ExactNumber(std::string_view text, double number, Rational* value) {
  if (!std::isfinite(number)) return false;
  if (ParseDecimal(text, value) && NearestDouble(*value) == number) return true;
  value->SetDouble(number);
  return true;
}

// --- Rounding a rational ---

double NearestDouble(mpq_srcptr value) {
  const int sign = mpq_sgn(value);
  if (sign == 0) return 0.0;
  ExactInteger num, den, quotient, remainder;
  mpz_abs(num.z, mpq_numref(value));
  mpz_set(den.z, mpq_denref(value));
  // 2^k <= |value| < 2^(k+1).
  long k = static_cast<long>(mpz_sizeinbase(num.z, 2)) -
           static_cast<long>(mpz_sizeinbase(den.z, 2));
  {
    ExactInteger scaled;
    if (k >= 0) {
      mpz_mul_2exp(scaled.z, den.z, static_cast<mp_bitcnt_t>(k));
      if (mpz_cmp(num.z, scaled.z) < 0) --k;
    } else {
      mpz_mul_2exp(scaled.z, num.z, static_cast<mp_bitcnt_t>(-k));
      if (mpz_cmp(scaled.z, den.z) < 0) --k;
    }
  }
  if (k > 1023) return sign > 0 ? HUGE_VAL : -HUGE_VAL;
  // The quantum of the result: 53 significant bits, or the subnormal step.
  const long u = k - 52 > -1074 ? k - 52 : -1074;
  if (u >= 0) {
    mpz_mul_2exp(den.z, den.z, static_cast<mp_bitcnt_t>(u));
  } else {
    mpz_mul_2exp(num.z, num.z, static_cast<mp_bitcnt_t>(-u));
  }
  mpz_fdiv_qr(quotient.z, remainder.z, num.z, den.z);
  mpz_mul_2exp(remainder.z, remainder.z, 1);
  const int half = mpz_cmp(remainder.z, den.z);
  if (half > 0 || (half == 0 && mpz_odd_p(quotient.z))) mpz_add_ui(quotient.z, quotient.z, 1);
  // At most 2^53: exact as a double, and ldexp scales it exactly (or to
  // infinity when rounding carried past the largest double).
  double result = std::ldexp(mpz_get_d(quotient.z), static_cast<int>(u));
  return sign > 0 ? result : -result;
}

// --- The linear step ---

namespace {

// Splits VALUE into its nearest double and the nearest double of the rest.
void SplitPair(const Rational& value, double* high, double* low, bool* exact) {
  *high = NearestDouble(value);
  Rational rest;
  if (std::isfinite(*high)) {
    rest.SetDouble(*high);
    mpq_sub(rest.get(), value.get(), rest.get());
  }
  *low = NearestDouble(rest);
  *exact = std::isfinite(*high) && rest.IsZero();
}

// The double-double evaluation of X * B + A with its rounding test: true
// with *RESULT when the nearest double is certain.
template <bool kFma>
inline __attribute__((always_inline)) bool NearValue(double x, double bh, double bl, double ah,
                                                     double al, double bh_hi, double bh_lo,
                                                     double* result) {
  const double ph = x * bh;
  const double ax = std::fabs(x);
  const double ap = std::fabs(ph);
  if (!(ax > kRangeLow && ax < kRangeHigh && ap > kRangeLow && ap < kRangeHigh)) return false;
  const double pl = ProductError<kFma>(x, bh, bh_hi, bh_lo, ph);  // x bh = ph + pl
  if (ah == 0.0 && al == 0.0) {
    // x B alone: no cancellation, so the error is within 2^-103 of the
    // result, and the rounding test is relative.
    const double c = pl + x * bl;
    const double yh = ph + c;
    const double yl = c - (yh - ph);
    if (yh + yl * kRelativeTest == yh) {
      *result = yh;
      return true;
    }
    return false;
  }
  double sh = ph + ah;  // ph + ah = sh + sl
  double bb = sh - ph;
  double sl = (ph - (sh - bb)) + (ah - bb);
  double t = (pl + sl) + (x * bl + al);
  double yh = sh + t;  // sh + t = yh + yl, yh the nearest double
  bb = yh - sh;
  double yl = (sh - (yh - bb)) + (t - bb);
  // The exact value lies within E of yh + yl; when both ends of that
  // interval round to yh, so does the exact value.
  const double e = (ap + std::fabs(ah)) * kErrorBound;
  if (yh + (yl - e) == yh && yh + (yl + e) == yh) {
    *result = yh;
    return true;
  }
  return false;
}

}  // namespace

#if defined(__x86_64__)
// NearValue's product branch with a fused product. Only the lower end of
// the product's range is tested: an infinite or not-a-number input, or a
// result that overflows, makes yh or the test not a number, so the test
// fails by itself; the input's own range does not matter once the
// product's error is exact.
__attribute__((target("fma"))) bool NearProductFma(double x, double bh, double bl,
                                                   double* result) {
  const double ph = x * bh;
  if (!(std::fabs(ph) > kRangeLow)) return false;
  const double pl = __builtin_fma(x, bh, -ph);
  const double c = pl + x * bl;
  const double yh = ph + c;
  const double yl = c - (yh - ph);
  if (yh + yl * kRelativeTest != yh) return false;
  *result = yh;
  return true;
}

// NearValue's affine branch with a fused product, as the affine array
// kernel computes it: with the product's error exact, only the product's
// range matters, not the input's.
__attribute__((target("fma"))) bool NearAffineFma(double x, double bh, double bl, double ah,
                                                  double al, double* result) {
  const double ph = x * bh;
  const double ap = std::fabs(ph);
  if (!(ap > kRangeLow && ap < kRangeHigh)) return false;
  const double pl = __builtin_fma(x, bh, -ph);  // x bh = ph + pl
  const double sh = ph + ah;                     // ph + ah = sh + sl
  double bb = sh - ph;
  const double sl = (ph - (sh - bb)) + (ah - bb);
  const double t = (pl + sl) + (x * bl + al);
  const double yh = sh + t;  // sh + t = yh + yl, yh the nearest double
  bb = yh - sh;
  const double yl = (sh - (yh - bb)) + (t - bb);
  // The exact value lies within E of yh + yl; when both ends of that
  // interval round to yh, so does the exact value.
  const double e = (ap + std::fabs(ah)) * kErrorBound;
  if (yh + (yl - e) != yh || yh + (yl + e) != yh) return false;
  *result = yh;
  return true;
}
#endif

namespace {

__attribute__((target("fma"))) bool NearValueFma(double x, double bh, double bl, double ah,
                                                 double al, double bh_hi, double bh_lo,
                                                 double* result) {
  return NearValue<true>(x, bh, bl, ah, al, bh_hi, bh_lo, result);
}

bool NearValuePlain(double x, double bh, double bl, double ah, double al, double bh_hi,
                    double bh_lo, double* result) {
  return NearValue<false>(x, bh, bl, ah, al, bh_hi, bh_lo, result);
}

#if defined(__x86_64__)
// One group of four of x B: the results, and the lanes settled (all ones).
// Only the lower end of the range is tested: an infinite or not-a-number
// input, or a result that overflows, makes yl or the test not a number, so
// the comparison fails by itself.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d ProductGroup(
    const __m256d x, const __m256d bh, const __m256d bl, const __m256d abs_mask,
    const __m256d low, const __m256d test, __m256d* yh_out) {
  const __m256d ph = _mm256_mul_pd(x, bh);
  const __m256d ap = _mm256_and_pd(ph, abs_mask);
  const __m256d pl = _mm256_fmsub_pd(x, bh, ph);
  const __m256d c = _mm256_fmadd_pd(x, bl, pl);
  const __m256d yh = _mm256_add_pd(ph, c);
  const __m256d yl = _mm256_sub_pd(c, _mm256_sub_pd(yh, ph));
  const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(ap, low, _CMP_GT_OQ),
                                   _mm256_cmp_pd(_mm256_fmadd_pd(yl, test, yh), yh, _CMP_EQ_OQ));
  *yh_out = yh;
  return ok;
}

// x B alone, four values at a time, as NearValue's product branch; stops
// at the first group with a lane it cannot settle (see NearArrayAvx2).
__attribute__((target("avx2,fma"))) void ProductArrayAvx2(const double* in, double* out,
                                                         std::size_t count, double bh_s,
                                                         double bl_s, std::size_t* done,
                                                         unsigned* masks, double* lanes) {
  const __m256d bh = _mm256_set1_pd(bh_s);
  const __m256d bl = _mm256_set1_pd(bl_s);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m256d low = _mm256_set1_pd(kRangeLow);
  const __m256d test = _mm256_set1_pd(kRelativeTest);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256d x0 = _mm256_loadu_pd(in + i);
    const __m256d x1 = _mm256_loadu_pd(in + i + 4);
    __m256d y0, y1;
    const __m256d ok0 = ProductGroup(x0, bh, bl, abs_mask, low, test, &y0);
    const __m256d ok1 = ProductGroup(x1, bh, bl, abs_mask, low, test, &y1);
    if (_mm256_movemask_pd(_mm256_and_pd(ok0, ok1)) != 0xF) {
      // Hand back the first group with a lane left over (OUT may be IN).
      const unsigned m0 = static_cast<unsigned>(_mm256_movemask_pd(ok0));
      const unsigned m1 = static_cast<unsigned>(_mm256_movemask_pd(ok1));
      _mm256_storeu_pd(out + i, y0);
      if (m0 != 0xF) {
        _mm256_storeu_pd(lanes, x0);
        *masks = m0;
        *done = i + 4;
        return;
      }
      _mm256_storeu_pd(lanes, x1);
      _mm256_storeu_pd(out + i + 4, y1);
      *masks = m1;
      *done = i + 8;
      return;
    }
    _mm256_storeu_pd(out + i, y0);
    _mm256_storeu_pd(out + i + 4, y1);
  }
  for (; i + 4 <= count; i += 4) {
    const __m256d x = _mm256_loadu_pd(in + i);
    __m256d yh;
    const unsigned mask =
        static_cast<unsigned>(_mm256_movemask_pd(ProductGroup(x, bh, bl, abs_mask, low, test, &yh)));
    if (mask != 0xF) {
      _mm256_storeu_pd(lanes, x);
      _mm256_storeu_pd(out + i, yh);
      *masks = mask;
      *done = i + 4;
      return;
    }
    _mm256_storeu_pd(out + i, yh);
  }
  *masks = 0xF;
  *done = i;
}

// Four values at a time; false in a lane's bit of the returned mask where
// that lane needs the scalar way (which stores nothing here for it).
__attribute__((target("avx2,fma"))) void NearArrayAvx2(const double* in, double* out,
                                                      std::size_t count, double bh_s,
                                                      double bl_s, double ah_s, double al_s,
                                                      std::size_t* done, unsigned* masks,
                                                      double* lanes) {
  const __m256d bh = _mm256_set1_pd(bh_s);
  const __m256d bl = _mm256_set1_pd(bl_s);
  const __m256d ah = _mm256_set1_pd(ah_s);
  const __m256d al = _mm256_set1_pd(al_s);
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m256d low = _mm256_set1_pd(kRangeLow);
  const __m256d high = _mm256_set1_pd(kRangeHigh);
  const __m256d bound = _mm256_set1_pd(kErrorBound);
  const __m256d abs_ah = _mm256_and_pd(ah, abs_mask);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d x = _mm256_loadu_pd(in + i);
    const __m256d ph = _mm256_mul_pd(x, bh);
    const __m256d ap = _mm256_and_pd(ph, abs_mask);
    // With a fused product only the product's range matters.
    __m256d ok = _mm256_and_pd(_mm256_cmp_pd(ap, low, _CMP_GT_OQ), _mm256_cmp_pd(ap, high, _CMP_LT_OQ));
    const __m256d pl = _mm256_fmsub_pd(x, bh, ph);
    const __m256d sh = _mm256_add_pd(ph, ah);
    __m256d bb = _mm256_sub_pd(sh, ph);
    const __m256d sl = _mm256_add_pd(_mm256_sub_pd(ph, _mm256_sub_pd(sh, bb)), _mm256_sub_pd(ah, bb));
    const __m256d t = _mm256_add_pd(_mm256_add_pd(pl, sl), _mm256_add_pd(_mm256_mul_pd(x, bl), al));
    const __m256d yh = _mm256_add_pd(sh, t);
    bb = _mm256_sub_pd(yh, sh);
    const __m256d yl = _mm256_add_pd(_mm256_sub_pd(sh, _mm256_sub_pd(yh, bb)), _mm256_sub_pd(t, bb));
    const __m256d e = _mm256_mul_pd(_mm256_add_pd(ap, abs_ah), bound);
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_add_pd(yh, _mm256_sub_pd(yl, e)), yh, _CMP_EQ_OQ));
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(_mm256_add_pd(yh, _mm256_add_pd(yl, e)), yh, _CMP_EQ_OQ));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_pd(ok));
    if (mask != 0xF) {
      // Keep the inputs of the lanes left over: OUT may be IN.
      _mm256_storeu_pd(lanes, x);
      _mm256_storeu_pd(out + i, yh);
      *masks = mask;
      *done = i + 4;
      return;
    }
    _mm256_storeu_pd(out + i, yh);
  }
  *masks = 0xF;
  *done = i;
}
#endif

}  // namespace

void LinearStep::SetExact(const Rational& b, const Rational& a, bool affine) {
  affine_ = affine;
  b_ = b;
  a_ = a;
  bool b_exact = false;
  bool a_exact = false;
  SplitPair(b_, &bh_, &bl_, &b_exact);
  SplitPair(a_, &ah_, &al_, &a_exact);
  double c = kSplitter * bh_;
  bh_hi_ = c - (c - bh_);
  bh_lo_ = bh_ - bh_hi_;
  product_ = a_.IsZero();
  if (b_.IsOne() && a_.IsZero()) {
    kind_ = Kind::kIdentity;
  } else if (b_exact && a_.IsZero()) {
    kind_ = Kind::kProduct;
  } else {
    kind_ = Kind::kNear;
  }
  fma_ = kind_ == Kind::kNear && HasFma();
}

void LinearStep::SetPlain(double b, double a, bool affine) {
  kind_ = Kind::kPlain;
  product_ = fma_ = false;
  affine_ = affine;
  bh_ = b;
  ah_ = a;
  bl_ = al_ = 0.0;
  bh_hi_ = b;
  bh_lo_ = 0.0;
}

double LinearStep::ApplyNear(double x) const {
  double result;
  const bool settled = HasFma() ? NearValueFma(x, bh_, bl_, ah_, al_, bh_hi_, bh_lo_, &result)
                                : NearValuePlain(x, bh_, bl_, ah_, al_, bh_hi_, bh_lo_, &result);
  if (settled) return result;
  return ApplyUnsettled(x);
}

double LinearStep::ApplyUnsettled(double x) const {
  // Zero, infinite and not-a-number inputs give what the doubles give: the
  // exact answer for zero (A), and the only answer for the others.
  if (x == 0.0 || !std::isfinite(x)) return affine_ ? x * bh_ + ah_ : x * bh_;
  return ApplySlow(x);
}

double LinearStep::ApplySlow(double x) const {
  Rational v;
  v.SetDouble(x);
  mpq_mul(v.get(), v.get(), b_.get());
  mpq_add(v.get(), v.get(), a_.get());
  return NearestDouble(v);
}

double LinearStep::ApplyExact(const Rational& x, double xd) const {
  // The identity's answer is XD itself; a plain step knows only doubles.
  if (kind_ == Kind::kPlain || kind_ == Kind::kIdentity || xd == 0.0 || !std::isfinite(xd))
    return Apply(xd);
  Rational v;
  mpq_mul(v.get(), x.get(), b_.get());
  mpq_add(v.get(), v.get(), a_.get());
  return NearestDouble(v);
}

void LinearStep::ApplyArray(const double* in, double* out, std::size_t count) const {
  switch (kind_) {
    case Kind::kIdentity:
      if (!affine_ && in == out) return;
      [[fallthrough]];
    case Kind::kProduct:
    case Kind::kPlain:
      for (std::size_t i = 0; i < count; ++i) out[i] = Apply(in[i]);
      return;
    case Kind::kNear:
      break;
  }
  std::size_t i = 0;
#if defined(__x86_64__)
  if (HasFma()) {
    while (i + 4 <= count) {
      std::size_t done = 0;
      unsigned mask = 0;
      double lanes[4];
      if (ah_ == 0.0 && al_ == 0.0) {
        ProductArrayAvx2(in + i, out + i, count - i, bh_, bl_, &done, &mask, lanes);
      } else {
        NearArrayAvx2(in + i, out + i, count - i, bh_, bl_, ah_, al_, &done, &mask, lanes);
      }
      if (mask != 0xF) {
        // The lanes the vector could not settle, one by one.
        for (unsigned j = 0; j < 4; ++j) {
          if (!(mask & (1u << j))) out[i + done - 4 + j] = ApplyNear(lanes[j]);
        }
      }
      i += done;
      if (done == 0) break;
    }
  }
#endif
  for (; i < count; ++i) out[i] = ApplyNear(in[i]);
}

}  // namespace mensura
