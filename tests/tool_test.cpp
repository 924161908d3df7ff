// The mensura tool run as a process: its subcommands, outputs and exit
// status (0 done, 1 nothing found, 2 bad usage or unreadable file).
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using mensura::test::ReadFile;
using mensura::test::TempDir;
using mensura::test::WriteFile;

// Root of the source tree, set by the build. Tests that need the shipped data take it from the
// data folder below it: units.rvx itself, and project-ip as a working project.
const std::string kSource = MENSURA_SOURCE_DIR;
// Working folder of a run unless a test names another. Fixtures can therefore be given as bare
// names such as "values" or "syntax-error", and the tool's messages then hold the same short names
// whatever folder the tests are run from.
const std::string kFixtures = std::string(MENSURA_TEST_DATA_DIR) + "/tool";

using mensura::test::Quote;
using Result = mensura::test::ToolRun;

// Runs the tool in folder CWD with ARGS and INPUT on standard input.
Result RunTool(const std::vector<std::string>& args, const std::string& input = "",
           const std::string& cwd = kFixtures, const std::string& env = "") {
  // The order matters: env first removes a MENSURA_PROPS inherited from the caller and then
  // applies the assignments in ENV, so a test that sets that variable still gets its own value.
  // CWD is quoted here, but ENV is pasted in as shell text, so its caller must quote the values in
  // it. The last space parts the prefix from the program.
  return mensura::test::RunProgram("cd " + Quote(cwd) + " && env -u MENSURA_PROPS " + env + " ",
                                   MENSURA_TOOL_PATH, args, input);
}

// One run of the tool and what it must give. The tables fill the fields by position, so their
// order here is the order in each row. There is no folder or environment in a row; a test that
// needs those calls RunTool itself.
struct Case {
  std::vector<std::string> args;
  // Given whole as standard input. It matters where the command has no VALUE argument, since
  // convert then reads its values from there.
  std::string input;
  int status;
  std::string out;  // exact standard output
  std::string err;  // a text standard error must contain ("" = must be empty)
};

// Runs the rows in order and checks status, output and error text of each. The checks are EXPECT,
// not ASSERT, so one wrong row does not hide the rows after it.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The arguments joined by spaces label any failure in this row. The trace ends with the loop
    // body, so a label does not carry over to the next row.
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Result r = RunTool(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The empty text needs its own branch: find("") succeeds at position 0 of whatever was
    // printed, so a stray warning on a successful run would pass unnoticed.
    if (c.err.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// The typed decimal converts exactly, and the shortest text of the nearest
// double is printed: no stray last digit where the exact answer is short.
TEST(ToolConvert, TypedDecimalsConvertExactly) {
  // Rows are picked so that the exact answer is short and a rounding slip would show: 88 FT/S x
  // 3600 / 5280 is 60 MPH, and 233.15 K is -40 degrees on both the Celsius and the Fahrenheit
  // scale. The last two rows leave out VALUE and take the other path, through standard input,
  // which must be just as exact.
  ExpectCases({
      {{"convert", "1", "MI", "FT"}, "", 0, "5280 FT\n", ""},
      {{"convert", "1", "KWH", "J"}, "", 0, "3600000 J\n", ""},
      {{"convert", "1", "GAL", "L"}, "", 0, "3.785411784 L\n", ""},
      {{"convert", "25.4", "MM", "IN"}, "", 0, "1 IN\n", ""},
      {{"convert", "88", "FT/S", "MPH"}, "", 0, "60 MPH\n", ""},
      {{"convert", "12", "FT", "M"}, "", 0, "3.6576 M\n", ""},
      {{"convert", "233.15", "KELVIN", "FAHRENHEIT"}, "", 0, "-40 FAHRENHEIT\n", ""},
      {{"convert", "-459.67", "FAHRENHEIT", "KELVIN"}, "", 0, "0 KELVIN\n", ""},
      {{"convert", "0", "KELVIN", "RANKINE"}, "", 0, "0 RANKINE\n", ""},
      {{"convert", "100", "KELVIN", "RANKINE"}, "", 0, "180 RANKINE\n", ""},
      {{"convert", "1e-3", "KM", "MM"}, "", 0, "1000 MM\n", ""},
      {{"convert", "MM", "IN"}, "25.4\n 50.8 \n-76.2\n", 0, "1 IN\n2 IN\n-3 IN\n", ""},
      {{"convert", "KELVIN", "CELSIUS"}, "273.15\n373.15\n", 0, "0 CELSIUS\n100 CELSIUS\n", ""},
  });
}

TEST(ToolConvert, ValuesUnitsAndFailures) {
  // Unit names match without regard to case, but the result repeats the target as typed, so "m"
  // stays "m". --digits counts significant digits: 1 M is 3.28084 FT, printed as 3.2808 with 5 and
  // 3.28 with 3. Status 1 is for a well-formed request without an answer (unknown unit, other
  // dimension, gauge not in the table), 2 for a bad number, option or argument count.
  ExpectCases({
      {{"convert", "12", "FT", "M"}, "", 0, "3.6576 M\n", ""},
      {{"convert", "12", "ft", "m"}, "", 0, "3.6576 m\n", ""},
      {{"convert", "212", "FAHRENHEIT", "CELSIUS"}, "", 0, "100 CELSIUS\n", ""},
      {{"convert", "-40", "CELSIUS", "FAHRENHEIT"}, "", 0, "-40 FAHRENHEIT\n", ""},
      {{"convert", "100", "KPA", "PSI", "--round"}, "", 0, "14.5 PSI\n", ""},
      {{"convert", "--digits", "5", "1", "M", "FT"}, "", 0, "3.2808 FT\n", ""},
      {{"convert", "1", "M", "FT", "--digits=3"}, "", 0, "3.28 FT\n", ""},
      {{"convert", "10", "AWG", "SQMM"}, "", 0, "6 SQMM\n", ""},
      {{"convert", "1", "PSI", "FTH2O", "--digits", "6"}, "", 0, "2.30666 FTH2O\n", ""},
      {{"convert", "1", "FTT", "M"}, "", 1, "", "unknown unit 'FTT'; did you mean FT?"},
      {{"convert", "1", "KPA", "PSU"}, "", 1, "", "unknown unit 'PSU'; did you mean PSI or PSF?"},
      {{"convert", "1", "FT", "KG"}, "", 1, "", "cannot convert FT (LENGTH) to KG (MASS)"},
      {{"convert", "5", "FTT", "ftt"}, "", 1, "", "unknown unit 'FTT'"},
      {{"convert", "5", "ft", "FT"}, "", 0, "5 FT\n", ""},
      {{"convert", "41", "AWG", "MM2"}, "", 1, "", "no conversion of 41 from AWG to MM2"},
      {{"convert", "5", "IN2", "AWG"}, "", 1, "",
       "no conversion of 5 from IN2 to AWG (AWG converts only by table: to MM2, CMIL, KCMIL, "
       "SQMM; from MM2, CMIL, KCMIL, SQMM)"},
      {{"convert", "12x", "FT", "M"}, "", 2, "", "not a number: '12x'"},
      {{"convert", "1", "FT"}, "", 2, "", "usage: mensura"},
      {{"convert", "1", "FT", "M", "--digits", "0"}, "", 2, "", "--digits"},
      {{"convert", "1", "FT", "M", "--bogus"}, "", 2, "", "unknown option '--bogus'"},
  });
}

TEST(ToolConvert, StandardInputOneValueALine) {
  ExpectCases({
      {{"convert", "IN", "MM"}, "1\n2\n-3.5\n", 0, "25.4 MM\n50.8 MM\n-88.9 MM\n",
       ""},
      {{"convert", "IN", "MM"}, "1\r\n 2 \n", 0, "25.4 MM\n50.8 MM\n", ""},
      {{"convert", "IN", "MM"}, "", 0, "", ""},
      {{"convert", "IN", "MM"}, "1\nabc\n3\n\n", 2, "", "line 2: not a number: 'abc'"},
      {{"convert", "IN", "MM"}, "1\nabc\n3\n\n", 2, "", "line 4: not a number: ''"},
      {{"convert", "AWG", "MM2"}, "10\n41\n", 1, "", "line 2: no conversion of 41"},
  });
  // More values than the tool's first block of memory holds: the texts,
  // values and output outgrow it and go on in the ordinary heap.
  std::string input, expected;
  // Two bytes a line make 200000 bytes of input, and the output is nearly three times that.
  for (int i = 0; i < 100000; ++i) {
    input += std::to_string(i % 10) + "\n";
    // Ten millimetres a centimetre: 7 gives "70 MM". Zero is a case of its own, since appending a
    // digit would expect "00".
    expected += (i % 10 == 0 ? std::string("0") : std::to_string(i % 10) + "0") + " MM\n";
  }
  Result r = RunTool({"convert", "CM", "MM"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a failure prints the first 200 characters and not two
  // texts of more than half a megabyte each.
  EXPECT_TRUE(r.out == expected) << r.out.substr(0, 200);
}

TEST(ToolLookup, WireSizesAsTexts) {
  // Here lookup takes the entry as a text and not as a quantity, so "4/0" is a key and 9.9 is not
  // rounded to a gauge near it. The failures are told apart: a text missing from an existing
  // table, two units of one dimension without a table (FT to M), and units of different
  // dimensions.
  ExpectCases({
      {{"lookup", "4/0", "AWG", "SQMM"}, "", 0, "120 SQMM\n", ""},
      {{"lookup", "2.5", "SQMM", "AWG"}, "", 0, "13 AWG\n", ""},
      {{"lookup", "4/0", "AWG", "KCMIL"}, "", 0, "211.6 KCMIL\n", ""},
      {{"lookup", "5/0", "AWG", "MM2"}, "", 1, "", "'5/0' is not an entry of the AWG to MM2"},
      {{"lookup", "9.9", "AWG", "MM2"}, "", 1, "", "'9.9' is not an entry of the AWG to MM2"},
      {{"lookup", "1", "FT", "M"}, "", 1, "", "no lookup table from FT to M"},
      {{"lookup", "4/0", "AWG", "FT"}, "", 1, "", "no table between AWG (AREA) and FT (LENGTH)"},
      {{"lookup", "4/0", "AWGG", "MM2"}, "", 1, "", "unknown unit 'AWGG'; did you mean AWG?"},
      {{"lookup", "4/0", "AWG"}, "", 2, "", "usage"},
  });
}

TEST(ToolQueries, DimensionUnitsAndInterpolation) {
  // Dimension and unit names are matched without regard to case, and a near miss of either gets a
  // suggestion. A basis unit such as FTH2O converts (see ToolConvert) but belongs to no dimension,
  // so asking for its dimension fails with status 1. The two-way listing takes a second name and
  // value, here PRESSURE 100, where the one-way listing takes one number.
  ExpectCases({
      {{"dimension", "psi"}, "", 0, "PRESSURE\n", ""},
      {{"dimension", "AWG"}, "", 0, "AREA\n", ""},
      {{"dimension", "PSII"}, "", 1, "", "unknown unit 'PSII'; did you mean PSI?"},
      {{"dimension", "FTH2O"}, "", 1, "", "'FTH2O' is a basis unit"},
      {{"units", "temperature"}, "", 0,
       "KELVIN\nCELSIUS\nFAHRENHEIT\nRANKINE\nDEGK\nDEGC\nDEGF\nDEGR\n", ""},
      {{"units", "TEMPERATUR"}, "", 1, "", "did you mean TEMPERATURE?"},
      {{"interp", "Water Density", "20"}, "", 0, "998.2072 KG/M3\n", ""},
      {{"interp", "Water Density", "25", "--digits", "5"}, "", 0, "997.05 KG/M3\n", ""},
      {{"interp", "Air Density", "20", "PRESSURE", "100"}, "", 0, "1.1883828 KG/M3\n", ""},
      {{"interp", "No Such Table", "1"}, "", 1, "", "no listing object for 'No Such Table'"},
      {{"interp", "Water Density", "warm"}, "", 2, "", "not a number: 'warm'"},
  });
  // Without a dimension, units prints one line for each, the name and then its units. The text
  // looked for runs to the line's end, so a unit added to or dropped from LENGTH in the shipped
  // data must be changed here too.
  Result all = RunTool({"units"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("LENGTH: M KM CM MM UM IN FT YD MI MIL NMI FTUS ANGSTROM\n"),
            std::string::npos);
  EXPECT_EQ(all.out.find("WIRE"), std::string::npos);  // wire gauges are areas
  // The space before the name finds AWG as a unit within a line, not as the start of one. Together
  // with the check above it shows the gauges are listed, but under no heading of their own.
  EXPECT_NE(all.out.find(" AWG"), std::string::npos);
}

// Units as people type them, and what the tool tells about them.
TEST(ToolTyped, ExpressionsQueriesAndSuggestions) {
  // The same letter means different things by place: F alone is a temperature with its offset, so
  // -40 C gives -40 F, while in BTU/(LB*F) it is a bare degree step, which gives 4.1868. An error
  // position may lie one past the text: character 4 of the three in "FT/". In JSON, keys come in
  // alphabetical order, one typed value gives "result" and values from standard input a "results"
  // list, and lookup keeps its answer a string.
  ExpectCases({
      {{"convert", "3", "feet", "meters"}, "", 0, "0.9144 meters\n", ""},
      {{"convert", "1", "BTU/(LB*F)", "KJ/(KG*K)"}, "", 0, "4.1868 KJ/(KG*K)\n", ""},
      {{"convert", "-40", "C", "F"}, "", 0, "-40 F\n", ""},
      {{"convert", "1", "TW", "GW", "-t"}, "", 0, "1000\n", ""},
      {{"convert", "2", "TW", "GW", "--terse"}, "", 0, "2000\n", ""},
      {{"convert", "IN", "MM", "--terse"}, "1\n2\n", 0, "25.4\n50.8\n", ""},
      {{"convert", "1", "FT/", "M"}, "", 1, "", "expected a unit (at character 4 of 'FT/')"},
      {{"convert", "1", "MN", "N"}, "", 1, "", "ambiguous"},
      {{"convert", "1", "LBF/IN2", "LB/IN3"}, "", 1, "",
       "cannot convert LBF/IN2 (PRESSURE) to LB/IN3 (DENSITY)"},
      {{"convert", "1", "M/S3", "KG"}, "", 1, "", "cannot convert M/S3 (length time^-3) to KG"},
      {{"dimension", "BTU/(LB*F)"}, "", 0, "SPECIFIC HEAT\n", ""},
      {{"dimension", "M/S3"}, "", 0, "length time^-3\n", ""},
      {{"dimension", "N*M", "--verbose"}, "", 0,
       "ENERGY: length^2 mass time^-2; 1 N*M = 1 in SI units\n", ""},
      {{"dimension", "KG/(M"}, "", 1, "", "'(' without its ')'"},
      {{"units", "frequency"}, "", 0, "RAD/S\nHZ\nKHZ\nMHZ\nGHZ\nRPM\nRPS\nDEG/S\nRAD/MIN\n", ""},
      {{"search", "thermochemical"}, "", 0,
       "CAL\tENERGY\t1 calorie (International Table) = 4.1868 J exactly (CALTH is the "
       "thermochemical one)\n"
       "BTU\tENERGY\t1 BTU (International Table) = 1055.05585262 J exactly (BTUTH is the "
       "thermochemical one)\n"
       "CALTH\tENERGY\t1 thermochemical calorie = 4.184 J exactly\n"
       "KCALTH\tENERGY\t1 thermochemical kcal = 4184 J exactly\n"
       "BTUTH\tENERGY\t1 thermochemical BTU = 4.184 J x 453.59237 x 5/9 = 1054.3502644888... "
       "J\n",
       ""},
      {{"search", "no such words"}, "", 1, "", "no unit has 'no such words'"},
      {{"convert", "1", "TW", "GW", "--json"}, "", 0,
       "{\n  \"from\": \"TW\",\n  \"result\": 1000.0,\n  \"to\": \"GW\",\n  \"value\": 1.0\n}\n",
       ""},
      {{"convert", "TW", "GW", "--json"}, "1\n2.5\n", 0,
       "{\n  \"from\": \"TW\",\n  \"results\": [\n    {\n      \"result\": 1000.0,\n"
       "      \"value\": 1.0\n    },\n    {\n      \"result\": 2500.0,\n"
       "      \"value\": 2.5\n    }\n  ],\n  \"to\": \"GW\"\n}\n",
       ""},
      {{"lookup", "4/0", "AWG", "SQMM", "--json"}, "", 0,
       "{\n  \"entry\": \"4/0\",\n  \"from\": \"AWG\",\n  \"result\": \"120\",\n"
       "  \"to\": \"SQMM\"\n}\n",
       ""},
      {{"units", "electric current", "--json"}, "", 0,
       "{\n  \"make\": \"current\",\n  \"name\": \"ELECTRIC CURRENT\",\n  \"size\": \"1\",\n"
       "  \"units\": [\n"
       "    {\n      \"definition\": \"the ampere, SI base unit\",\n      \"factor\": 1.0,\n"
       "      \"name\": \"A\",\n      \"offset\": 0.0\n    },\n"
       "    {\n      \"definition\": \"1 mA (milliampere) = 0.001 A\",\n      \"factor\": 1000.0,\n"
       "      \"name\": \"MA\",\n      \"offset\": 0.0\n    },\n"
       "    {\n      \"definition\": \"1 kA = 1000 A\",\n      \"factor\": 0.001,\n"
       "      \"name\": \"KA\",\n      \"offset\": 0.0\n    }\n  ]\n}\n",
       ""},
  });
  // Suggestions only among units that convert to the other side, and never
  // the unit itself: PSU against a length has no near name; LBF/IN3 is near
  // LB/IN3 but that is a density, not a pressure.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"convert", "1", "M", "PSU"},
                                             {"convert", "1", "FTH2O", "FTH2O"},
                                             {"convert", "1", "KPA", "LBF/IN3"}}) {
    Result r = RunTool(args);
    // The status is checked as well because a run that succeeded would also print no suggestion,
    // and the check below would then pass for the wrong reason.
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
  }
  // The counterpart of the loop above: RPM is a frequency and HZ converts to it, so the near name
  // is offered.
  Result r = RunTool({"convert", "1", "HZZ", "RPM"});
  EXPECT_NE(r.err.find("did you mean HZ"), std::string::npos) << r.err;
  // Every unit's definition, with the convention of the ambiguous names.
  r = RunTool({"units", "--verbose"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("MASS:\n  KG  factor 1  the kilogram, SI base unit\n"), std::string::npos);
  // A factor counts units per base unit: one kilogram is 0.0011023... short tons, which is
  // 1/907.18474. It is printed with more digits than a double holds.
  EXPECT_NE(r.out.find("  TON  factor 0.001102311310924387903614869006725135169271  1 short "
                       "ton = 2000 lb (TON is the US short ton"),
            std::string::npos);
  // An offset is added after the factor. With factor 1 and offset 273.15, kelvins are counted from
  // degrees Celsius, so 0 degC is 273.15 K.
  EXPECT_NE(r.out.find("  KELVIN  factor 1  offset 273.15  T/K = t/degC + 273.15\n"),
            std::string::npos);
  // A gauge has no factor to show, as its conversions go through a table.
  EXPECT_NE(r.out.find("  AWG  (by table only)  American Wire Gauge"), std::string::npos);
  r = RunTool({"convert", "--help"});
  // The example must keep its quotes: a shell would otherwise treat the parentheses and the
  // asterisk as its own syntax.
  EXPECT_NE(r.out.find("mensura convert 1 \"BTU/(LB*F)\" \"KJ/(KG*K)\""), std::string::npos);
}

TEST(ToolOptions, PropsProjectBasisAndHelp) {
  const std::string data = kSource + "/data";
  // A project unit, with the project given with or without ".rvx".
  for (const std::string& project : {data + "/project-ip", data + "/project-ip.rvx"}) {
    // KFT is a thousand feet: 2.5 x 1000 x 0.3048 = 762 M. The option stands before the command
    // here and after it in the dimension run below; both places must work.
    Result r = RunTool({"--project", project, "convert", "2.5", "KFT", "M"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "762 M\n");
  }
  Result r = RunTool({"dimension", "KFT", "--project", data + "/project-ip"});
  EXPECT_EQ(r.out, "LENGTH\n");
  // Without the basis the water-column units are unknown.
  r = RunTool({"--basis", "", "convert", "1", "FTH2O", "PA"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown unit 'FTH2O'"), std::string::npos) << r.err;
  // Other properties, by option and by environment variable.
  TempDir tmp;
  // About the smallest properties that load: three empty headings, a map from unit to dimension,
  // and the factors. The factors count units per base, so x A is 10x B. A and B exist in this file
  // and not in the shipped data, so an answer in B shows which file was read.
  WriteFile(tmp / "mini.rvx",
            "[Equivalent Units ip]\n[Equivalent Units metric]\n[Units and dimensions]\n"
            "[BaseDimenUnitMap]\nA = \"D\"\nB = \"D\"\n[D]\nA = 1\nB = 10\n");
  r = RunTool({"--props", tmp / "mini", "--basis", "", "convert", "2", "A", "B"});
  EXPECT_EQ(r.out, "20 B\n") << r.err;
  const std::string env = "MENSURA_PROPS=" + Quote(tmp / "mini.rvx");
  // The variable holds the full file name where --props above had none. RunTool places this
  // assignment after its own removal of MENSURA_PROPS, so it takes effect.
  r = RunTool({"convert", "3", "A", "B"}, "", kFixtures, env);
  EXPECT_EQ(r.out, "30 B\n") << r.err;
  // The variable's file replaces the shipped units and does not add to them, so even FT is now
  // unknown.
  r = RunTool({"convert", "3", "FT", "M"}, "", kFixtures, env);
  EXPECT_EQ(r.status, 1);
  // Unreadable files are usage failures.
  ExpectCases({
      {{"--props", "/nonexistent/units", "convert", "1", "FT", "M"}, "", 2, "",
       "cannot read properties file /nonexistent/units.rvx"},
      {{"--project", "/nonexistent/p", "convert", "1", "FT", "M"}, "", 2, "",
       "cannot read project file"},
      {{"--project", "values", "convert", "1", "FT", "M"}, "", 2, "", "cannot load project file"},
      {{"--props"}, "", 2, "", "option --props needs a value"},
      {{}, "", 2, "", "usage: mensura"},
      {{"frobnicate"}, "", 2, "", "unknown command 'frobnicate'"},
      {{"convertt", "1", "FT", "M"}, "", 2, "", "did you mean convert?"},
  });
  Result help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  // With 0 as its start, rfind can match only at position 0, so this asks whether the text begins
  // with the usage line. Where the match fails, the result is npos.
  EXPECT_EQ(help.out.rfind("usage: mensura", 0), 0u);
  for (const char* command :
       {"convert", "lookup", "dimension", "units", "interp", "get", "set", "check"}) {
    Result h = RunTool({command, "--help"});
    EXPECT_EQ(h.status, 0) << command;
    // Each command's help must open with its own usage line, for example "usage: mensura [OPTIONS]
    // get".
    EXPECT_EQ(h.out.rfind(std::string("usage: mensura [OPTIONS] ") + command, 0), 0u) << h.out;
    Result h2 = RunTool({"help", command});
    // The two ways to ask for help must give the same text, byte for byte.
    EXPECT_EQ(h2.out, h.out);
  }
}

// Each data file the tool is given is refused with the reason it cannot be
// used, whichever file it is and whether a project is loaded or not; a basis
// without basis objects is no error.
TEST(ToolOptions, RefusedDataFilesSayWhy) {
  TempDir tmp;
  // A folder whose name ends in .rvx: given as "folder", the tool adds the ending and finds
  // something that exists but is no regular file, a different refusal from a missing one.
  std::filesystem::create_directory(tmp / "folder.rvx");
  const std::string project = kSource + "/data/project-ip";
  const std::string folder = tmp / "folder";
  // One fixture can play two parts: "values" parses, but as properties it lacks needed objects and
  // is refused, while as a basis it is accepted and 1 FT still gives 0.3048 M. With both project
  // and basis broken, the message expected is the one about the basis, so the order in which they
  // are reported is fixed here. Each refusal has status 2 and prints nothing as a result.
  ExpectCases({
      {{"--props", "syntax-error", "convert", "1", "FT", "M"}, "", 2, "",
       "cannot load properties file syntax-error.rvx: syntax-error.rvx:3:8: expected '=' after "
       "attribute name"},
      {{"--props", folder, "convert", "1", "FT", "M"}, "", 2, "",
       "cannot read properties file " + folder + ".rvx: not a regular file"},
      {{"--props", "values", "convert", "1", "FT", "M"}, "", 2, "",
       "cannot load properties file values.rvx: it lacks one of the objects"},
      {{"--props", "/nonexistent/units", "lookup", "4/0", "AWG", "SQMM"}, "", 2, "",
       "cannot read properties file /nonexistent/units.rvx: No such file or directory"},
      {{"--basis", "/nonexistent/b", "convert", "1", "FT", "M"}, "", 2, "",
       "cannot read basis file /nonexistent/b.rvx: No such file or directory"},
      {{"--basis", folder, "convert", "1", "FT", "M"}, "", 2, "",
       "cannot read basis file " + folder + ".rvx: not a regular file"},
      {{"--basis", "syntax-error", "dimension", "FT"}, "", 2, "",
       "cannot load basis file syntax-error.rvx:3:8:"},
      {{"--project", project, "--basis", "/nonexistent/b", "convert", "1", "FT", "M"}, "", 2, "",
       "cannot read basis file /nonexistent/b.rvx"},
      {{"--project", "syntax-error", "--basis", "syntax-error", "convert", "1", "FT", "M"}, "", 2,
       "", "cannot load basis file syntax-error.rvx:3:8:"},
      {{"--basis", "values", "convert", "1", "FT", "M"}, "", 0, "0.3048 M\n", ""},
  });
}

// An installed tool reads the data in PREFIX/share/mensura beside its
// PREFIX/bin, and names it by its canonical path when that folder is a
// symbolic link.
TEST(ToolOptions, InstalledToolFindsTheDataBesideIt) {
  TempDir tmp;
  const std::filesystem::path prefix = tmp / "prefix";
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "share" / "mensura");
  // A copy and not a link, so that the program's own path lies in this prefix and the data beside
  // it is what it finds.
  std::filesystem::copy_file(MENSURA_TOOL_PATH, prefix / "bin" / "mensura");
  // Units that the shipped data does not have: "20 B" can come from no other properties file.
  WriteFile((prefix / "share" / "mensura" / "units.rvx").string(),
            "[Equivalent Units ip]\n[Equivalent Units metric]\n[Units and dimensions]\n"
            "[BaseDimenUnitMap]\nA = \"D\"\nB = \"D\"\n[D]\nA = 1\nB = 10\n");
  const std::string tool = (prefix / "bin" / "mensura").string();
  // RunTool would start the built tool, so the copy is run directly. MENSURA_PROPS must still be
  // removed, or a value from the caller could name other properties than those beside the program.
  Result r = mensura::test::RunProgram("env -u MENSURA_PROPS ", tool, {"convert", "2", "A", "B"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "20 B\n");

  // The same layout with share/mensura a link to a folder elsewhere, whose
  // properties lack the tables: the message names the file where it is.
  const std::filesystem::path other = tmp / "prefix2";
  const std::filesystem::path real = tmp / "real";
  std::filesystem::create_directories(other / "bin");
  std::filesystem::create_directories(other / "share");
  std::filesystem::create_directories(real);
  std::filesystem::copy_file(MENSURA_TOOL_PATH, other / "bin" / "mensura");
  std::filesystem::create_directory_symlink(real, other / "share" / "mensura");
  // It parses but has none of the headings the tool needs. That is deliberate: the refusal is what
  // makes the tool print the file's name.
  WriteFile((real / "units.rvx").string(), "[D]\nA = 1\n");
  r = mensura::test::RunProgram("env -u MENSURA_PROPS ", (other / "bin" / "mensura").string(),
                                {"convert", "2", "A", "B"}, "");
  EXPECT_EQ(r.status, 2);
  // The folder is made canonical as well because the temporary folder may itself be reached
  // through a link; the expected path would then differ from the one the tool prints.
  const std::string file = (std::filesystem::canonical(real) / "units.rvx").string();
  EXPECT_NE(r.err.find("cannot load properties file " + file + ": it lacks"), std::string::npos)
      << r.err;
}

// The tool keeps an image of the properties' parse in its cache folder and
// takes it at the next start; a change of the file is seen at once, and
// `set` parses its file as always, making no image.
TEST(ToolOptions, ParseImagesFollowTheData) {
  TempDir tmp;
  // The test works on a copy of the shipped properties, since it rewrites the file halfway
  // through.
  const std::string units = ReadFile(kSource + "/data/units.rvx");
  const std::string props = tmp / "units.rvx";
  WriteFile(props, units);
  const std::string cache = tmp / "cache";
  // Gives the runs an empty cache of their own, so the images counted are theirs and the user's
  // cache is left alone.
  const std::string env = "XDG_CACHE_HOME=" + Quote(cache);
  // Counts the .img files in the tool's cache folder. The error code form of the iterator gives an
  // empty range when the folder does not exist, so that case counts 0 and does not throw.
  auto images = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache + "/mensura", ec))
      n += e.path().extension() == ".img";
    return n;
  };
  // The first run finds no image and leaves one; the second starts with it in place. The answer
  // must be the same both times, and the count must stay at 1.
  for (int run = 0; run < 2; ++run) {
    Result r = RunTool({"--props", props, "convert", "12", "FT", "M"}, "", kFixtures, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3.6576 M\n");
    EXPECT_EQ(images(), 1u);
  }
  // FT's factor in LENGTH becomes 2 units a metre: 12 FT is 6 M.
  std::string changed = units;
  // The search starts at the [LENGTH] heading so that an FT in an earlier object is not taken, and
  // the space after FT keeps out longer names such as FTUS. A missing heading gives npos, from
  // which the second search finds nothing either, so the assertion below covers both.
  const std::size_t ft = changed.find("\nFT ", changed.find("\n[LENGTH]\n"));
  ASSERT_NE(ft, std::string::npos);
  // The replaced part runs from the newline before FT up to, but not including, the next one.
  // Searching from ft + 1 steps over the first newline; from ft it would find that one and replace
  // nothing.
  changed.replace(ft, changed.find('\n', ft + 1) - ft, "\nFT = 2");
  WriteFile(props, changed);
  // Again two runs: the first must not answer from the old image, the second must agree with it.
  // 3.6576 M here would mean a stale parse.
  for (int run = 0; run < 2; ++run) {
    Result r = RunTool({"--props", props, "convert", "12", "FT", "M"}, "", kFixtures, env);
    EXPECT_EQ(r.out, "6 M\n") << r.err;
  }
  // The changed text got an image of its own, and the earlier one is still there.
  EXPECT_EQ(images(), 2u);
  WriteFile(tmp / "big.rvx", units);
  // The same full text for which convert left an image above, with a fresh cache folder. If no
  // folder appears, that is due to the command and not to the file.
  Result r = RunTool({"set", tmp / "big", "LENGTH", "FT", "3"}, "", kFixtures,
                     "XDG_CACHE_HOME=" + Quote(tmp / "cache2"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp / "cache2/mensura"));
}

TEST(ToolFiles, GetAndSet) {
  TempDir tmp;
  // The set runs write to this copy, while the get rows below read the fixture itself, which must
  // stay as it is for the other tests.
  WriteFile(tmp / "v.rvx", ReadFile(kFixtures + "/values.rvx"));
  // Object and attribute names match without regard to case, and the .rvx ending may be left out.
  // An attribute that is missing or holds no number gives status 1; a file that cannot be read or
  // parsed gives 2.
  ExpectCases({
      {{"get", "values.rvx", "Pump", "head"}, "", 0, "12.5 FT\n", ""},
      {{"get", "values", "pump", "FLOW"}, "", 0, "250 GPM\n", ""},
      {{"get", "values", "Pump", "spare"}, "", 0, "0 FT\n", ""},
      {{"get", "values", "Pump", "name"}, "", 1, "", "values.rvx:5: 'name' holds no number"},
      {{"get", "values", "Pump", "speed"}, "", 1, "", "no attribute 'speed' in object 'Pump'"},
      {{"get", "nonexistent", "Pump", "head"}, "", 2, "", "cannot read nonexistent.rvx"},
      {{"get", "syntax-error", "LENGTH", "FT"}, "", 2, "", "syntax-error.rvx:3:8:"},
  });
  // A value in metres lands in the attribute's feet, rounded.
  Result r = RunTool({"set", tmp / "v", "Pump", "head", "1", "M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3.28 FT\n");
  // Reads the file again in a new process, so it checks what was stored and not just what set
  // printed.
  EXPECT_EQ(RunTool({"get", tmp / "v", "Pump", "head"}).out, "3.28 FT\n");
  // A new attribute takes the unit given; a plain number has none.
  EXPECT_EQ(RunTool({"set", tmp / "v", "Pump", "power", "7.5", "KW"}).out, "7.5 KW\n");
  EXPECT_EQ(RunTool({"get", tmp / "v", "Pump", "power"}).out, "7.5 KW\n");
  EXPECT_EQ(RunTool({"set", tmp / "v", "Pump", "stages", "3"}).out, "3\n");
  EXPECT_EQ(RunTool({"get", tmp / "v", "Pump", "stages"}).out, "3\n");
  // Other lines are kept; a file that does not parse is never written.
  EXPECT_NE(ReadFile(tmp / "v.rvx").find("name = \"P-101\""), std::string::npos);
  const std::string broken = ReadFile(kFixtures + "/syntax-error.rvx");
  WriteFile(tmp / "bad.rvx", broken);
  r = RunTool({"set", tmp / "bad", "LENGTH", "M", "1"});
  EXPECT_EQ(r.status, 2);
  // Compared as a whole: a refused set must leave the broken file's bytes as they were.
  EXPECT_EQ(ReadFile(tmp / "bad.rvx"), broken);
  EXPECT_EQ(RunTool({"set", tmp / "v", "Pump", "head", "tall", "M"}).status, 2);
}

// Nothing the tool cannot do right passes as done: every such case is an
// error with its reason, and nothing is printed as a result.
TEST(ToolSoundness, FailuresAreNeverReportedAsSuccess) {
  // A number too small for a double is refused as firmly as one too large: 1e-400 would otherwise
  // become 0, whereas a typed 0 is fine. These have status 2, as the input is at fault. 1e308 M to
  // MM has valid input and a result of 1e311, past the largest double of about 1.8e308, so it has
  // status 1. Hexadecimal, nan and inf are turned away too, although C's own number parsing
  // accepts them.
  ExpectCases({
      {{"convert", "1e400", "FT", "M"}, "", 2, "", "beyond the range of a double: '1e400'"},
      {{"convert", "-1e400", "FT", "M"}, "", 2, "", "beyond the range of a double"},
      {{"convert", "1e-400", "FT", "M"}, "", 2, "", "beyond the range of a double: '1e-400'"},
      {{"convert", "nan", "FT", "M"}, "", 2, "", "not a finite number: 'nan'"},
      {{"convert", "inf", "FT", "M"}, "", 2, "", "not a finite number: 'inf'"},
      {{"convert", "0x10", "FT", "M"}, "", 2, "", "not a decimal number: '0x10'"},
      {{"convert", "-0X1p3", "FT", "M"}, "", 2, "", "not a decimal number"},
      {{"convert", "FT", "M"}, "1\n0x10\n", 2, "", "line 2: not a decimal number: '0x10'"},
      {{"convert", "FT", "M"}, "1\n2\n1e999\n", 2, "", "line 3: beyond the range of a double"},
      {{"convert", "0", "FT", "M"}, "", 0, "0 M\n", ""},
      {{"convert", "1e-300", "M", "M"}, "", 0, "1e-300 M\n", ""},
      {{"convert", "1e308", "M", "MM"}, "", 1, "", "the result is beyond the range of a double"},
      {{"convert", "1", "FOO", "FOO"}, "", 1, "", "unknown unit 'FOO'"},
      // A failing pair is told even without a value to convert.
      {{"convert", "FT", "KG"}, "", 1, "", "cannot convert FT (LENGTH) to KG (MASS)"},
      {{"interp", "Water Density", "150"}, "", 1, "",
       "150 is outside the listing of 'Water Density' (0 to 100)"},
      {{"interp", "Water Density", "-1"}, "", 1, "", "outside the listing"},
      {{"interp", "Air Density", "20"}, "", 2, "", "'Air Density' is a two-way listing"},
      {{"interp", "Water Density", "20", "PRESSURE", "100"}, "", 2, "", "one-way listing"},
      {{"interp", "Air Density", "100", "PRESSURE", "20"}, "", 1, "",
       "20 is outside the listing of 'Air Density - PRESSURE=-20' (80 to 120)"},
      {{"interp", "Air Density", "120", "PRESSURE", "100"}, "", 1, "", "outside the listing"},
      {{"interp", "Water Density", "inf"}, "", 2, "", "not a finite number"},
      {{"--basis", "syntax-error", "convert", "1", "FT", "M"}, "", 2, "",
       "cannot load basis file syntax-error.rvx:3:8: expected '=' after attribute name"},
      {{"--project", "syntax-error", "convert", "1", "FT", "M"}, "", 2, "",
       "cannot load project file syntax-error.rvx:3:8:"},
  });
  // Outside the listing on request: the value, and a warning.
  Result r = RunTool({"interp", "Water Density", "150", "--extrapolate"});
  // Extrapolation is a success with a warning on standard error, so output that is piped on holds
  // the value alone. The number itself is not fixed here, just its unit.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" KG/M3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warning: 150 is outside the listing"), std::string::npos) << r.err;
  r = RunTool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("mensura ") + MENSURA_VERSION + "\n");
}

// A gauge is one of the table's, typed by number or by name; an area gives
// the smallest gauge at least as large (areas from ASTM B258).
TEST(ToolSoundness, WireGauges) {
  // Gauges run from 4/0, numbered -3, to 40, so -4 is refused here and 41 in ToolConvert. Going
  // from area to gauge rounds towards the thicker wire: 5 MM2 takes 10 AWG with 5.26. Above 4/0
  // there is nothing to round to, so 250 KCMIL against its 211.6 has no answer, while an area
  // below the smallest gauge still gets 40 AWG.
  ExpectCases({
      {{"convert", "-4", "AWG", "MM2"}, "", 1, "", "no conversion of -4 from AWG to MM2"},
      {{"convert", "-100", "AWG", "MM2"}, "", 1, "", "no conversion of -100"},
      {{"convert", "10.06", "AWG", "MM2"}, "", 1, "", "no conversion of 10.06"},
      {{"convert", "5/0", "AWG", "MM2"}, "", 2, "", "not a number: '5/0'"},
      {{"convert", "0.55", "SQMM", "AWG"}, "", 0, "19 AWG\n", ""},  // 19 AWG: 0.653 mm2
      {{"convert", "3", "SQMM", "AWG"}, "", 0, "12 AWG\n", ""},     // 12 AWG: 3.31 mm2
      {{"convert", "5", "MM2", "AWG"}, "", 0, "10 AWG\n", ""},      // 10 AWG: 5.26 mm2
      {{"convert", "0.004", "MM2", "AWG"}, "", 0, "40 AWG\n", ""},  // 40 AWG: 0.00501 mm2
      {{"convert", "250", "KCMIL", "AWG"}, "", 1, "", "no conversion of 250 from KCMIL"},
      {{"convert", "211600", "CMIL", "AWG"}, "", 0, "-3 AWG\n", ""},  // 4/0 is 211600 cmil
      {{"convert", "4/0", "AWG", "CMIL"}, "", 0, "211600 CMIL\n", ""},
      {{"convert", "AWG", "SQMM"}, "0000\n1/0\n10\n", 0, "120 SQMM\n70 SQMM\n6 SQMM\n", ""},
  });
  // Every name of a gauge gives what its number gives.
  for (const auto& [name, number] : std::vector<std::pair<std::string, std::string>>{
           {"00", "-1"}, {"2/0", "-1"}, {"000", "-2"}, {"0000", "-3"}, {"1/0", "0"}}) {
    // The number of a gauge N/0 is 1 - N, so 2/0 is -1 and 4/0 is -3; a row of N zeros is a second
    // spelling of it. Comparing two runs avoids writing the areas down again.
    EXPECT_EQ(RunTool({"convert", name, "AWG", "MM2"}).out,
              RunTool({"convert", number, "AWG", "MM2"}).out)
        << name;
  }
}

TEST(ToolSoundness, SetRefusesWhatItCannotStoreAndShowsWhatItStored) {
  TempDir tmp;
  const std::string fixture = ReadFile(kFixtures + "/values.rvx");
  WriteFile(tmp / "v.rvx", fixture);
  // One refused set of Pump's head, which is held in FT. The value part alone varies, so a row
  // holds just what follows the attribute name on the command line.
  struct Refusal {
    std::vector<std::string> value;  // VALUE [UNIT]
    int status;
    std::string err;
  };
  // Units that do not fit or are not known give status 1, unusable numbers status 2, the same
  // split as in convert.
  const std::vector<Refusal> refusals = {
      {{"40", "PSI"}, 1, "cannot convert PSI (PRESSURE) to FT (LENGTH)"},
      {{"40", "KG"}, 1, "cannot convert KG (MASS) to FT (LENGTH)"},
      {{"5", "M3/H"}, 1, "cannot convert M3/H (VOLUME FLOW) to FT (LENGTH)"},
      {{"60", "FOO"}, 1, "unknown unit 'FOO'"},
      {{"1e400", "FT"}, 2, "beyond the range of a double"},
      {{"nan"}, 2, "not a finite number"},
      {{"0x10", "FT"}, 2, "not a decimal number"},
  };
  for (const Refusal& c : refusals) {
    std::vector<std::string> args = {"set", tmp / "v", "Pump", "head"};
    args.insert(args.end(), c.value.begin(), c.value.end());
    SCOPED_TRACE(c.value[0]);
    Result r = RunTool(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Checked after every refusal, byte for byte. It also means each row starts from the same
    // file.
    EXPECT_EQ(ReadFile(tmp / "v.rvx"), fixture);
  }
  // What is printed is what the file holds, whole.
  Result r = RunTool({"set", tmp / "v", "Pump", "leak", "1e-7", "M3/S"});
  // Leak is new to the object, so there is no unit to round into and the value is kept in full
  // with the unit given.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1e-07 M3/S\n");
  // A value with a unit is stored as a list of two texts. The number has the spelling that was
  // printed, 1e-07, not the 1e-7 that was typed.
  EXPECT_NE(ReadFile(tmp / "v.rvx").find("leak = [\"1e-07\", \"M3/S\"]"), std::string::npos);
  r = RunTool({"set", tmp / "v", "Pump", "flow", "123456789.12345679", "GPM"});
  EXPECT_EQ(r.out, "123456789 GPM\n");  // rounded into the attribute's unit
  // A new attribute without a unit keeps all sixteen digits, in contrast to flow above, which was
  // already there.
  r = RunTool({"set", tmp / "v", "Pump", "ratio", "0.3333333333333333"});
  EXPECT_EQ(r.out, "0.3333333333333333\n");
}

TEST(ToolCheck, FindsEachProblemWithItsLine) {
  // The whole output is compared with a stored listing, so the order and wording of the problems
  // count. The listing depends on the file being named without a folder, which works because the
  // run takes place in the fixture folder.
  Result r = RunTool({"check", "lint-bad.rvx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, ReadFile(kFixtures + "/lint-bad.expected"));
  // A project and basis file, against the shipped properties' units.
  r = RunTool({"check", "project-bad.rvx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, ReadFile(kFixtures + "/project-bad.expected"));
  r = RunTool({"check", "syntax-error.rvx"});
  // For check, a syntax error is a finding and not a failure: it goes to standard output with
  // status 1. Set and get give status 2 for the same file.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "syntax-error.rvx:3:8: expected '=' after attribute name\n");
  r = RunTool({"check", "nonexistent.rvx"});
  // A file that cannot be read was not checked at all, so this is status 2 with the reason on
  // standard error.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot read nonexistent.rvx"), std::string::npos);
  // Ties the shipped data to the checker: an edit of units.rvx that check objects to fails here.
  r = RunTool({"check", kSource + "/data/units.rvx"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("no problems"), std::string::npos);
}

}  // namespace
