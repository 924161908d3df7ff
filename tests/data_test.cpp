// The shipped unit data against figures computed here from the exact
// definitions (1 ft = 0.3048 m, 1 lb = 0.45359237 kg, g = 9.80665 m/s2,
// BTU = 1055.05585262 J, the AWG formula), never from the data files.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "mensura.h"
#include "platform/slottree.h"
#include "state/state.h"
#include "test_support.h"

namespace {

using mensura::test::RelNear;

// Ends in a slash so a file name can be appended directly. The library calls below append bare
// names such as "units" and "basis", while the comparisons and the tool's check append the full
// "units.rvx".
const std::string kData = std::string(MENSURA_SOURCE_DIR) + "/data/";

// Exact definitions.
constexpr double kFt = 0.3048;
constexpr double kIn = 0.0254;
constexpr double kMi = 1609.344;
constexpr double kLb = 0.45359237;
constexpr double kG = 9.80665;
// Derived from kLb and kG, so it comes to about 4.4482216152605 N, the figure the FORCE cases also
// give as a literal.
constexpr double kLbf = kLb * kG;
// In cubic metres: 231 in3 is 0.003785411784 m3. Expected values in litres or per thousand gallons
// therefore carry their own factor of 1000, as in 2 KGAL = 2 * kGal * 1000 = 7.570823568 m3.
constexpr double kGal = 231 * kIn * kIn * kIn;
constexpr double kBtu = 1055.05585262;
constexpr double kPsi = kLbf / (kIn * kIn);
// Kept in long double so that products with it are worked out in the wider type and rounded to
// double once, at the cast.
constexpr long double kPi = 3.141592653589793238462643383279502884L;

// Gives each test a library freshly started on the shipped unit data, with the basis loaded but no
// project; a test that needs a project loads it itself. The helpers are static so that Convert can
// be handed as a plain function pointer to ExpectCases, which as a free function could not name a
// protected member.
class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a data file that does not load
    // shows up as one clear message and not as a long list of wrong conversions.
    ASSERT_EQ(units_initialize((kData + "units").c_str()), 1) << units_last_error();
    units_load_basis_only((kData + "basis").c_str());
  }
  void TearDown() override { units_terminate(); }

  // The converted value, NaN when the library wrote nothing.
  static double Convert(double value, const char* from, const char* to,
                        const char* rounding = "") {
    // NaN marks "nothing written". A value outside a wire table is still expected to return 1 and
    // to report the target unit, so the number alone tells the two outcomes apart, and callers
    // test it with std::isnan.
    double out = std::nan("");
    char unit[MENSURA_NAME_MAX] = "";
    EXPECT_EQ(units_adjust(from, to, &value, &out, unit, rounding, "b"), 1);
    EXPECT_STREQ(unit, to);
    return out;
  }

  static std::string Lookup(const char* from, const char* to, const char* entry, int* result) {
    // If the lookup writes nothing, this text comes back and strtod reads it as 0, which matches
    // no wire size, so a silent miss cannot pass for a result. The return code goes out through
    // the result pointer.
    char out[MENSURA_ELEMENT_MAX] = "untouched";
    *result = units_factor_ver2_lookup_WireSizes(from, to, entry, out);
    return out;
  }
};

// One conversion to check: value in unit from must come out as expected in unit to. For example
// {12, "FT", "M", 12 * kFt} wants 3.6576.
struct Case {
  double value;
  const char* from;
  const char* to;
  double expected;
};

// Runs each case unrounded and names the failing one in the message. A relative tolerance leaves
// no room around an expected 0, as with 32 FAHRENHEIT to CELSIUS, so that case is held to an
// absolute 1e-12.
void ExpectCases(const std::vector<Case>& cases, double (*convert)(double, const char*,
                                                                   const char*, const char*)) {
  for (const Case& c : cases) {
    // The rounding argument has to be spelled out: a call through a function pointer does not see
    // Convert's default argument.
    double got = convert(c.value, c.from, c.to, "");
    if (c.expected == 0)
      EXPECT_NEAR(got, 0.0, 1e-12) << c.value << " " << c.from << " -> " << c.to;
    else
      EXPECT_TRUE(RelNear(got, c.expected, 1e-12)) << c.value << " " << c.from << " -> " << c.to;
  }
}

TEST_F(DataTest, ConversionsMatchTheExactDefinitions) {
  // The area of a circle 1 mil (0.0254 mm) across, about 0.000506707 mm2.
  const double cmil_mm2 = static_cast<double>(kPi / 4 * 0.0254L * 0.0254L);  // 1 cmil in mm2
  const std::vector<Case> cases = {
      // LENGTH
      {12, "FT", "M", 12 * kFt},
      {1, "M", "FT", 1 / kFt},
      {1, "MI", "KM", 1.609344},
      {1, "IN", "MM", 25.4},
      {1, "YD", "FT", 3},
      {1000, "MIL", "IN", 1},
      {1, "NMI", "M", 1852},
      {1, "UM", "MIL", 1 / 25.4},
      {250, "CM", "IN", 250 / 2.54},
      // AREA
      {1, "ACRE", "M2", 4046.8564224},
      {1, "HA", "ACRE", 10000 / 4046.8564224},
      {1, "FT2", "IN2", 144},
      {1, "MI2", "ACRE", 640},
      {1, "KCMIL", "MM2", 1000 * cmil_mm2},
      {1, "CMIL", "IN2", static_cast<double>(kPi / 4 * 1e-6L)},
      {2.5, "SQMM", "MM2", 2.5},
      {1, "KM2", "HA", 100},
      // VOLUME
      {1, "GAL", "L", 3.785411784},
      {1, "FT3", "GAL", 1728.0 / 231},
      {1, "BBL", "GAL", 42},
      {1, "IGAL", "L", 4.54609},
      {1, "ACFT", "M3", 43560 * kFt * kFt * kFt},
      {1, "FLOZ", "ML", 3785.411784 / 128},
      {1, "QT", "PT", 2},
      {1, "YD3", "FT3", 27},
      {1, "HL", "L", 100},
      // MASS
      {1, "LB", "KG", kLb},
      {1, "KG", "LB", 1 / kLb},
      {16, "OZ", "LB", 1},
      {7000, "GR", "LB", 1},
      {1, "TON", "KG", 907.18474},
      {1, "LTON", "KG", 1016.0469088},
      {1, "SLUG", "KG", kLbf / kFt},
      {1, "TONNE", "LB", 1000 / kLb},
      {1000, "MG", "G", 1},
      // FORCE
      {1, "LBF", "N", 4.4482216152605},
      {1, "KIP", "KN", 4.4482216152605},
      {1, "KGF", "N", kG},
      {1, "PDL", "N", 0.138254954376},
      {1, "N", "DYN", 1e5},
      {1, "TONF", "LBF", 2000},
      {16, "OZF", "LBF", 1},
      {1, "MEGAN", "KN", 1000},
      // PRESSURE
      {1, "PSI", "KPA", kPsi / 1000},
      {1, "ATM", "PSI", 101325 / kPsi},
      {1, "BAR", "KPA", 100},
      {760, "TORR", "ATM", 1},
      {1, "MMHG", "PA", 133.322387415},
      {1, "INHG", "PA", 13595.1 * kG * kIn},
      {1, "KSI", "MPA", 1000 * kPsi / 1e6},
      {1, "KGF/CM2", "KPA", 98.0665},
      {1, "PSF", "PA", kLbf / (kFt * kFt)},
      {1, "N/MM2", "MPA", 1},
      {1, "MBAR", "PA", 100},
      {1, "GPA", "KSI", 1e9 / (1000 * kPsi)},
      // ENERGY
      {1, "BTU", "J", kBtu},
      {1, "KWH", "BTU", 3.6e6 / kBtu},
      {1, "THERM", "MJ", 105.505585262},
      {1, "CAL", "J", 4.1868},
      {1, "KCAL", "BTU", 4186.8 / kBtu},
      {1, "FT-LBF", "J", kLbf * kFt},
      {1, "EV", "J", 1.602176634e-19},
      {1, "MMBTU", "GJ", 1.05505585262},
      {1, "WH", "KJ", 3.6},
      {1, "J", "ERG", 1e7},
      // POWER
      {1, "HP", "W", 550 * kLbf * kFt},
      {1, "TONR", "KW", 12000 * kBtu / 3600 / 1000},
      {1, "BTU/H", "W", kBtu / 3600},
      {1, "HPM", "W", 735.49875},
      {1, "MBH", "BTU/H", 1000},
      {1, "KW", "HP", 1000 / (550 * kLbf * kFt)},
      {1, "KCAL/H", "W", 4186.8 / 3600},
      {1, "FT-LBF/S", "W", kLbf * kFt},
      // TEMPERATURE DIFFERENCE
      {9, "DELTAF", "DELTAC", 5},
      {1, "DELTAK", "DELTAR", 1.8},
      // TIME
      {1, "HR", "S", 3600},
      {1, "DAY", "MIN", 1440},
      {1, "WEEK", "HR", 168},
      {1, "YEAR", "DAY", 365.25},
      {1500, "MS", "S", 1.5},
      // VELOCITY
      {60, "MPH", "KM/H", 60 * kMi / 1000},
      {1, "KNOT", "M/S", 1852.0 / 3600},
      {1, "FT/S", "M/S", kFt},
      {100, "FT/MIN", "M/S", 0.508},
      {1, "M/S", "KM/H", 3.6},
      {1, "IN/S", "MM/S", 25.4},
      {1, "M/MIN", "CM/S", 100.0 / 60},
      // VOLUME FLOW
      {1, "GPM", "L/MIN", 3.785411784},
      {1, "CFM", "M3/H", kFt * kFt * kFt * 60},
      {1, "CFS", "GPM", 1728.0 * 60 / 231},
      {1, "MGD", "M3/H", 3785.411784 / 24},
      {1, "BBL/D", "M3/H", 42 * kGal / 24},
      {1, "IGPM", "L/MIN", 4.54609},
      {1, "L/S", "M3/H", 3.6},
      {1, "GPH", "GPM", 1.0 / 60},
      {1, "M3/MIN", "M3/S", 1.0 / 60},
      // MASS FLOW
      {1, "LB/H", "KG/H", kLb},
      {1, "KG/S", "LB/H", 3600 / kLb},
      {1, "TONNE/H", "KG/S", 1000.0 / 3600},
      {1, "LB/MIN", "LB/H", 60},
      {1, "LB/S", "KG/MIN", 60 * kLb},
      {1, "G/S", "KG/H", 3.6},
      // DENSITY
      {1, "LB/FT3", "KG/M3", kLb / (kFt * kFt * kFt)},
      {1, "G/CM3", "LB/FT3", 1000 / (kLb / (kFt * kFt * kFt))},
      {1, "LB/GAL", "KG/M3", kLb / kGal},
      {1, "SLUG/FT3", "KG/M3", kLbf / kFt / (kFt * kFt * kFt)},
      {1, "LB/IN3", "G/CM3", kLb / (kIn * kIn * kIn) / 1000},
      {1, "KG/L", "G/L", 1000},
      // DYNAMIC VISCOSITY
      {1, "CP", "PA-S", 0.001},
      {1, "POISE", "CP", 100},
      {1, "LB/FT-S", "PA-S", kLb / kFt},
      {1, "LBF-S/FT2", "PA-S", kLbf / (kFt * kFt)},
      {1, "LB/FT-H", "CP", kLb / kFt / 3600 * 1000},
      {1, "MPA-S", "CP", 1},
      // KINEMATIC VISCOSITY
      {1, "CST", "M2/S", 1e-6},
      {1, "ST", "CST", 100},
      {1, "FT2/S", "M2/S", kFt * kFt},
      {1, "FT2/H", "CST", kFt * kFt / 3600 * 1e6},
      {1, "IN2/S", "CST", 645.16},
      {1, "MM2/S", "CST", 1},
      // TORQUE
      {1, "LBF-FT", "N-M", kLbf * kFt},
      {1, "LBF-IN", "N-M", kLbf * kIn},
      {1, "KGF-M", "N-M", kG},
      {1, "KIP-FT", "KN-M", kLbf * kFt},
      {1, "OZF-IN", "N-CM", 100 * kLbf / 16 * kIn},
      {12, "LBF-IN", "LBF-FT", 1},
      // ANGLE
      {180, "DEG", "RAD", static_cast<double>(kPi)},
      {1, "REV", "DEG", 360},
      {60, "ARCMIN", "DEG", 1},
      {3600, "ARCSEC", "DEG", 1},
      {200, "GRAD", "DEG", 180},
      {1000, "MRAD", "RAD", 1},
  };
  // Convert serves as the callback because its checks on the return code and the reported unit
  // then run for each case too.
  ExpectCases(cases, &DataTest::Convert);
}

// The units added for everyday engineering work, each against its definition.
TEST_F(DataTest, EngineeringUnitsMatchTheirDefinitions) {
  // One revolution in radians, which turns HZ into RAD/S; divided by 60 it does the same for RPM.
  constexpr double kPi2 = static_cast<double>(2 * kPi);
  // The zero point of the gauge pressure units, in Pa. An absolute target adds it: 10 PSIG is 10 +
  // 14.696 = 24.696 PSI. An absolute source loses it: 0 KPA is -101.325 KPAG. Between two gauge
  // units it cancels, so 1 BARG is exactly 100 KPAG.
  constexpr double kAtm = 101325;
  // Where a compound unit holds a degree F, the degree is a temperature difference of 5/9 K, with
  // no offset of 32. BTU/H-FT-F is thus kBtu / 3600 / (kFt * 5 / 9), about 1.7307 W/M-K.
  const std::vector<Case> cases = {
      {1, "FTUS", "M", 1200.0 / 3937},
      {1e10, "ANGSTROM", "M", 1},
      {1, "ACREUS", "M2", 43560 * (1200.0 / 3937) * (1200.0 / 3937)},
      {1, "OZT", "G", 31.1034768},
      {1, "CWT", "LB", 100},
      {1, "LCWT", "LB", 112},
      {1, "HPA", "PA", 100},
      {1, "CMH2O", "PA", 98.0665},
      {1000, "MTORR", "TORR", 1},
      {1000, "UMHG", "MMHG", 1},
      {0, "PSIG", "PA", kAtm},
      {10, "PSIG", "PSI", 10 + kAtm / kPsi},
      {0, "BARG", "KPA", 101.325},
      {1, "BARG", "KPAG", 100},
      {0, "KPA", "KPAG", -101.325},
      {1, "MWH", "KWH", 1000},
      {1, "GWH", "J", 3.6e12},
      {1, "TJ", "GJ", 1000},
      {1, "CALTH", "J", 4.184},
      {1, "BTUTH", "J", 4.184 * 453.59237 / 1.8},
      {1, "THERMUS", "MJ", 105.4804},
      {1, "THERMEC", "MJ", 105.506},
      {1, "THERM", "BTU", 100000},
      {1, "GW", "MW", 1000},
      {1, "HPE", "W", 746},
      {1, "HPBOILER", "BTU/H", 33475},
      {1, "MMBTU/H", "BTU/H", 1e6},
      {1, "GJ/H", "KW", 1e6 / 3600},
      {1, "M3/D", "M3/H", 1.0 / 24},
      {1000, "L/H", "M3/H", 1},
      {1, "CFH", "CFM", 1.0 / 60},
      {1, "GPD", "GPH", 1.0 / 24},
      {1, "TONNE/D", "KG/H", 1000.0 / 24},
      {1, "KLB/H", "LB/H", 1000},
      {1, "MG/L", "KG/M3", 0.001},
      {60, "RPM", "HZ", 1},
      {1, "HZ", "RAD/S", kPi2},
      {1, "RPM", "RAD/S", kPi2 / 60},
      {1, "MHZ", "KHZ", 1000},
      {180, "DEG/S", "RAD/S", static_cast<double>(kPi)},
      {1, "G0", "M/S2", kG},
      {1, "G0", "FT/S2", kG / kFt},
      {1, "BTU/LB", "KJ/KG", 2.326},
      {1, "BTU/LB-F", "KJ/KG-K", 4.1868},
      {1, "KCAL/KG-C", "J/KG-K", 4186.8},
      {1, "BTU/H-FT-F", "W/M-K", kBtu / 3600 / (kFt * 5 / 9)},
      {12, "BTU-IN/H-FT2-F", "BTU/H-FT-F", 1},
      {1, "BTU/H-FT2-F", "W/M2-K", kBtu / 3600 / (kFt * kFt * 5 / 9)},
      {1, "KCAL/H-M2-C", "W/M2-K", 1.163},
      {1, "BTU/H-FT2", "W/M2", kBtu / 3600 / (kFt * kFt)},
      {1, "LBMOL", "MOL", 453.59237},
      {1, "KMOL/H", "MOL/S", 1000.0 / 3600},
      {1, "LBMOL/H", "KMOL/H", 0.45359237},
      {1, "KA", "MA", 1e6},
      {1, "KV", "MV", 1e6},
      {1, "MEGOHM", "KOHM", 1000},
      {1, "MVA", "KVA", 1000},
      {1, "KVAR", "VAR", 1000},
      {1, "PERCENT", "PPM", 1e4},
      {1, "PPM", "MG/KG", 1},
      {1000, "PPB", "PPM", 1},
  };
  ExpectCases(cases, &DataTest::Convert);
}

// Unlike the DELTA units, these scales carry an offset, so one point could pass with a wrong
// slope; three points pin down both slope and offset. At 0 degC the expected values are 32 degF,
// 273.15 K and 491.67 degR.
TEST_F(DataTest, TemperatureScalesAtMinus40ZeroAnd100) {
  auto f_of_c = [](double c) { return c * 9 / 5 + 32; };
  auto k_of_c = [](double c) { return c + 273.15; };
  auto r_of_c = [](double c) { return (c + 273.15) * 9 / 5; };
  // Each temperature is worked out in the four scales first, then the pairs are converted against
  // those figures, several in both directions. The longer and the shorter unit names, CELSIUS and
  // DEGC for instance, have to agree.
  for (double c : {-40.0, 0.0, 100.0}) {
    const double f = f_of_c(c), k = k_of_c(c), r = r_of_c(c);
    ExpectCases(
        {
            {c, "CELSIUS", "FAHRENHEIT", f},
            {f, "FAHRENHEIT", "CELSIUS", c},
            {c, "CELSIUS", "KELVIN", k},
            {k, "KELVIN", "CELSIUS", c},
            {f, "FAHRENHEIT", "RANKINE", r},
            {r, "RANKINE", "FAHRENHEIT", f},
            {k, "KELVIN", "RANKINE", r},
            {k, "KELVIN", "FAHRENHEIT", f},
            {c, "DEGC", "DEGF", f},
            {k, "DEGK", "DEGR", r},
        },
        &DataTest::Convert);
  }
  // The scales meet at -40, exactly.
  EXPECT_EQ(Convert(-40, "CELSIUS", "FAHRENHEIT"), -40.0);
  // These comparisons allow no tolerance, unlike the table above: whole-number answers must not
  // come back with a stray last digit from applying factor and offset.
  EXPECT_EQ(Convert(-40, "FAHRENHEIT", "CELSIUS"), -40.0);
  EXPECT_EQ(Convert(100, "CELSIUS", "FAHRENHEIT"), 212.0);
}

// The one test that passes a rounding argument through Convert. Exact comparison makes an
// unrounded 14.5037... or 30.48 fail.
TEST_F(DataTest, RoundingRuleOnShippedUnits) {
  // 100 kPa = 14.503773773 psi: 3 significant figures in 1..20.
  EXPECT_EQ(Convert(100, "KPA", "PSI", "round"), 14.5);
  // 100 ft = 30.48 m: half-up to a whole number above 20.
  EXPECT_EQ(Convert(100, "FT", "M", "round"), 30.0);
}

// American Wire Gauge (ASTM B258): d = 0.127 mm x 92^((36 - n)/39).
long double AwgDiameterMm(int n) { return 0.127L * std::pow(92.0L, (36.0L - n) / 39.0L); }
// Cross-section of gauge n. Sizes 1/0 to 4/0 are n = 0 to -3, so the area grows as n falls: 4/0
// has the exponent (36 + 3)/39 = 1, a diameter of 0.127 * 92 = 11.684 mm and an area of about
// 107.2 mm2, while 40 AWG has about 0.005 mm2.
double AwgMm2(int n) { return static_cast<double>(kPi / 4 * AwgDiameterMm(n) * AwgDiameterMm(n)); }
double AwgCmil(int n) {
  long double mils = AwgDiameterMm(n) / 0.0254L;
  return static_cast<double>(mils * mils);
}
// The written name of a gauge: 0 becomes "1/0", -3 becomes "4/0", and 1 and up are plain numbers.
std::string AwgName(int n) { return n <= 0 ? std::to_string(1 - n) + "/0" : std::to_string(n); }

// GOT is gauge WANT; beyond 4/0 (WANT -4) there is none: NaN.
bool GaugeIs(double got, int want) { return want < -3 ? std::isnan(got) : got == want; }

// IEC 60228 conductor sizes, mm2.
const std::vector<double> kIec = {0.5, 0.75, 1,  1.5, 2.5, 4,   6,   10,  16,  25,  35,
                                  50,  70,   95, 120, 150, 185, 240, 300, 400, 500, 630};

// Goes from gauge to area and back for 4/0 down to 40 AWG, through both the numeric conversion and
// the text lookup. Towards an area the answer is the gauge's own; from an area it is the thinnest
// gauge that is not too small, so just above a gauge's area the result jumps to the next thicker
// one.
TEST_F(DataTest, EveryWireGaugeBothWays) {
  // The loop variable is the numeric gauge, so n - 1 is the next thicker wire and n = -3 is the
  // last with an entry.
  for (int n = -3; n <= 40; ++n) {
    SCOPED_TRACE("AWG " + AwgName(n));
    // Gauge to area, by number and by name.
    EXPECT_TRUE(RelNear(Convert(n, "AWG", "MM2"), AwgMm2(n), 1e-12));
    EXPECT_TRUE(RelNear(Convert(n, "AWG", "CMIL"), AwgCmil(n), 1e-12));
    EXPECT_TRUE(RelNear(Convert(n, "AWG", "KCMIL"), AwgCmil(n) / 1000, 1e-12));
    int result = 0;
    // This lookup is given the written name, such as "4/0"; the CMIL lookup below is given the
    // number, such as "-3". Both spellings must find the same entry.
    std::string text = Lookup("AWG", "MM2", AwgName(n).c_str(), &result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(RelNear(std::strtod(text.c_str(), nullptr), AwgMm2(n), 1e-12)) << text;
    text = Lookup("AWG", "CMIL", std::to_string(n).c_str(), &result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(RelNear(std::strtod(text.c_str(), nullptr), AwgCmil(n), 1e-12)) << text;
    // Area back to gauge: the gauge's own area, one ulp below it and one a
    // little smaller find it; a little more finds the next larger gauge
    // (never an undersized one), and none beyond 4/0.
    for (const char* unit : {"MM2", "CMIL", "KCMIL", "SQMM"}) {
      SCOPED_TRACE(unit);
      // The gauge's area is fetched in the unit under test, except for SQMM: as a target that
      // would round up to a standard size, so the MM2 area is used, which is the same number when
      // SQMM is the source.
      const double area = Convert(n, "AWG", std::strcmp(unit, "SQMM") ? unit : "MM2");
      EXPECT_EQ(Convert(area, unit, "AWG"), n);
      EXPECT_EQ(Convert(std::nextafter(area, 0.0), unit, "AWG"), n);
      // Neighbouring gauges differ in area by a factor of 92^(2/39), about 1.26, so the next
      // thinner wire has only some 79% of this area. At 97% it is still too small and the answer
      // stays n.
      EXPECT_EQ(Convert(area * 0.97, unit, "AWG"), n);
      // The lookup rule matches within 0.05 of an entry: the table is laid out
      // so that a relative 1e-12 above a gauge's area is already too much.
      EXPECT_TRUE(GaugeIs(Convert(area * (1 + 1e-12), unit, "AWG"), n - 1));
    }
    // Not a gauge: between two, beyond the table.
    EXPECT_TRUE(std::isnan(Convert(n + 0.06, "AWG", "MM2")));
    // Gauges match only within 0.05, so 0.06 to either side finds no entry, and no area is
    // interpolated between two gauges.
    EXPECT_TRUE(std::isnan(Convert(n - 0.06, "AWG", "CMIL")));
    // Inside the 0.05 window the result is the full area of gauge n, not one shifted by the 0.04.
    EXPECT_TRUE(RelNear(Convert(n + 0.04, "AWG", "MM2"), AwgMm2(n), 1e-12));
    // The smallest standard metric size with at least the gauge's area.
    double metric = 0;
    // kIec is in ascending order, so the first size that is large enough is also the smallest. 10
    // AWG, 5.26 mm2, gets 6; 4/0, 107.2 mm2, gets 120. No gauge here exceeds 630, so metric does
    // not stay 0.
    for (double s : kIec)
      if (s >= AwgMm2(n)) {
        metric = s;
        break;
      }
    EXPECT_EQ(Convert(n, "AWG", "SQMM"), metric);
    text = Lookup("AWG", "SQMM", AwgName(n).c_str(), &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), metric) << text;
  }
  // Names of the large sizes with zeros, and a gauge beyond the table.
  int result = 0;
  // With zeros written out, their count k stands for n = 1 - k: "0000" is -3 and "00" is -1.
  EXPECT_TRUE(RelNear(std::strtod(Lookup("AWG", "MM2", "0000", &result).c_str(), nullptr),
                      AwgMm2(-3), 1e-12));
  EXPECT_TRUE(RelNear(std::strtod(Lookup("AWG", "MM2", "00", &result).c_str(), nullptr),
                      AwgMm2(-1), 1e-12));
  // One past either end, far past them, a number between two gauges, and one too large for an
  // integer type.
  for (double outside : {-4.0, -100.0, 41.0, 10.06, 1e300}) {
    EXPECT_TRUE(std::isnan(Convert(outside, "AWG", "MM2"))) << outside;
    double out = 0;
    // Where units_adjust returns 1 and leaves the value out, units_convert reports the miss as
    // UNITS_OUTSIDE_TABLE, and out must be 0 afterwards.
    EXPECT_EQ(units_convert("AWG", "MM2", &outside, &out, nullptr, "b"), UNITS_OUTSIDE_TABLE);
    EXPECT_EQ(out, 0);
  }
  // An area below the smallest gauge is 40 AWG; a negative one is none.
  EXPECT_EQ(Convert(0, "MM2", "AWG"), 40);
  // Zero still gets the thinnest gauge because 40 AWG is large enough for it; a negative area must
  // be refused, not treated as merely small.
  EXPECT_TRUE(std::isnan(Convert(-0.001, "MM2", "AWG")));
  // The examples: 0.55 mm2 needs 19 AWG (0.653), 3 mm2 12 AWG (3.31).
  EXPECT_EQ(Convert(0.55, "SQMM", "AWG"), 19);
  // 13 AWG has only about 2.62 mm2, so 3 mm2 has to go up to 12. SQMM and MM2 agree because as a
  // source both are plain areas.
  EXPECT_EQ(Convert(3, "SQMM", "AWG"), 12);
  EXPECT_EQ(Convert(3, "MM2", "AWG"), 12);
}

// An area gives the smallest standard metric size not below it.
TEST_F(DataTest, AreasToTheSmallestStandardSize) {
  const double cmil_mm2 = static_cast<double>(kPi / 4 * 0.0254L * 0.0254L);  // 1 cmil in mm2
  // Probes each size at its own value, one ulp below and a hair above, so an edge of the table
  // that is off by a tiny amount shows up at the size it belongs to.
  for (std::size_t i = 0; i < kIec.size(); ++i) {
    SCOPED_TRACE(kIec[i]);
    EXPECT_EQ(Convert(kIec[i], "MM2", "SQMM"), kIec[i]);
    EXPECT_EQ(Convert(std::nextafter(kIec[i], 0.0), "MM2", "SQMM"), kIec[i]);
    // Nothing follows 630, so NaN stands for "no larger size".
    const double next = i + 1 < kIec.size() ? kIec[i + 1] : std::nan("");
    const double above = kIec[i] * (1 + 1e-12);
    // NaN compares unequal to itself, so the end of the table needs isnan, while the other sizes
    // compare exactly. Just over 2.5 gives 4; just over 630 gives nothing.
    EXPECT_TRUE(std::isnan(next) ? std::isnan(Convert(above, "MM2", "SQMM"))
                                 : Convert(above, "MM2", "SQMM") == next);
    // Dividing by the rounded cmil_mm2 can land slightly above the size, which would select the
    // next one. Taking off a relative 1e-9 keeps the area on the lower side while still far above
    // the previous size.
    EXPECT_EQ(Convert(kIec[i] / cmil_mm2 * (1 - 1e-9), "CMIL", "SQMM"), kIec[i]);
    EXPECT_EQ(Convert(kIec[i] / cmil_mm2 / 1000 * (1 - 1e-9), "KCMIL", "SQMM"), kIec[i]);
  }
  // Below the smallest size there is no lower limit: 0.1 gets 0.5.
  EXPECT_EQ(Convert(0.1, "MM2", "SQMM"), 0.5);
  EXPECT_EQ(Convert(3, "MM2", "SQMM"), 4);
  EXPECT_TRUE(std::isnan(Convert(-1, "MM2", "SQMM")));
  // A metric size is an area of as many mm2.
  EXPECT_EQ(Convert(3, "SQMM", "MM2"), 3);
}

TEST_F(DataTest, EveryMetricWireSizeToGauge) {
  for (double s : kIec) {
    SCOPED_TRACE(s);
    // 99 lies outside the gauges -3 to 40 and means that none is thick enough.
    int expected = 99;
    // Counting down goes from thin to thick, so the first gauge with enough area is the thinnest
    // that will do. For 2.5 mm2, 14 AWG (2.08) fails and 13 AWG (2.62) is taken; 120 mm2 is more
    // than 4/0 has and leaves 99.
    for (int n = 40; n >= -3; --n)
      if (AwgMm2(n) >= s) {
        expected = n;
        break;
      }
    char entry[32];
    // %g prints a size without trailing zeros, "0.5" or "630", which is the text handed to the
    // lookup.
    std::snprintf(entry, sizeof entry, "%g", s);
    int result = 0;
    std::string text = Lookup("SQMM", "AWG", entry, &result);
    if (expected == 99) {  // larger than 4/0
      EXPECT_TRUE(std::isnan(Convert(s, "SQMM", "AWG")));
      // The text lookup returns 0 for a size with no gauge, whereas Convert still expects 1 from
      // units_adjust and gets NaN as the value.
      EXPECT_EQ(result, 0);
      continue;
    }
    EXPECT_EQ(Convert(s, "SQMM", "AWG"), expected);
    EXPECT_EQ(result, 1);
    // Large gauges come back as numbers, not names: 95 mm2 gives "-3", not "4/0".
    EXPECT_EQ(text, std::to_string(expected));
  }
}

// A head is the pressure density * g * height of a water column, here with 1000 kg/m3 and standard
// gravity. One foot is 0.3048 * 9806.65, about 2989.07 Pa, so 10 PSI is about 23.07 FTH2O. The
// last cases convert between a head and a length, where density and g drop out and only the height
// counts.
TEST_F(DataTest, WaterColumnUnitsFromTheBasis) {
  const double ft_h2o = kFt * 1000 * kG;  // Pa
  const double in_h2o = kIn * 1000 * kG;
  ExpectCases(
      {
          {1, "FTH2O", "PA", ft_h2o},
          {10, "PSI", "FTH2O", 10 * kPsi / ft_h2o},
          {1, "FTH2O", "KPA", ft_h2o / 1000},
          {1, "PSI", "INH2O", kPsi / in_h2o},
          {1, "INH2O", "PA", in_h2o},
          {1, "INH2O", "KPA", in_h2o / 1000},
          {10, "MH2O", "KPA", 98.0665},
          {1, "MMH2O", "MBAR", 0.0980665},
          {1, "FTH2O", "INH2O", 12},
          // Against a length a head is that length of water.
          {3, "FTH2O", "M", 3 * kFt},
          {1, "M", "INH2O", 1 / kIn},
          {2, "MH2O", "FT", 2 / kFt},
      },
      &DataTest::Convert);
}

// Loads the two example projects in turn and checks their unit type, a few conversions and the
// unit each prefers, which must go opposite ways: the inch-pound project turns KPA into PSI, the
// metric one PSI into KPA.
TEST_F(DataTest, ExampleProjects) {
  ASSERT_EQ(units_load_project((kData + "project-ip").c_str(), (kData + "basis").c_str()), 1);
  EXPECT_EQ(units_get_unit_type(), 0);
  ExpectCases(
      {
          {2.5, "KFT", "M", 2500 * kFt},
          {3, "STA", "FT", 300},
          {1, "MBTU", "KJ", kBtu},
          {2, "KGAL", "M3", 2 * kGal * 1000},
          {1, "FEET", "IN", 12},
          {1, "KLB/H", "KG/S", 1000 * kLb / 3600},
      },
      &DataTest::Convert);
  char unit[MENSURA_NAME_MAX] = "";
  ASSERT_EQ(units_select_unit("KPA", unit, sizeof unit), 1);
  EXPECT_STREQ(unit, "PSI");

  // Loaded while the first project is still in place, so the type going from 0 to 1 also shows
  // that the second one takes over.
  ASSERT_EQ(units_load_project((kData + "project-metric").c_str(), (kData + "basis").c_str()), 1);
  EXPECT_EQ(units_get_unit_type(), 1);
  ExpectCases(
      {
          {1, "DAM3", "M3", 1000},
          {2, "MWH", "KWH", 2000},
          {24, "TONNE/D", "TONNE/H", 1},
          {5, "KN/M2", "PSI", 5000 / kPsi},
          {500, "ML/S", "L/S", 0.5},
      },
      &DataTest::Convert);
  ASSERT_EQ(units_select_unit("PSI", unit, sizeof unit), 1);
  EXPECT_STREQ(unit, "KPA");
  ASSERT_EQ(units_select_unit("FAHRENHEIT", unit, sizeof unit), 1);
  EXPECT_STREQ(unit, "CELSIUS");
}

// A pair that crossed dimensions, say a length mapped to an area, would make the library offer a
// unit that cannot hold the value. Both names of each pair are therefore looked up in the map of
// units to dimensions and must give the same one.
TEST_F(DataTest, EquivalentUnitsNameUnitsOfTheSameDimension) {
  using mensura::slottree_get_value;
  // Counts pairs over both tables, so that empty or mostly unread tables cannot pass by giving the
  // loop nothing to compare.
  int checked = 0;
  for (const mensura::CBSTree* table : std::initializer_list<const mensura::CBSTree*>{mensura::equiv_units_ip, mensura::equiv_units_metric}) {
    ASSERT_NE(table, nullptr);
    for (std::size_t i = 0; i < table->Count(); ++i) {
      const mensura::CPairNode& e = table->At(i);
      const char* d1 = slottree_get_value(mensura::base_dimen_unit_map, e.Info());
      const char* d2 = slottree_get_value(mensura::base_dimen_unit_map, e.Value());
      // A missing unit must stop the test here, because EXPECT_STREQ accepts two null pointers as
      // equal and would let a pair of unknown names through.
      ASSERT_NE(d1, nullptr) << e.Info();
      ASSERT_NE(d2, nullptr) << e.Value();
      EXPECT_STREQ(d1, d2) << e.Info() << " = " << e.Value();
      ++checked;
    }
  }
  EXPECT_GT(checked, 150);
  // Inch-pound, without selections: an inch-pound project's unit for a metric one.
  ASSERT_EQ(units_load_project((kData + "project-ip").c_str(), ""), 1);
  units_unload_project();
  char unit[MENSURA_NAME_MAX] = "";
  ASSERT_EQ(units_select_unit("M", unit, sizeof unit), 1);
  EXPECT_STREQ(unit, "FT");
  // A unit that is already inch-pound must be returned as it is.
  ASSERT_EQ(units_select_unit("PSI", unit, sizeof unit), 1);
  EXPECT_STREQ(unit, "PSI");
}

TEST_F(DataTest, AtLeast150UnitsEachWithAFactorOrTable) {
  ASSERT_NE(mensura::base_dimen_unit_map, nullptr);
  EXPECT_GE(mensura::base_dimen_unit_map->Count(), 150u);
}

// IAPWS-95 (IAPWS R6-95(2018); W. Wagner and A. Pruss, J. Phys. Chem. Ref.
// Data 31 (2002) 387): the residual part's coefficients, terms 1-54 of the
// release's Table 2 (terms 55-56 vanish, below exp(-400), for liquid water at
// 1 atm), for p(rho, T) = rho R T (1 + delta dphi_r/ddelta).
const long double kIapwsN[54] = {
    0.12533547935523e-1, 0.78957634722828e1, -0.87803203303561e1, 0.31802509345418,
    -0.26145533859358, -0.78199751687981e-2, 0.88089493102134e-2, -0.66856572307965,
    0.20433810950965, -0.66212605039687e-4, -0.19232721156002, -0.25709043003438,
    0.16074868486251, -0.40092828925807e-1, 0.39343422603254e-6, -0.75941377088144e-5,
    0.56250979351888e-3, -0.15608652257135e-4, 0.11537996422951e-8, 0.36582165144204e-6,
    -0.13251180074668e-11, -0.62639586912454e-9, -0.10793600908932, 0.17611491008752e-1,
    0.22132295167546, -0.40247669763528, 0.58083399985759, 0.49969146990806e-2,
    -0.31358700712549e-1, -0.74315929710341, 0.47807329915480, 0.20527940895948e-1,
    -0.13636435110343, 0.14180634400617e-1, 0.83326504880713e-2, -0.29052336009585e-1,
    0.38615085574206e-1, -0.20393486513704e-1, -0.16554050063734e-2, 0.19955571979541e-2,
    0.15870308324157e-3, -0.16388568342530e-4, 0.43613615723811e-1, 0.34994005463765e-1,
    -0.76788197844621e-1, 0.22446277332006e-1, -0.62689710414685e-4, -0.55711118565645e-9,
    -0.19905718354408, 0.31777497330738, -0.11841182425981, -0.31306260323435e2,
    0.31546140237781e2, -0.25213154341695e4,
};
// The exponents of delta. The same index in kIapwsN, kIapwsD and kIapwsT makes up one term, so the
// three arrays must keep the same order and length.
const int kIapwsD[54] = {
    1, 1, 1, 2, 2, 3, 4, 1, 1, 1, 2, 2, 3, 4, 4, 5, 7, 9, 10, 11, 13, 15, 1, 2, 2, 2, 3, 4, 4, 4,
    5, 6, 6, 7, 9, 9, 9, 9, 9, 10, 10, 12, 3, 4, 4, 5, 14, 3, 6, 6, 6, 3, 3, 3,
};
// The exponents of tau. Some are fractional or negative, so they are stored as floating point and
// applied with std::pow.
const long double kIapwsT[54] = {
    -0.5, 0.875, 1, 0.5, 0.75, 0.375, 1, 4, 6, 12, 1, 5, 4, 2, 13, 9, 3, 4, 11, 4, 13, 1, 7, 1, 9,
    10, 10, 3, 7, 10, 10, 6, 10, 10, 1, 2, 3, 4, 8, 6, 9, 8, 16, 22, 23, 23, 10, 50, 44, 46, 50,
    0, 1, 4,
};

// Pressure in Pa from density in kg/m3 and temperature in K. The loop sums the derivative of the
// residual part with respect to delta, and the last line multiplies by delta once for the whole
// sum. The terms come in three shapes picked by index: 0-6 plain powers, 7-50 with an exponential
// damping, 51-53 bell-shaped around the critical point.
long double IapwsPressure(long double rho, long double t_kelvin) {
  // Density and temperature are reduced by water's critical values, the temperature inverted. At
  // 996.556 kg/m3 and 300 K, delta is about 3.095 and tau about 2.157.
  const long double delta = rho / 322.0L;
  const long double tau = 647.096L / t_kelvin;
  // c of terms 8-51: 15 ones, 20 twos, 4 threes, a four, 4 sixes.
  auto c_of = [](int i) { return i < 22 ? 1 : i < 42 ? 2 : i < 46 ? 3 : i < 47 ? 4 : 6; };
  // Each row holds the width in delta, the width in tau and the centre in tau for one of the last
  // three terms. The centre in delta is 1 for all three and is written into the formula.
  const long double gauss[3][3] = {{20, 150, 1.21L}, {20, 150, 1.21L}, {20, 250, 1.25L}};
  long double s = 0;
  for (int i = 0; i < 54; ++i) {
    const long double n = kIapwsN[i];
    const int d = kIapwsD[i];
    const long double t = kIapwsT[i];
    if (i < 7) {
      s += n * d * std::pow(delta, d - 1) * std::pow(tau, t);
    } else if (i < 51) {
      const int c = c_of(i);
      // The derivative of delta^d * exp(-delta^c): the product rule gives the factor d - c *
      // delta^c once delta^(d-1) is taken out.
      s += n * std::exp(-std::pow(delta, c)) * std::pow(delta, d - 1) * std::pow(tau, t) *
           (d - c * std::pow(delta, c));
    } else {
      const long double* g = gauss[i - 51];
      // Here the whole term is kept, delta^d included, and multiplied by the derivative of its
      // logarithm, which is why d is divided by delta instead of the power being lowered.
      s += n * std::pow(delta, d) * std::pow(tau, t) *
           std::exp(-g[0] * (delta - 1) * (delta - 1) - g[1] * (tau - g[2]) * (tau - g[2])) *
           (d / delta - 2 * g[0] * (delta - 1));
    }
  }
  return rho * 461.51805L * t_kelvin * (1 + delta * s);
}

// The liquid density at T (degC, ITS-90) and 101.325 kPa, by bisection.
double IapwsDensity(double t_celsius) {
  // The bracket must hold the answer: liquid water from 0 to 100 degC at this pressure has between
  // about 958 and 1000 kg/m3. Pressure rises with density there, so a pressure below 101325 Pa
  // means the density is higher than mid.
  long double low = 900, high = 1010;
  // 200 halvings of a width of 110 go far beyond the precision of long double, so the search needs
  // no stopping test.
  for (int i = 0; i < 200; ++i) {
    const long double mid = (low + high) / 2;
    (IapwsPressure(mid, t_celsius + 273.15L) < 101325.0L ? low : high) = mid;
  }
  return static_cast<double>((low + high) / 2);
}

// Checks the reference formula itself before its densities are used to judge the shipped listing;
// the library takes no part. A slip in one of the 54 coefficients would otherwise look like an
// error in the data.
TEST(Iapws95, ReproducesTheReleaseCheckValues) {
  // Table 7 of the release: single-phase states at 300 K, p in MPa.
  EXPECT_NEAR(IapwsPressure(996.556L, 300) / 1e6, 0.0992418352L, 1e-9L);
  // The tolerance widens with the pressure because the published values have nine significant
  // digits, so fewer decimals are left at 20 and 700 MPa.
  EXPECT_NEAR(IapwsPressure(1005.308L, 300) / 1e6, 20.0022515L, 1e-6L);
  EXPECT_NEAR(IapwsPressure(1188.202L, 300) / 1e6, 700.004704L, 1e-5L);
}

// The listings through the library's own interpolation against their
// sources at every whole degree (water) and every cell of a 1 degC by
// 1 kPa grid inside the table (dry air).
TEST_F(DataTest, ListingsAreAsGoodAsTheirSources) {
  ASSERT_EQ(units_open(), 1);  // one read of the file for all the points
  double worst = 0;
  for (int t = 0; t <= 100; ++t) {
    // The listing is read at a temperature in degC and compared in kg/m3; worst keeps the largest
    // gap over the 101 points.
    const double error = std::fabs(poly_get_from_object("Water Density", t) - IapwsDensity(t));
    worst = std::max(worst, error);
    EXPECT_LT(error, 0.003) << t << " degC";
  }
  EXPECT_GT(worst, 0.0);  // the listing was read and interpolated
  // Dry air, ideal gas: rho = p M / (R T), M of CIPM-2007, R of CODATA 2018.
  auto air = [](double t_c, double p_kpa) {
    // Kilopascals become pascals and degC becomes kelvin, giving kg/m3: 20 degC and 101.325 kPa
    // come to about 1.204.
    return p_kpa * 1000 * 0.02896546 / (8.314462618 * (t_c + 273.15));
  };
  for (int t = -20; t <= 100; ++t) {
    for (int p = 80; p <= 120; ++p) {
      // The arguments are temperature, then pressure. ASSERT ends the test at the first bad point,
      // where EXPECT could print up to 121 * 41 = 4961 failures.
      ASSERT_TRUE(RelNear(poly_get_from_objects("Air Density", "PRESSURE", t, p), air(t, p), 1e-5))
          << t << " degC, " << p << " kPa";
    }
  }
  units_close();
}

// units.rvx is written by its generator; a hand edit would part them.
TEST(DataFiles, PropertiesFileMatchesItsGenerator) {
  // The generator writes into a temporary folder, so running the test leaves the shipped file as
  // it is.
  mensura::test::TempDir tmp;
  std::string cmd = "python3 '" + std::string(MENSURA_SOURCE_DIR) +
                    "/tools/make_units_data.py' --output '" + (tmp / "units.rvx") +
                    "' > /dev/null 2>&1";
  int status = std::system(cmd.c_str());
  // The shell exits with 127 when it cannot find a command, so a machine without python3 skips the
  // test. Another non-zero status is a failure of the generator and is caught by the next line.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) GTEST_SKIP() << "no python3";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Compared into a bool first, so a mismatch prints the short message below and not the contents
  // of both files.
  const bool same =
      mensura::test::ReadFile(tmp / "units.rvx") == mensura::test::ReadFile(kData + "units.rvx");
  EXPECT_TRUE(same) << "data/units.rvx differs from what tools/make_units_data.py writes";
}

// So is the fixture of typed conversions and their exact results.
TEST(DataFiles, TypedConversionCasesMatchTheirGenerator) {
  mensura::test::TempDir tmp;
  // The same generator, with --cases in place of --output, writes the list of conversions instead
  // of the unit data.
  std::string cmd = "python3 '" + std::string(MENSURA_SOURCE_DIR) +
                    "/tools/make_units_data.py' --cases '" + (tmp / "cases.txt") +
                    "' > /dev/null 2>&1";
  int status = std::system(cmd.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) GTEST_SKIP() << "no python3";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const bool same = mensura::test::ReadFile(tmp / "cases.txt") ==
                    mensura::test::ReadFile(std::string(MENSURA_TEST_DATA_DIR) +
                                            "/unit-expressions.txt");
  EXPECT_TRUE(same) << "tests/data/unit-expressions.txt differs from what the generator writes";
}

// Runs the command-line tool's own check on each of the four shipped files, with the extension
// spelled out. Only its standard output is discarded, so anything it prints to standard error
// stays in the test log.
TEST(DataFiles, ShippedFilesPassCheck) {
  for (const char* name : {"units.rvx", "basis.rvx", "project-ip.rvx", "project-metric.rvx"}) {
    std::string cmd = std::string("'") + MENSURA_TOOL_PATH + "' check '" + kData + name +
                      "' > /dev/null";
    int status = std::system(cmd.c_str());
    // The exit status means something only if the process ended normally, so that is asserted
    // before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << name;
  }
}

}  // namespace
