// Exact conversion arithmetic (see exact.h). GMP does the exact work: it is
// the well-kept multiprecision library of every Linux distribution, its C
// interface needs no C++ runtime of its own, and rationals are exactly what
// decimal factors, their quotients and offsets are.
#include "convert/exact.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#if defined(__clang__)
// glibc's header spells its results with C's _Bool, which clang's C++ does
// not accept as GCC's does.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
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
#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
  // glibc's own record of the CPU's usable features: asking GCC's builtin
  // instead links a constructor that runs cpuid at every process start, and
  // each cpuid is a trip out of a virtual machine.
  static const bool has = CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(AVX2);
  return has;
#elif defined(__x86_64__)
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

// x B + A with a fused product, for one value: with the product's error
// exact, only the product's range matters, not the input's. With
// S = |x bh| + |ah|, the exact value is sh + r, r within 9 x 2^-106 S of t
// (the roundings of t's four operations and the tails of B and A).
// e = 2^-100 S is seven times that, and rounding t - e and t + e moves them
// by at most 2^-104 S, so the two doubles still lie on either side of r.
// Rounding is monotonic: the nearest double of the exact value lies between
// sh + (t - e) and sh + (t + e) as rounded, and when those are one double it
// is that one. This needs no second two-sum. The two cannot both be zero
// (a sum of doubles rounds to zero only when it is zero, and t - e and
// t + e round apart), so the sign of a zero result is never in question.
__attribute__((target("fma"))) bool NearAffineFma(double x, double bh, double bl, double ah,
                                                  double al, double* result) {
  const double ph = x * bh;
  const double ap = std::fabs(ph);
  if (!(ap > kRangeLow && ap < kRangeHigh)) return false;
  const double pl = __builtin_fma(x, bh, -ph);  // x bh = ph + pl
  const double sh = ph + ah;                     // ph + ah = sh + sl
  const double bb = sh - ph;
  const double sl = (ph - (sh - bb)) + (ah - bb);
  const double t = (pl + sl) + (x * bl + al);
  const double e = (ap + std::fabs(ah)) * kErrorBound;
  const double low = sh + (t - e);
  const double high = sh + (t + e);
  if (low != high) return false;
  *result = low;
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
// The array kernels settle a value by bracketing: the exact x B + A is
// written as P + T, P a product that the fused multiply-add takes exactly
// and T a small term known to a few units in its last place. T is moved
// kSpread units in its last place either way (an integer step on its bits,
// which also covers T subnormal); when P + T rounds to the same double
// from both ends, so does the exact value, rounding being monotonic. No
// range needs testing: a zero T becomes a not-a-number on one side, and
// infinite or not-a-number inputs make one end not a number, so those
// lanes fail and go the scalar way; a result that overflows from both ends
// is rightly infinite.
constexpr long long kSpread = 32;

__attribute__((target("avx2,fma"), always_inline)) inline __m256d Bracket(__m256d p_a, __m256d p_b,
                                                                          __m256d t, __m256i spread,
                                                                          __m256d* y, __m256d* other) {
  const __m256i bits = _mm256_castpd_si256(t);
  const __m256d t1 = _mm256_castsi256_pd(_mm256_add_epi64(bits, spread));
  const __m256d t2 = _mm256_castsi256_pd(_mm256_sub_epi64(bits, spread));
  const __m256d y1 = _mm256_fmadd_pd(p_a, p_b, t1);
  const __m256d y2 = _mm256_fmadd_pd(p_a, p_b, t2);
  *y = y1;
  *other = y2;
  return _mm256_cmp_pd(y1, y2, _CMP_EQ_OQ);
}

// x B = x bh + x bl: T = RN(x bl) is within 1.5 units in its last place of
// x (B - bh), counting B's own error of 2^-53 |bl|.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d ProductGroup(__m256d x, __m256d bh,
                                                                               __m256d bl,
                                                                               __m256i spread,
                                                                               __m256d* y,
                                                                               __m256d* other) {
  return Bracket(x, bh, _mm256_mul_pd(x, bl), spread, y, other);
}

// x B + A = bh (x + kc) + (B - bh) x + E, E = A - bh kc, with kc a
// multiple of 2^L whose distance to A / B sets E's size. The sum x + kc is
// taken exactly as s + ds by Fast2Sum (three operations, not TwoSum's six):
// it is exact when kc is a multiple of the input's ulp, so for any |x| below
// 2^(L + 53). Inputs and kc are scaled by S = 2^k (inside the fused forms,
// so x S need not be a double) so that s overflows, and the lane fails by
// itself, before |x| leaves the range where the step's bounds hold; bh is
// scaled by 1 / S to keep bh s the unscaled product. T = RN(bh ds + RN(kl x
// + ka)) keeps |bh ds| + |kl x| within |E| / 16, so T is E's size, never
// near zero, and its error within 3.4 units u in the last place of ka. As
// ka is moved 16 u toward zero, the exact term lies between T and T moved
// kAffineSpan units in its last place away from zero: one integer step
// makes the bracket's other end.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d AffineFront(
    __m256d x, __m256d scale, __m256d kc, __m256d kl, __m256d ka, __m256d bh, __m256d* t) {
  const __m256d s = _mm256_fmadd_pd(x, scale, kc);
  const __m256d w = _mm256_sub_pd(s, kc);
  const __m256d ds = _mm256_fmsub_pd(x, scale, w);
  *t = _mm256_fmadd_pd(bh, ds, _mm256_fmadd_pd(kl, x, ka));
  return s;
}

// The groups with lanes left over, kept while a kernel runs on, to be
// settled after it: a kernel that stopped at each of them would start again
// for every tie, and C->F has one in ten inputs. For each group: its
// inputs, the other ends of its lanes' brackets, where it starts, and a bit
// for each lane not settled. The outputs hold the first ends.
constexpr unsigned kLeftOverGroups = 16;

struct LeftOver {
  struct Group {
    double x[8];
    double other[8];
    std::size_t at;
    unsigned lanes;
  };
  Group groups[kLeftOverGroups];
  unsigned count = 0;
  bool full() const { return count == kLeftOverGroups; }
};

// Keeps the group at AT of eight values (IN is read again: the group is
// not written yet, and OUT may be IN); true when REST is full.
__attribute__((target("avx2,fma"), always_inline)) inline bool Keep(
    const double* in, std::size_t at, __m256d other0, __m256d other1, __m256d ok0, __m256d ok1,
    LeftOver* rest) {
  LeftOver::Group& g = rest->groups[rest->count++];
  _mm256_storeu_pd(g.x, _mm256_loadu_pd(in + at));
  _mm256_storeu_pd(g.x + 4, _mm256_loadu_pd(in + at + 4));
  _mm256_storeu_pd(g.other, other0);
  _mm256_storeu_pd(g.other + 4, other1);
  g.at = at;
  g.lanes = ~(static_cast<unsigned>(_mm256_movemask_pd(ok0)) |
              static_cast<unsigned>(_mm256_movemask_pd(ok1)) << 4) &
            0xFF;
  return rest->full();
}

// The same for a last group of four.
__attribute__((target("avx2,fma"), always_inline)) inline void Keep(const double* in,
                                                                    std::size_t at, __m256d other,
                                                                    __m256d ok, LeftOver* rest) {
  LeftOver::Group& g = rest->groups[rest->count++];
  _mm256_storeu_pd(g.x, _mm256_loadu_pd(in + at));
  _mm256_storeu_pd(g.other, other);
  g.at = at;
  g.lanes = ~static_cast<unsigned>(_mm256_movemask_pd(ok)) & 0xF;
}

// Asks for the values kPrefetch ahead of IN and OUT: with the kernels'
// arithmetic between their reads, the processor's own prefetching falls
// behind on arrays that come from memory. A prefetch never faults, so
// it may point past the end; the address is formed as an integer for that.
constexpr std::size_t kPrefetch = 256;

inline void Prefetch(const double* in, const double* out) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(in) +
                                                   kPrefetch * sizeof(double)));
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(out) +
                                                   kPrefetch * sizeof(double)),
                     1);
}

// The kernels convert IN to OUT eight values at a time (four at the end)
// and return how many they did: all the whole groups of four, or fewer when
// REST filled up. The lanes they left over are described in *REST.
__attribute__((target("avx2,fma"))) std::size_t ProductArrayAvx2(const double* in, double* out,
                                                               std::size_t count, double bh_s,
                                                               double bl_s, LeftOver* rest) {
  const __m256d bh = _mm256_set1_pd(bh_s);
  const __m256d bl = _mm256_set1_pd(bl_s);
  const __m256i spread = _mm256_set1_epi64x(kSpread);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256d y0, y1, other0, other1;
    Prefetch(in + i, out + i);
    const __m256d x0 = _mm256_loadu_pd(in + i);
    const __m256d x1 = _mm256_loadu_pd(in + i + 4);
    const __m256d ok0 = ProductGroup(x0, bh, bl, spread, &y0, &other0);
    const __m256d ok1 = ProductGroup(x1, bh, bl, spread, &y1, &other1);
    const bool full = __builtin_expect(_mm256_movemask_pd(_mm256_and_pd(ok0, ok1)) != 0xF, 0) &&
                      Keep(in, i, other0, other1, ok0, ok1, rest);
    _mm256_storeu_pd(out + i, y0);
    _mm256_storeu_pd(out + i + 4, y1);
    if (full) return i + 8;
  }
  if (i + 4 <= count) {
    __m256d y, other;
    const __m256d ok = ProductGroup(_mm256_loadu_pd(in + i), bh, bl, spread, &y, &other);
    if (_mm256_movemask_pd(ok) != 0xF) Keep(in, i, other, ok, rest);
    _mm256_storeu_pd(out + i, y);
    i += 4;
  }
  return i;
}

constexpr long long kAffineSpan = 64;

// Bracket's form for a term T known to lie below the exact one in
// magnitude: the other end is T moved kAffineSpan units away from zero.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d BracketAbove(
    __m256d p_a, __m256d p_b, __m256d t, __m256i span, __m256d* y, __m256d* other) {
  const __m256d t2 = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(t), span));
  const __m256d y1 = _mm256_fmadd_pd(p_a, p_b, t);
  const __m256d y2 = _mm256_fmadd_pd(p_a, p_b, t2);
  *y = y1;
  *other = y2;
  return _mm256_cmp_pd(y1, y2, _CMP_EQ_OQ);
}

// The constants of AffineFront, already scaled.
struct AffineConstants {
  double scale, kc, kl, ka, bh;
};

// Each group's first half (the sum and T) runs one group ahead of its
// bracket, so that the long chain of one group overlaps the next.
__attribute__((target("avx2,fma"))) std::size_t AffineArrayAvx2(const double* in, double* out,
                                                              std::size_t count,
                                                              const AffineConstants& k,
                                                              LeftOver* rest) {
  const __m256d scale = _mm256_set1_pd(k.scale);
  const __m256d kc = _mm256_set1_pd(k.kc);
  const __m256d kl = _mm256_set1_pd(k.kl);
  const __m256d ka = _mm256_set1_pd(k.ka);
  const __m256d bh = _mm256_set1_pd(k.bh);
  const __m256i span = _mm256_set1_epi64x(kAffineSpan);
  std::size_t i = 0;
  if (count >= 8) {
    __m256d t0, t1;
    __m256d s0 = AffineFront(_mm256_loadu_pd(in), scale, kc, kl, ka, bh, &t0);
    __m256d s1 = AffineFront(_mm256_loadu_pd(in + 4), scale, kc, kl, ka, bh, &t1);
    for (;; i += 8) {
      __m256d y0, y1, other0, other1;
      const __m256d ok0 = BracketAbove(bh, s0, t0, span, &y0, &other0);
      const __m256d ok1 = BracketAbove(bh, s1, t1, span, &y1, &other1);
      const bool last = i + 16 > count;
      Prefetch(in + i, out + i);
      if (!last) {
        // Read before this group is written: OUT may be IN.
        s0 = AffineFront(_mm256_loadu_pd(in + i + 8), scale, kc, kl, ka, bh, &t0);
        s1 = AffineFront(_mm256_loadu_pd(in + i + 12), scale, kc, kl, ka, bh, &t1);
      }
      const bool full =
          __builtin_expect(_mm256_movemask_pd(_mm256_and_pd(ok0, ok1)) != 0xF, 0) &&
          Keep(in, i, other0, other1, ok0, ok1, rest);
      _mm256_storeu_pd(out + i, y0);
      _mm256_storeu_pd(out + i + 4, y1);
      if (full) return i + 8;
      if (last) break;
    }
    i += 8;
  }
  if (i + 4 <= count) {
    __m256d y, other, t;
    const __m256d s = AffineFront(_mm256_loadu_pd(in + i), scale, kc, kl, ka, bh, &t);
    const __m256d ok = BracketAbove(bh, s, t, span, &y, &other);
    if (_mm256_movemask_pd(ok) != 0xF) Keep(in, i, other, ok, rest);
    _mm256_storeu_pd(out + i, y);
    i += 4;
  }
  return i;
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
  if (kind_ == Kind::kNear) SetKernel();
}

void LinearStep::SetKernel() {
  // x B + A = (x nb + na) / nd over the least common denominator.
  {
    ExactInteger nd, nb, na;
    mpz_lcm(nd.z, mpq_denref(b_.get()), mpq_denref(a_.get()));
    mpz_divexact(nb.z, nd.z, mpq_denref(b_.get()));
    mpz_mul(nb.z, nb.z, mpq_numref(b_.get()));
    mpz_divexact(na.z, nd.z, mpq_denref(a_.get()));
    mpz_mul(na.z, na.z, mpq_numref(a_.get()));
    // 62 bits, so that a 55-bit midpoint times nd stays within 117.
    small_ints_ = mpz_sizeinbase(nd.z, 2) <= 62 && mpz_sizeinbase(nb.z, 2) <= 62 &&
                  mpz_sizeinbase(na.z, 2) <= 62;
    if (small_ints_) {
      nd_ = mpz_get_si(nd.z);
      nb_ = mpz_get_si(nb.z);
      na_ = mpz_get_si(na.z);
    }
  }
  affine_kernel_ = false;
  if (a_.IsZero()) return;  // the product kernel needs only bh and bl
  if (!(std::fabs(bh_) > 0x1p-900 && std::fabs(bh_) < 0x1p900)) return;
  Rational c;  // A / B
  mpq_div(c.get(), a_.get(), b_.get());
  const double c_near = NearestDouble(c);
  if (!(std::fabs(c_near) > 0x1p-900 && std::fabs(c_near) < 0x1p900)) return;
  // kc = (floor(C / 2^L) - 1) 2^L, so C - kc lies in [2^L, 2^(L+1)): E is
  // never small, and kc has about 25 bits. L sets the trade: each bit lower
  // halves the lanes left to the scalar way (near 2^(L+7) |B| / |result|)
  // and the range of inputs the kernel takes (near 2^(L+48)).
  const int low = std::ilogb(c_near) - 24;
  Rational scaled;
  if (low >= 0) {
    mpq_div_2exp(scaled.get(), c.get(), static_cast<mp_bitcnt_t>(low));
  } else {
    mpq_mul_2exp(scaled.get(), c.get(), static_cast<mp_bitcnt_t>(-low));
  }
  ExactInteger units;
  mpz_fdiv_q(units.z, mpq_numref(scaled.get()), mpq_denref(scaled.get()));
  mpz_sub_ui(units.z, units.z, 1);
  const double kc = std::ldexp(mpz_get_d(units.z), low);  // about 25 bits: exact
  // E = A - bh kc.
  Rational e, product;
  e.SetDouble(kc);
  product.SetDouble(bh_);
  mpq_mul(product.get(), product.get(), e.get());
  mpq_sub(e.get(), a_.get(), product.get());
  const double ka = NearestDouble(e);
  // |bh ds| + |(B - bh) x| <= 2^-53 |bh| (2 |x| + |kc|) (1 + 2^-52) stays
  // within |E| / 16 for |x| up to LIMIT (with room for this arithmetic).
  const double limit =
      (std::fabs(ka) * (1.0 - 0x1p-20) / (16.0 * 0x1p-53 * std::fabs(bh_)) - std::fabs(kc)) / 2.0;
  if (!(limit > 4.0 * std::fabs(kc))) return;
  // s = RN(x S + kc S) is finite only while |x| < 2^1024 / S + |kc|: at most
  // LIMIT. Finite s also keeps |x S| below 2^1025, where Fast2Sum with a
  // multiple of 2^(L + k) is exact once L + k + 53 >= 1025.
  const int k = std::max(1024 - std::ilogb(limit - std::fabs(kc)), 972 - low);
  if (k > 1023) return;
  const double bh_scaled = std::ldexp(bh_, -k);
  const double kc_scaled = std::ldexp(kc, k);
  if (!(std::fabs(bh_scaled) >= DBL_MIN && std::isfinite(kc_scaled))) return;
  ks_ = std::ldexp(1.0, k);
  kc_ = kc_scaled;
  // 16 units toward zero: exact, the result lying at most one binade lower.
  const double unit = std::nextafter(std::fabs(ka), HUGE_VAL) - std::fabs(ka);
  ka_ = ka - std::copysign(16.0 * unit, ka);
  kh_ = bh_scaled;
  affine_kernel_ = true;
}

void LinearStep::SetPlain(double b, double a, bool affine) {
  kind_ = Kind::kPlain;
  product_ = fma_ = false;
  small_ints_ = false;
  affine_kernel_ = false;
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

namespace {

// A finite double's magnitude as M 2^E with M an integer below 2^53.
inline void Decompose(double d, long long* m, int* e) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) {
    *m = static_cast<long long>(fraction);
    *e = -1074;
  } else {
    *m = static_cast<long long>(fraction | (std::uint64_t{1} << 52));
    *e = biased - 1075;
  }
}

#if defined(__SIZEOF_INT128__)
inline int BitLength(__int128 v) {
  unsigned __int128 u = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  const auto high = static_cast<std::uint64_t>(u >> 64);
  const auto low = static_cast<std::uint64_t>(u);
  if (high) return 128 - __builtin_clzll(high);
  return low ? 64 - __builtin_clzll(low) : 0;
}

// The sign of (X nb 2^ex + na) - M nd 2^em, all scaled by a common power
// of two; 2 when a term would need more than 125 bits.
inline int CompareScaled(long long x, int ex, long long nb, long long na, long long m, int em,
                         long long nd) {
  const int low = std::min(std::min(ex, em), 0);
  const __int128 p = static_cast<__int128>(x) * nb;
  const __int128 q = static_cast<__int128>(m) * nd;
  if (BitLength(p) + (ex - low) > 125 || BitLength(q) + (em - low) > 125 ||
      (na != 0 && BitLength(na) + (-low) > 125))
    return 2;
  const __int128 one = 1;
  const __int128 total = p * (one << (ex - low)) + (na != 0 ? na * (one << -low) : 0) -
                         q * (one << (em - low));
  return total > 0 ? 1 : (total < 0 ? -1 : 0);
}
#else
// Without 128-bit integers every undecided value goes to GMP.
int CompareScaled(long long, int, long long, long long, long long, int, long long) { return 2; }
#endif

// The midpoint of two neighbouring positive doubles, M 2^E.
inline void Midpoint(double low, double high, long long* m, int* e) {
  long long lm, hm;
  int le, he;
  Decompose(low, &lm, &le);
  Decompose(high, &hm, &he);
  // The upper one's exponent is the same or one more (a power of two).
  *m = lm + (hm << (he - le));
  *e = le - 1;
}

// Of two neighbouring doubles, the one with an even last digit.
double Even(double a, double b) {
  long long m;
  int e;
  Decompose(a, &m, &e);
  return (m & 1) ? b : a;
}

}  // namespace

bool LinearStep::DecideInIntegers(double x, double* result) const {
  if (!small_ints_) return false;
  // A candidate within a few units of the answer; its sign is the answer's
  // unless the sum cancels, which the steps below give up on.
  const double guess = affine_ ? x * bh_ + ah_ : x * bh_;
  if (!(std::fabs(guess) >= 0x1p-1000 && std::fabs(guess) <= DBL_MAX)) return false;
  long long xm;
  int ex;
  Decompose(x, &xm, &ex);
  // Compare |guess| with sign(guess) (x B + A).
  const bool flip = (x < 0) != (guess < 0);
  const long long xs = flip ? -xm : xm;
  const long long na = guess < 0 ? -na_ : na_;
  double a = std::fabs(guess);
  for (int step = 0; step < 4; ++step) {
    const double up = std::nextafter(a, HUGE_VAL);
    const double down = std::nextafter(a, 0.0);
    if (!std::isfinite(up) || down == 0.0) return false;
    long long mid;
    int e;
    Midpoint(a, up, &mid, &e);
    int c = CompareScaled(xs, ex, nb_, na, mid, e, nd_);
    if (c == 2) return false;
    if (c > 0) {
      a = up;
      continue;
    }
    if (c == 0) {
      *result = std::copysign(Even(a, up), guess);
      return true;
    }
    Midpoint(down, a, &mid, &e);
    c = CompareScaled(xs, ex, nb_, na, mid, e, nd_);
    if (c == 2) return false;
    if (c < 0) {
      a = down;
      continue;
    }
    *result = std::copysign(c == 0 ? Even(down, a) : a, guess);
    return true;
  }
  return false;
}

double LinearStep::SettleBetween(double x, double y1, double y2) const {
  std::uint64_t b1, b2;
  std::memcpy(&b1, &y1, sizeof b1);
  std::memcpy(&b2, &y2, sizeof b2);
  // Neighbours of one sign (so neither zero nor past the largest double).
  if (small_ints_ && std::isfinite(y1) && std::isfinite(y2) && y1 != 0.0 && y2 != 0.0 &&
      (b1 >> 63) == (b2 >> 63) && (b1 - b2 == 1 || b2 - b1 == 1)) {
    const bool negative = y1 < 0;
    const double low = b1 < b2 ? std::fabs(y1) : std::fabs(y2);
    const double high = b1 < b2 ? std::fabs(y2) : std::fabs(y1);
    long long xm, mid;
    int ex, e;
    Decompose(x, &xm, &ex);
    Midpoint(low, high, &mid, &e);
    // Compare |y| with sign(y) (x B + A), as DecideInIntegers does.
    const int c = CompareScaled((x < 0) != negative ? -xm : xm, ex, nb_, negative ? -na_ : na_,
                                mid, e, nd_);
    if (c != 2) {
      const double r = c > 0 ? high : (c < 0 ? low : Even(low, high));
      return negative ? -r : r;
    }
  }
  return Apply(x);
}

double LinearStep::ApplySlow(double x) const {
  double decided;
  if (DecideInIntegers(x, &decided)) return decided;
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
  const bool product = a_.IsZero();
  if (HasFma() && (product || affine_kernel_)) {
    while (count - i >= 4) {
      LeftOver rest;
      const std::size_t done =
          product ? ProductArrayAvx2(in + i, out + i, count - i, bh_, bl_, &rest)
                  : AffineArrayAvx2(in + i, out + i, count - i, {ks_, kc_, bl_, ka_, kh_}, &rest);
      // The lanes the kernel could not settle, one by one.
      for (unsigned g = 0; g < rest.count; ++g) {
        const LeftOver::Group& group = rest.groups[g];
        double* at = out + i + group.at;
        for (unsigned j = 0; j < 8; ++j) {
          if (group.lanes & (1u << j)) at[j] = SettleBetween(group.x[j], at[j], group.other[j]);
        }
      }
      i += done;
      if (!rest.full()) break;
    }
  }
#endif
  for (; i < count; ++i) out[i] = Apply(in[i]);
}

}  // namespace mensura
