// Exact arithmetic: decimal texts read as exact rationals (GMP),
// the double nearest a rational, and the linear step y = x * B + A applied
// so that its result is always the double nearest the exact value.
//
// A step keeps B and A as double-double pairs for the common case and the
// exact rationals for the rare input whose result lies too close to a
// rounding boundary for the double-double to decide. A correctly rounded
// result is unique, so every path (fused multiply-add or not, one value or
// an array) gives the same bits.
#pragma once
#include <gmpxx.h>

#include <cstddef>
#include <string_view>

namespace mensura {

// An exact rational number, owned (GMP's mpq_t).
class Rational {
 public:
  Rational() { mpq_init(q_); }
  explicit Rational(long n) {
    mpq_init(q_);
    mpq_set_si(q_, n, 1);
  }
  Rational(const Rational& o) {
    mpq_init(q_);
    mpq_set(q_, o.q_);
  }
  Rational& operator=(const Rational& o) {
    if (this != &o) mpq_set(q_, o.q_);
    return *this;
  }
  ~Rational() { mpq_clear(q_); }

  // The exact value of a finite double.
  void SetDouble(double d) { mpq_set_d(q_, d); }
  bool IsZero() const { return mpq_sgn(q_) == 0; }
  bool IsOne() const { return mpq_cmp_si(q_, 1, 1) == 0; }
  mpq_ptr get() { return q_; }
  mpq_srcptr get() const { return q_; }

 private:
  mpq_t q_;
};

// Reads the decimal number at the start of TEXT as strtod would, after
// leading blanks: sign, digits with an optional point, optional exponent.
// True with its exact value and the bytes it used; false for a text that
// starts with no decimal number (hexadecimal, inf, nan or none) and for
// one too long or too far out of range to be worth reading exactly (more
// than kDecimalDigitsMax digits, or a decimal exponent beyond
// +-kDecimalExponentMax): such a text keeps the double strtod gives.
constexpr std::size_t kDecimalDigitsMax = 2000;
constexpr long kDecimalExponentMax = 2000;
bool ParseDecimal(std::string_view text, Rational* value, std::size_t* used = nullptr);

// The exact value of a factor or offset text whose double (as strtod reads
// it) is NUMBER: the decimal's own value where the text is a decimal that
// rounds to NUMBER, else NUMBER itself. False for a NUMBER that is not
// finite: such a text has no exact value.
bool ExactNumber(std::string_view text, double number, Rational* value);

// The double nearest VALUE, halves to even (infinite beyond the largest
// double, subnormal or zero below the smallest).
double NearestDouble(mpq_srcptr value);
inline double NearestDouble(const Rational& value) { return NearestDouble(value.get()); }

// For composing unit factors: the exact value of a whole decimal text
// ("3.2808", "-1e-10", "6.4516E-4"): true with *VALUE; false for anything
// else (blanks, inf, nan, hex).
bool ParseExactDecimal(std::string_view text, mpq_class* value);
// VALUE rounded to the nearest double, ties to even.
inline double RoundedDouble(const mpq_class& value) {
  return NearestDouble(value.get_mpq_t());
}
// The exact value of a double (every finite double is a rational).
inline mpq_class ExactDouble(double value) { return mpq_class(value); }

// y = x * B + A, correctly rounded. A step made from doubles only (where an
// input had no exact value) computes x * b + a in plain double arithmetic,
// as a conversion always did. An affine step adds A even where it is 0, as
// the formula x * b + a does (so -0 gives +0); a scale (A = 0, not affine)
// is the product alone.
#if defined(__x86_64__)
// RN(x (bh + bl)) and RN(x (bh + bl) + (ah + al)) by fused multiply-adds,
// with their rounding tests: true with *RESULT when the nearest double of
// the exact value is certain. Only where the processor has FMA.
__attribute__((target("fma"))) bool NearProductFma(double x, double bh, double bl,
                                                   double* result);
__attribute__((target("fma"))) bool NearAffineFma(double x, double bh, double bl, double ah,
                                                  double al, double* result);
#endif

class LinearStep {
 public:
  enum class Kind : unsigned char {
    kIdentity,  // B = 1, A = 0
    kProduct,   // B a double, A = 0: one product is already the nearest
    kNear,      // anything else with exact B and A
    kPlain,     // no exact B or A: x * b + a in doubles
  };

  LinearStep() = default;
  // From exact B and A.
  void SetExact(const Rational& b, const Rational& a, bool affine);
  // From doubles, when B or A has no exact value.
  void SetPlain(double b, double a, bool affine);

  Kind kind() const { return kind_; }
  bool affine() const { return affine_; }
  // The nearest doubles of B and A (b and a of a plain step).
  double b() const { return bh_; }
  double a() const { return ah_; }

  double Apply(double x) const {
    switch (kind_) {
      case Kind::kIdentity:
        return affine_ ? x + 0.0 : x;
      case Kind::kProduct:
      case Kind::kPlain:
        return affine_ ? x * bh_ + ah_ : x * bh_;
      case Kind::kNear:
        break;
    }
#if defined(__x86_64__)
    if (fma_) {
      // The fused test inline in the caller, one call and no dispatch: the
      // held-open conversion's whole arithmetic.
      double r;
      if (product_ ? NearProductFma(x, bh_, bl_, &r) : NearAffineFma(x, bh_, bl_, ah_, al_, &r))
        return r;
      return ApplyUnsettled(x);
    }
#endif
    return ApplyNear(x);
  }
  // The exact input X (its nearest double XD): RN(X * B + A). For a plain
  // step, XD through the plain formula.
  double ApplyExact(const Rational& x, double xd) const;
  // OUT[i] = Apply(IN[i]); IN and OUT are one array or do not overlap.
  void ApplyArray(const double* in, double* out, std::size_t count) const;

 private:
  double ApplyNear(double x) const;
  // An input the double-double did not settle: zero, infinite and
  // not-a-number inputs by the double formula, any other the exact way.
  double ApplyUnsettled(double x) const;
  // The exact answer, for the inputs the double-double cannot settle.
  double ApplySlow(double x) const;
  // ApplySlow in 128-bit integers where the step's exact integers and X's
  // exponent allow: true with *RESULT, false to leave it to GMP.
  bool DecideInIntegers(double x, double* result) const;
  // An array lane the kernel left over, with the two ends Y1 and Y2 its
  // bracket rounded to: when they are neighbours the answer is one of
  // them, and one exact comparison with their midpoint says which.
  double SettleBetween(double x, double y1, double y2) const;
  // The array kernels' constants (ks_ to small_ints_ below).
  void SetKernel();

  Kind kind_ = Kind::kIdentity;
  bool affine_ = false;
  bool product_ = false;  // kNear with A = 0: x B alone
  bool fma_ = false;      // kNear on a processor with FMA (known when the step is made)
  double bh_ = 1.0, bl_ = 0.0;  // B = bh + bl within 2^-106 |B|
  double ah_ = 0.0, al_ = 0.0;  // A likewise
  double bh_hi_ = 1.0, bh_lo_ = 0.0;  // bh split in halves, for products without FMA
  // The affine array kernel (see AffineFront): x B + A as bh (x + kc) +
  // (B - bh) x + E, kc a short multiple of a power of two near A / B and ka
  // the nearest double of E = A - bh kc, moved 16 units in its last place
  // toward zero (the low end of a bracket). Inputs and kc are scaled by ks, a
  // power of two, so that inputs outside the kernel's bounds overflow; kh
  // is bh / ks.
  double ks_ = 1.0, kc_ = 0.0, ka_ = 0.0, kh_ = 1.0;
  bool affine_kernel_ = false;  // the constants above are set
  // x B + A = (x nb + na) / nd exactly, when these fit (small_ints_).
  long long nb_ = 1, na_ = 0, nd_ = 1;
  bool small_ints_ = false;
  Rational b_{1};
  Rational a_{0};
};

}  // namespace mensura
