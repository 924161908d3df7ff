// mensura: command-line conversions with the library's unit data.
//
// Exit status: 0 success; 1 a conversion or lookup that found nothing (or
// problems found by check); 2 bad usage or a file that cannot be read.
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "convert/convert.h"
#include "mensura.h"
#include "platform/objfile.h"
#include "platform/objfile_text.h"
#include "platform/parse_image.h"
#include "platform/slottree.h"
#include "state/state.h"

namespace {

using mensura::EqualsIgnoreCase;

constexpr int kOk = 0;
constexpr int kNotFound = 1;
constexpr int kUsage = 2;

// ---------------------------------------------------------------- usage --

struct Command {
  const char* name;
  const char* synopsis;
  const char* help;
};

const Command kCommands[] = {
    {"convert", "convert [VALUE] FROM TO [--round] [--digits N] [-t|--terse] [--json]",
     "Converts VALUE from unit FROM to unit TO and prints the result and TO.\n"
     "Without VALUE, converts every line of standard input (one number a line)\n"
     "and prints one result a line. --round applies the library's rounding\n"
     "rule; --digits N prints N significant digits instead of the shortest\n"
     "form that reads back as the same number; --terse prints the number\n"
     "alone. Offsets (temperatures) apply.\n"
     "\n"
     "Units are the data's names, other spellings and SI prefixes, or\n"
     "expressions of them (products * . - or a blank, quotients /, powers ^2\n"
     "or a trailing digit, parentheses):\n"
     "  mensura convert 3 feet meters\n"
     "  mensura convert 20 C F\n"
     "  mensura convert 1 GW MW\n"
     "  mensura convert 1 \"BTU/(LB*F)\" \"KJ/(KG*K)\"\n"
     "  mensura convert 62.4 LB/FT3 G/CM3\n"
     "  mensura convert 9.81 \"m/s^2\" FT/S2\n"
     "  mensura convert 1500 rpm \"rad/s\"\n"},
    {"lookup", "lookup ENTRY FROM TO [--json]",
     "Translates ENTRY of unit FROM's column of the pair's lookup table into\n"
     "unit TO's entry, comparing texts (wire sizes: lookup 4/0 AWG SQMM).\n"},
    {"dimension", "dimension UNIT [--verbose]",
     "Prints the dimension of UNIT, a name or an expression; for a make that no\n"
     "dimension names, the make in base quantities (length time^-3). --verbose\n"
     "adds the make and the size of one UNIT in SI units.\n"},
    {"units", "units [DIMENSION] [--verbose] [--json]",
     "Lists every dimension with its units, or the units of DIMENSION.\n"
     "--verbose prints each unit's factor, offset and definition, which says\n"
     "the convention a name follows (TON, GAL, CAL, HP, BTU, THERM, MMHG).\n"},
    {"search", "search TEXT",
     "Lists the units whose name or definition holds TEXT (letter case\n"
     "ignored): name, dimension and definition, tab-separated.\n"},
    {"interp", "interp OBJECT X [SECOND Y] [--extrapolate]",
     "Interpolates the listing object OBJECT of the properties at X; with\n"
     "SECOND and Y, the two-way table OBJECT at (X, Y), the objects\n"
     "\"OBJECT - SECOND=T\" holding the second variable. A point outside the\n"
     "listing is refused unless --extrapolate is given (then a warning is\n"
     "printed). The result is followed by the listing's unit when it has one.\n"},
    {"get", "get FILE OBJECT ATTRIBUTE",
     "Prints the number and unit held by ATTRIBUTE of OBJECT in FILE.\n"},
    {"set", "set FILE OBJECT ATTRIBUTE VALUE [UNIT]",
     "Writes VALUE into ATTRIBUTE of OBJECT in FILE. With UNIT the value is\n"
     "converted to the unit the attribute already carries (rounded), or\n"
     "written with UNIT when it carries none; without UNIT a plain number is\n"
     "written. Prints what was written.\n"},
    {"check", "check FILE",
     "Parses FILE and checks it: units without factors, lookup attributes\n"
     "without usable tables, listings out of order or without ordinates,\n"
     "equivalent units naming unknown units; in project and basis files,\n"
     "definitions and selections naming units the properties do not know.\n"
     "Prints file:line: problem lines; exit status 1 when there is any.\n"},
};

const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

void Usage(FILE* out) {
  std::fputs("usage: mensura [OPTIONS] COMMAND ARGS...\n\ncommands:\n", out);
  for (const Command& c : kCommands) std::fprintf(out, "  %s\n", c.synopsis);
  std::fputs(
      "\noptions:\n"
      "  --props PATH     properties file (default: $MENSURA_PROPS, else the shipped data)\n"
      "  --project PATH   project file (units of measure, definitions, selections)\n"
      "  --basis PATH     basis file (default: the shipped basis; '' for none)\n"
      "  --verbose, -v    units, dimension: definitions, makes and sizes\n"
      "  --terse, -t      convert: the number alone\n"
      "  --json           convert, lookup, units: the answer as JSON\n"
      "  --help           this text; COMMAND --help for one command\n"
      "  --version        the version\n"
      "\nexit status: 0 done, 1 nothing found, 2 bad usage or unreadable file\n",
      out);
}

void CommandHelp(const Command& c, FILE* out) {
  std::fprintf(out, "usage: mensura [OPTIONS] %s\n\n%s", c.synopsis, c.help);
}

// -------------------------------------------------------------- helpers --

// TEXT with its control bytes shown as \xHH, so that nothing a file or an
// argument holds can drive the terminal.
std::string Escaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// At most the first 64 bytes of an input a message quotes ("..." after a cut).
std::string Shown(std::string_view text) {
  constexpr std::size_t kShownMax = 64;
  if (text.size() <= kShownMax) return std::string(text);
  return std::string(text.substr(0, kShownMax)) + "...";
}

void Fail(const std::string& text) {
  std::fprintf(stderr, "mensura: %s\n", Escaped(text).c_str());
}

std::string WithExtension(const std::string& path) {
  if (mensura::objfile_has_extension(path)) return path;
  return path + std::string(mensura::kObjectFileExtension);
}

std::string WithoutExtension(const std::string& path) {
  if (mensura::objfile_has_extension(path))
    return path.substr(0, path.size() - mensura::kObjectFileExtension.size());
  return path;
}

bool IsFile(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// Whether FILE may be read as an object file by the library's own rules (a
// regular file, not larger than the limit): else false, *WHY = "FILE:
// reason" and errno set (ENOENT for a missing file).
bool Readable(const std::string& file, std::string* why) {
  struct stat st;
  int fd = mensura::OpenObjectFile(file, &st, why);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string RealDir(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// Whether PATH is a folder and not a symbolic link: under a canonical
// parent such a path is canonical too, without realpath's readlink of every
// component.
bool PlainFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the shipped data lives: next to an installed tool (PREFIX/bin and
// PREFIX/share/mensura), else the configured install folder; a tool run
// from its build folder uses the source tree's data. Worked out once: the
// kernel's name of the running file is already canonical, so the build
// folder (made canonical when the tool was configured) is a plain string
// comparison.
const std::string& DefaultDataDir() {
  static const std::string found = [] {
#ifdef MENSURA_BUILD_TOOL_DIR
    // The name the tool was started by, after the working folder when it is
    // relative, tells a run from the build folder without the kernel's name
    // of the file (a readlink of /proc/self/exe costs some microseconds): a
    // name that reads as the canonical folder is in it.
    if (const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) {
      std::string name = started;
      if (name[0] != '/') {
        char cwd[PATH_MAX];
        name = ::getcwd(cwd, sizeof cwd) && cwd[0] == '/' ? std::string(cwd) + "/" + name : "";
      }
      const std::size_t slash = name.rfind('/');
      if (slash != std::string::npos && name.compare(0, slash, MENSURA_BUILD_TOOL_DIR) == 0 &&
          slash == std::strlen(MENSURA_BUILD_TOOL_DIR))
        return std::string(MENSURA_SOURCE_DATA_DIR);
    }
#endif
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir;
    if (n > 0) {
      exe[n] = '\0';
      dir = exe;
      dir = dir.substr(0, dir.rfind('/'));
    }
#ifdef MENSURA_BUILD_TOOL_DIR
    if (!dir.empty() && dir == MENSURA_BUILD_TOOL_DIR) return std::string(MENSURA_SOURCE_DATA_DIR);
#endif
    if (!dir.empty()) {
      const std::string prefix = dir.substr(0, dir.rfind('/'));
      const std::string beside = prefix + "/share/mensura";
      if (IsFile(beside + "/units.rvx")) {
        if (PlainFolder(prefix + "/share") && PlainFolder(beside)) return beside;
        return RealDir(beside);
      }
    }
#ifdef MENSURA_INSTALL_DATA_DIR
    if (IsFile(std::string(MENSURA_INSTALL_DATA_DIR) + "/units.rvx"))
      return std::string(MENSURA_INSTALL_DATA_DIR);
#endif
    return std::string(MENSURA_SOURCE_DATA_DIR);
  }();
  return found;
}

// Reads TEXT (blanks around it allowed) as one finite decimal number; else
// false with the reason ("not a number: '12x'"). Hexadecimal, infinities,
// NaN and numbers beyond the range of a double are refused, as object
// files refuse them: a typed value never turns into another.
bool ParseNumber(const std::string& text, double* value, std::string* why) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t' || *begin == '\r') ++begin;
  std::string trimmed(begin);
  while (!trimmed.empty() &&
         (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r'))
    trimmed.pop_back();
  const std::string quoted = "'" + Shown(text) + "'";
  if (trimmed.empty()) {
    *why = "not a number: " + quoted;
    return false;
  }
  const std::size_t digits = trimmed[0] == '-' || trimmed[0] == '+' ? 1 : 0;
  if (trimmed.size() > digits + 1 && trimmed[digits] == '0' &&
      (trimmed[digits + 1] == 'x' || trimmed[digits + 1] == 'X')) {
    *why = "not a decimal number: " + quoted;
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(trimmed.c_str(), &end);
  if (!end || *end != '\0') {
    *why = "not a number: " + quoted;
    return false;
  }
  if (!std::isfinite(v)) {
    *why = (std::isnan(v) || errno != ERANGE ? "not a finite number: "
                                              : "beyond the range of a double: ") +
           quoted;
    return false;
  }
  if (errno == ERANGE && v == 0.0) {
    // Too small for a double, but not zero: refused rather than read as 0.
    bool nonzero = false;
    for (const char* p = trimmed.c_str(); *p && *p != 'e' && *p != 'E'; ++p)
      nonzero = nonzero || (*p >= '1' && *p <= '9');
    if (nonzero) {
      *why = "beyond the range of a double: " + quoted;
      return false;
    }
  }
  *value = v;
  return true;
}

bool ParseDouble(const std::string& text, double* value) {
  std::string why;
  return ParseNumber(text, value, &why);
}

std::string FormatNumber(double v, int digits) {
  char buf[64];
  if (digits > 0) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Edit distance between A and B, letter case ignored: Levenshtein when
// SUBSTITUTION is 1; with 2, only insertions and deletions count.
std::size_t EditDistance(std::string_view a, std::string_view b, std::size_t substitution) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : substitution;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

// "; did you mean A or B?" from the CANDIDATES nearest to NAME by edit
// distance (ties broken by insertions and deletions alone, so FTT suggests
// FT before FT2), or "" when none is near.
std::string Suggest(std::string_view name, const std::vector<std::string>& candidates) {
  using Score = std::pair<std::size_t, std::size_t>;
  const std::size_t limit = std::max<std::size_t>(2, name.size() / 2);
  Score best{std::string::npos, std::string::npos};
  std::vector<std::string> nearest;
  for (const std::string& c : candidates) {
    // The distance is at least the difference in length: a name that far
    // off is never suggested, and a file of long names costs nothing here.
    if (c.size() > name.size() + limit || name.size() > c.size() + limit) continue;
    Score s{EditDistance(name, c, 1), EditDistance(name, c, 2)};
    if (s < best) {
      best = s;
      nearest.clear();
    }
    if (s == best && nearest.size() < 3 &&
        std::find_if(nearest.begin(), nearest.end(), [&](const std::string& n) {
          return EqualsIgnoreCase(n, c);
        }) == nearest.end())
      nearest.push_back(c);
  }
  if (nearest.empty() || best.first > limit) return "";
  std::string out = "; did you mean ";
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    if (i > 0) out += i + 1 == nearest.size() ? " or " : ", ";
    out += nearest[i];
  }
  return out + "?";
}

// JSON output (--json): one document and a line feed; texts that are not
// UTF-8 are written with their bytes replaced, never refused.
std::string JsonText(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The whole text of a query export (units_list_dimensions, ...), "" for a
// refusal.
template <typename Query>
std::string QueryText(Query query) {
  std::size_t need = query(nullptr, 0);
  if (need == 0) return {};
  std::string text(need, '\0');
  if (query(text.data(), need) != need) return {};
  text.resize(need - 1);
  return text;
}

// The records of a query's text: lines of tab-separated fields.
std::vector<std::vector<std::string>> Records(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    std::vector<std::string> fields;
    std::size_t f = start;
    while (true) {
      std::size_t tab = text.find('\t', f);
      if (tab == std::string::npos || tab > lf) tab = lf;
      fields.push_back(text.substr(f, tab - f));
      if (tab == lf) break;
      f = tab + 1;
    }
    out.push_back(std::move(fields));
    start = lf + 1;
  }
  return out;
}

std::vector<std::string> DimensionNames() {
  std::vector<std::string> out;
  for (auto& r : Records(QueryText([](char* b, std::size_t n) { return units_list_dimensions(b, n); })))
    out.push_back(r[0]);
  return out;
}

// The units of DIMENSION: name, factor, offset, definition.
std::vector<std::vector<std::string>> UnitRecords(const std::string& dimension) {
  return Records(QueryText(
      [&](char* b, std::size_t n) { return units_list_units(dimension.c_str(), b, n); }));
}

std::vector<std::string> AllUnits() {
  std::vector<std::string> out;
  for (const std::string& d : DimensionNames())
    for (auto& r : UnitRecords(d)) out.push_back(r[0]);
  return out;
}

// The units UNIT converts to; empty when it means no unit.
std::vector<std::string> ConvertibleUnits(const std::string& unit) {
  std::vector<std::string> out;
  for (auto& r : Records(QueryText(
           [&](char* b, std::size_t n) { return units_list_convertible(unit.c_str(), b, n); })))
    out.push_back(r[0]);
  return out;
}

// The record of units_unit_make for UNIT (dimension, make, size), empty
// when it means no unit.
std::vector<std::string> MakeOf(const std::string& unit) {
  auto r = Records(QueryText([&](char* b, std::size_t n) { return units_unit_make(unit.c_str(), b, n); }));
  return r.empty() ? std::vector<std::string>() : r[0];
}

const char* DimensionOf(const char* unit) {
  return mensura::slottree_get_value(mensura::base_dimen_unit_map, unit);
}

// "unknown unit 'X'" with the nearest names that could stand in its place:
// the units that convert to OTHER (the other side of a conversion) when it
// means a unit, else every unit. A unit never suggests itself, and a pair
// of one name twice gets no suggestion.
std::string UnknownUnit(const std::string& unit, const std::string& other = "") {
  std::string head = "unknown unit '" + unit + "'";
  if (!other.empty() && EqualsIgnoreCase(unit, other)) return head;
  std::vector<std::string> candidates;
  if (!other.empty() && !MakeOf(other).empty()) {
    candidates = ConvertibleUnits(other);
    candidates.push_back(other);
  } else {
    candidates = AllUnits();
  }
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [&](const std::string& c) { return EqualsIgnoreCase(c, unit); }),
                   candidates.end());
  return head + Suggest(unit, candidates);
}

// ------------------------------------------------------------- options --

struct Options {
  std::string props;
  std::string project;
  std::string basis;
  bool basis_given = false;
  bool round = false;
  bool extrapolate = false;
  int digits = 0;
  bool help = false;
  bool version = false;
  bool verbose = false;
  bool terse = false;
  bool json = false;
  std::vector<std::string> args;  // command first
};

// True for an argument that is a value, not an option: "-40", "-.5".
bool LooksNegative(const char* arg) {
  return arg[0] == '-' && (std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.');
}

bool ParseOptions(int argc, char** argv, Options* o) {
  bool positional_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (positional_only || a.empty() || a[0] != '-' || LooksNegative(argv[i]) || a == "-") {
      o->args.push_back(a);
      continue;
    }
    if (a == "--") {
      positional_only = true;
      continue;
    }
    auto value = [&](std::string* out) {
      std::size_t eq = a.find('=');
      if (eq != std::string::npos) {
        *out = a.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) {
        Fail("option " + a + " needs a value");
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string name = a.substr(0, a.find('='));
    if (name == "--help" || name == "-h") {
      o->help = true;
    } else if (name == "--version") {
      o->version = true;
    } else if (name == "--props") {
      if (!value(&o->props)) return false;
    } else if (name == "--project") {
      if (!value(&o->project)) return false;
    } else if (name == "--basis") {
      if (!value(&o->basis)) return false;
      o->basis_given = true;
    } else if (name == "--verbose" || name == "-v") {
      o->verbose = true;
    } else if (name == "--terse" || name == "-t") {
      o->terse = true;
    } else if (name == "--json") {
      o->json = true;
    } else if (name == "--round") {
      o->round = true;
    } else if (name == "--extrapolate") {
      o->extrapolate = true;
    } else if (name == "--digits") {
      std::string d;
      if (!value(&d)) return false;
      char* end = nullptr;
      long n = std::strtol(d.c_str(), &end, 10);
      if (d.empty() || *end || n < 1 || n > 17) {
        Fail("--digits takes a whole number from 1 to 17, not '" + d + "'");
        return false;
      }
      o->digits = static_cast<int>(n);
    } else {
      Fail("unknown option '" + a + "'");
      return false;
    }
  }
  return true;
}

// The properties the options name: --props, else $MENSURA_PROPS, else the
// shipped data.
std::string PropsPath(const Options& o) {
  if (!o.props.empty()) return o.props;
  const char* env = std::getenv("MENSURA_PROPS");
  return env && *env ? env : DefaultDataDir() + "/units";
}

// False (reported as "cannot load KIND file file:line:column: reason")
// when FILE does not parse.
bool Parses(const char* kind, const std::string& file) {
  mensura::ObjDocument doc;
  std::string error;
  if (mensura::ParseObjectFile(file, &doc, &error)) return true;
  Fail(std::string("cannot load ") + kind + " file " + error);
  return false;
}

// Whether the basis tables hold anything (a basis that cannot be read or
// parsed loads as an empty one).
bool BasisLoaded() {
  return mensura::basis_definitions != nullptr || mensura::basis_substituted != nullptr;
}

// Loads the properties, the basis and the project the options name. The
// files are read once, by the library: the tool's own checks, which say why
// a file is refused, run only when the library's load failed or came out
// empty.
bool LoadData(const Options& o) {
  const std::string props = WithoutExtension(PropsPath(o));
  std::string unreadable;
  if (!units_initialize(props.c_str())) {
    std::string why = units_last_error();
    if (!Readable(props + ".rvx", &unreadable)) {
      Fail("cannot read properties file " + unreadable);
      return false;
    }
    Fail("cannot load properties file " + props + ".rvx: " +
         (why.empty() ? "it lacks one of the objects \"Equivalent Units ip\", \"Equivalent "
                        "Units metric\", \"Units and dimensions\", \"BaseDimenUnitMap\""
                      : why));
    return false;
  }
  std::string basis;
  if (o.basis_given) {
    basis = WithoutExtension(o.basis);
  } else {
    basis = DefaultDataDir() + "/basis";
  }
  // Why a basis is refused: it cannot be read, or it does not parse (the
  // library reads such a basis as an empty one; the tool says so, with the
  // place, rather than report its units unknown).
  auto basis_refused = [&] {
    if (!Readable(basis + ".rvx", &unreadable)) {
      Fail("cannot read basis file " + unreadable);
      return true;
    }
    return !Parses("basis", basis + ".rvx");
  };
  if (o.project.empty()) {
    units_load_basis_only(basis.c_str());
    // A shipped basis that is not there is none (asked only when the load
    // came out empty: one system call less at every start).
    return basis.empty() || BasisLoaded() || (!o.basis_given && !IsFile(basis + ".rvx")) ||
           !basis_refused();
  }
  if (!o.basis_given && !IsFile(basis + ".rvx")) basis.clear();
  // The basis is told about before the project.
  if (!basis.empty() && basis_refused()) return false;
  if (IsFile(WithExtension(o.project)) && !Parses("project", WithExtension(o.project)))
    return false;
  std::string project = WithoutExtension(o.project);
  if (!Readable(project + ".rvx", &unreadable)) {
    Fail("cannot read project file " + unreadable);
    return false;
  }
  if (!units_load_project(project.c_str(), basis.c_str())) {
    std::string why = units_last_error();
    Fail("cannot load project file " + project + ".rvx: " +
         (why.empty() ? "no \"units of measure\" object with a \"unit type\"" : why));
    return false;
  }
  return true;
}

// Keeps the properties file open from before units_initialize to the end
// of a command that only reads it: the library's later opens (units_open,
// each conversion) then reuse the one parse without a stat, and no change
// watches are set up for a file this process reads once. A failed open
// leaves the error to units_initialize, which tries again.
class PropsHold {
 public:
  explicit PropsHold(const Options& o) : path_(WithoutExtension(PropsPath(o))), open_(path_.c_str(), false) {}

 private:
  std::string path_;
  mensura::ObjOpen open_;
};

// ------------------------------------------------------------- convert --

bool FitsName(const std::string& s) { return !s.empty() && s.size() < MENSURA_NAME_MAX; }

// The driver's own resolution of both units (names that fit), to tell why a
// conversion would write nothing before it is made.
mensura::Resolution Resolve(const std::string& from, const std::string& to) {
  mensura::Resolution r;
  mensura::resolve_conversion_units(from.c_str(), to.c_str(), &r);
  return r;
}

// For a unit without a factor, the units it converts with by table:
// " (AWG converts only by table: to MM2, CMIL; from CMIL)", or "".
std::string TableHint(const std::string& from, const std::string& to) {
  mensura::Resolution r = Resolve(from, to);
  const char* dim = DimensionOf(r.from);
  if (!dim) return {};
  mensura::CBSTree* attrs = nullptr;
  {
    mensura::ObjOpen file(mensura::pxprop_file_path, false);
    if (file.opened()) attrs = mensura::lo_tree_load(mensura::pxprop_file_path, dim);
  }
  if (!attrs) return {};
  std::string hint;
  for (const char* unit : {r.from, r.to}) {
    if (attrs->Find(unit)) continue;  // it has a factor
    std::string targets, sources;
    const std::string head = std::string(unit) + "_TO_";
    const std::string tail = std::string("_TO_") + unit + "_LOOKUP";
    for (std::size_t i = 0; i < attrs->Count(); ++i) {
      std::string name = attrs->At(i).Info();
      if (name.size() < 7 || !EqualsIgnoreCase(name.substr(name.size() - 7), "_LOOKUP"))
        continue;
      if (EqualsIgnoreCase(name.substr(0, head.size()), head))
        targets += (targets.empty() ? "" : ", ") +
                   name.substr(head.size(), name.size() - head.size() - 7);
      else if (name.size() > tail.size() &&
               EqualsIgnoreCase(name.substr(name.size() - tail.size()), tail))
        sources += (sources.empty() ? "" : ", ") + name.substr(0, name.size() - tail.size());
    }
    hint = std::string(" (") + unit + " converts only by table";
    if (!targets.empty()) hint += ": to " + targets;
    if (!sources.empty()) hint += (targets.empty() ? ": from " : "; from ") + sources;
    hint += ")";
    break;
  }
  mensura::slottree_delete(attrs);
  return hint;
}

// The reason a checked conversion of FROM to TO gave STATUS, in the tool's
// words; VALUE is the number it failed on.
std::string ConvertProblem(int status, const std::string& from, const std::string& to,
                           double value) {
  mensura::Resolution r = Resolve(from, to);
  const char* df = DimensionOf(r.from);
  const char* dt = DimensionOf(r.to);
  // The library's sentence without its "cannot convert ...: " head.
  std::string why = units_last_error();
  std::size_t colon = why.find(": ");
  why = colon == std::string::npos ? why : why.substr(colon + 2);
  // A text read as typed (an expression, an alias) fails with the library's
  // own sentence: where the text fails and why.
  const bool typed_reason = why.rfind("no table knows", 0) != 0 &&
                            why.find("has no factor") == std::string::npos;
  auto unknown = [&](const std::string& given, const char* resolved, const std::string& other) {
    if (typed_reason) return why;
    return EqualsIgnoreCase(resolved, given.c_str())
               ? UnknownUnit(given, other)
               : "unit '" + given + "' rests on unknown unit '" + resolved + "'";
  };
  // A side as the dimension or make it has: "(PRESSURE)", "(length time^-3)".
  auto kind = [](const std::string& unit, const char* dimension) {
    if (dimension) return std::string(dimension);
    std::vector<std::string> m = MakeOf(unit);
    if (m.empty()) return std::string("?");
    return m[0].empty() ? m[1] : m[0];
  };
  switch (status) {
    case UNITS_UNKNOWN_FROM:
      if (!df) return unknown(from, r.from, to);
      break;
    case UNITS_UNKNOWN_TO:
      if (!dt) return unknown(to, r.to, from);
      break;
    case UNITS_DIMENSION_MISMATCH:
      return "cannot convert " + from + " (" + kind(from, df) + ") to " + to + " (" +
             kind(to, dt) + ")";
    case UNITS_OUTSIDE_TABLE:
      return "no conversion of " + FormatNumber(value, 0) + " from " + from + " to " + to + ": " +
             why;
    default:
      return why;
  }
  // A unit of a dimension that has no factor for it: it converts by table.
  return "no conversion of " + FormatNumber(value, 0) + " from " + from + " to " + to +
         TableHint(from, to);
}

// A value typed as an entry of the pair's lookup table that is no plain
// number ("4/0") or would read as another number ("00" is a gauge, not 0):
// true with the entry's counterpart as *RESULT.
bool TableEntry(const std::string& from, const std::string& to, const std::string& text,
                double* result) {
  double plain;
  const bool zeros = text.size() > 1 && text[0] == '0' &&
                     text.find_first_not_of("0123456789") == std::string::npos;
  if (!zeros && ParseDouble(text, &plain)) return false;
  if (text.size() >= MENSURA_ELEMENT_MAX) return false;
  char out[MENSURA_ELEMENT_MAX] = "";
  if (!units_factor_ver2_lookup_WireSizes(from.c_str(), to.c_str(), text.c_str(), out))
    return false;
  return ParseDouble(out, result);
}

int RunConvert(const Options& o) {
  const std::vector<std::string>& a = o.args;
  if (a.size() != 3 && a.size() != 4) {
    CommandHelp(*FindCommand("convert"), stderr);
    return kUsage;
  }
  const bool from_stdin = a.size() == 3;
  double probe;
  if (from_stdin && ParseDouble(a[1], &probe)) {
    // "convert 12 FT": a value with one unit, not two units for standard input.
    Fail("convert " + a[1] + " " + a[2] + ": missing the unit to convert to");
    CommandHelp(*FindCommand("convert"), stderr);
    return kUsage;
  }
  const std::string& from = a[a.size() - 2];
  const std::string& to = a[a.size() - 1];
  if (!FitsName(from) || !FitsName(to)) {
    Fail("unit names must have 1 to " + std::to_string(MENSURA_NAME_MAX - 1) + " characters");
    return kUsage;
  }
  // The typed values, as texts: a table entry such as a gauge name is read
  // once the data is loaded.
  std::vector<std::string> texts;
  if (!from_stdin) {
    texts.push_back(a[1]);
  } else {
    // Read with stdio rather than iostreams: a tool that includes
    // <iostream> sets up the C++ locales at every start, even for one value.
    char* buffer = nullptr;
    std::size_t room = 0;
    std::size_t number = 0;
    bool bad = false;
    try {
      for (;;) {
        errno = 0;
        const ssize_t n = ::getline(&buffer, &room, stdin);
        if (n < 0) break;
        ++number;
        std::string_view line(buffer, static_cast<std::size_t>(n));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        // A NUL would end the text early: "1\0junk" must not read as 1.
        if (line.find('\0') != std::string_view::npos) {
          Fail("line " + std::to_string(number) + ": NUL byte in the line");
          bad = true;
          continue;
        }
        texts.emplace_back(line);
      }
    } catch (...) {
      std::free(buffer);
      throw;
    }
    // The end of the input leaves errno alone; a line too long for memory
    // is reported like any other lack of memory.
    const bool failed = errno == ENOMEM;
    std::free(buffer);
    if (failed) throw std::bad_alloc();
    if (bad) return kUsage;
  }
  PropsHold hold(o);
  if (!LoadData(o)) return kUsage;
  std::vector<double> values(texts.size());
  std::vector<bool> entry(texts.size(), false);  // values[i] is already the result
  bool bad = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (TableEntry(from, to, texts[i], &values[i])) {
      entry[i] = true;
      continue;
    }
    std::string why;
    if (!ParseNumber(texts[i], &values[i], &why)) {
      Fail((from_stdin ? "line " + std::to_string(i + 1) + ": " : std::string()) + why);
      bad = true;
    }
  }
  if (bad) return kUsage;
  auto exit_status = [](int status) {
    return status == UNITS_BAD_ARGUMENT || status == UNITS_NO_MEMORY ||
                   status == UNITS_NO_PROPERTIES
               ? kUsage
               : kNotFound;
  };
  // The pair first, so that a wrong unit is told even without values.
  double none = 0.0;
  int pair = units_convert_many(from.c_str(), to.c_str(), &none, &none, 0, nullptr, "b", nullptr);
  if (pair != UNITS_OK) {
    Fail(ConvertProblem(pair, from, to, values.empty() ? 0.0 : values[0]));
    return exit_status(pair);
  }
  const char* rounding = o.round ? "round" : "";
  const bool held = units_open() != 0;  // one read of the properties for all values
  int status = kOk;
  std::string text;
  nlohmann::json results = nlohmann::json::array();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (entry[i]) {
      text += FormatNumber(values[i], o.digits) + (o.terse ? "" : " " + to) + "\n";
      results.push_back({{"value", texts[i]}, {"result", values[i]}});
      continue;
    }
    double out;
    // From the decimal as typed: "233.15" K is exactly -40 F, where the
    // double nearest 233.15 is not.
    int result = units_convert_text(from.c_str(), to.c_str(), texts[i].c_str(), &out, rounding, "b");
    if (result != UNITS_OK) {
      Fail((from_stdin ? "line " + std::to_string(i + 1) + ": " : std::string()) +
           ConvertProblem(result, from, to, values[i]));
      status = std::max(status, exit_status(result));
      continue;
    }
    text += FormatNumber(out, o.digits) + (o.terse ? "" : " " + to) + "\n";
    results.push_back({{"value", values[i]}, {"result", out}});
  }
  if (held) units_close();
  if (status != kOk) return status;
  if (o.json) {
    nlohmann::json answer = {{"from", from}, {"to", to}};
    if (from_stdin) {
      answer["results"] = results;
    } else {
      answer["value"] = results[0]["value"];
      answer["result"] = results[0]["result"];
    }
    text = JsonText(answer);
  }
  std::fputs(text.c_str(), stdout);
  return kOk;
}

// --------------------------------------------------------------- lookup --

int RunLookup(const Options& o) {
  const std::vector<std::string>& a = o.args;
  if (a.size() != 4) {
    CommandHelp(*FindCommand("lookup"), stderr);
    return kUsage;
  }
  const std::string& entry = a[1];
  const std::string& from = a[2];
  const std::string& to = a[3];
  if (!FitsName(from) || !FitsName(to) || entry.size() >= MENSURA_ELEMENT_MAX) {
    Fail("unit names or entry too long");
    return kUsage;
  }
  if (!LoadData(o)) return kUsage;
  const char* df = DimensionOf(from.c_str());
  const char* dt = DimensionOf(to.c_str());
  if (!df || !dt) {
    Fail(!df ? UnknownUnit(from, to) : UnknownUnit(to, from));
    return kNotFound;
  }
  if (!EqualsIgnoreCase(df, dt)) {
    Fail("no table between " + from + " (" + df + ") and " + to + " (" + dt + ")");
    return kNotFound;
  }
  char out[MENSURA_ELEMENT_MAX] = "";
  // A "nan" row marks what the table does not answer (a gap between gauges).
  if (units_factor_ver2_lookup_WireSizes(from.c_str(), to.c_str(), entry.c_str(), out) &&
      !EqualsIgnoreCase(out, "nan")) {
    if (o.json)
      std::fputs(JsonText({{"entry", entry}, {"from", from}, {"to", to}, {"result", out}}).c_str(),
                 stdout);
    else
      std::printf("%s %s\n", out, to.c_str());
    return kOk;
  }
  if (entry == out && !EqualsIgnoreCase(out, "nan"))
    Fail("no lookup table from " + from + " to " + to);
  else
    Fail("'" + entry + "' is not an entry of the " + from + " to " + to + " table");
  return kNotFound;
}

// ------------------------------------------------------ dimension, units --

int RunDimension(const Options& o) {
  if (o.args.size() != 2) {
    CommandHelp(*FindCommand("dimension"), stderr);
    return kUsage;
  }
  const std::string& unit = o.args[1];
  if (!FitsName(unit)) {
    Fail("unit name too long");
    return kUsage;
  }
  if (!LoadData(o)) return kUsage;
  std::vector<std::string> make = MakeOf(unit);
  if (make.empty()) {
    std::string why = units_last_error();
    const std::string prefix = unit + "[";
    const mensura::CBSTree* basis = mensura::basis_definitions;
    for (std::size_t i = 0; basis && i < basis->Count(); ++i) {
      if (std::strncmp(basis->At(i).Info(), prefix.c_str(), prefix.size()) == 0) {
        Fail("'" + unit + "' is a basis unit: its dimension depends on the unit it is "
             "converted against");
        return kNotFound;
      }
    }
    if (why.find("unknown unit '" + unit + "'") != std::string::npos)
      Fail(UnknownUnit(unit));
    else
      Fail(why);
    return kNotFound;
  }
  // The dimension's name; for a make that no dimension names, the make.
  std::string text = make[0].empty() ? make[1] : make[0];
  if (o.verbose && !make[1].empty())
    text += (make[0].empty() ? "" : ": " + make[1]) + "; 1 " + unit + " = " + make[2] +
            " in SI units";
  std::printf("%s\n", text.c_str());
  return kOk;
}

// Prints one unit of a listing: its name, and with --verbose its factor,
// offset and definition.
void PrintUnit(const std::vector<std::string>& u, bool verbose) {
  if (!verbose) {
    std::printf("%s\n", u[0].c_str());
    return;
  }
  std::string line = u[0];
  line += u[1].empty() ? "  (by table only)" : "  factor " + u[1];
  if (u.size() > 2 && !u[2].empty()) line += "  offset " + u[2];
  if (u.size() > 3 && !u[3].empty()) line += "  " + u[3];
  std::printf("%s\n", line.c_str());
}

int RunUnits(const Options& o) {
  if (o.args.size() > 2) {
    CommandHelp(*FindCommand("units"), stderr);
    return kUsage;
  }
  if (!LoadData(o)) return kUsage;
  std::vector<std::string> dims = DimensionNames();
  if (o.json) {
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::vector<std::string>> records =
        Records(QueryText([](char* b, std::size_t n) { return units_list_dimensions(b, n); }));
    for (const std::vector<std::string>& d : records) {
      if (o.args.size() == 2 && !EqualsIgnoreCase(d[0], o.args[1])) continue;
      nlohmann::json units = nlohmann::json::array();
      for (auto& u : UnitRecords(d[0])) {
        nlohmann::json unit = {{"name", u[0]}, {"definition", u.size() > 3 ? u[3] : ""}};
        double number;
        unit["factor"] = !u[1].empty() && ParseDouble(u[1], &number) ? nlohmann::json(number)
                                                                     : nlohmann::json();
        unit["offset"] = u.size() > 2 && !u[2].empty() && ParseDouble(u[2], &number) ? number : 0.0;
        units.push_back(unit);
      }
      if (units.empty()) continue;
      list.push_back({{"name", d[0]},
                      {"make", d.size() > 1 ? d[1] : ""},
                      {"size", d.size() > 2 ? d[2] : ""},
                      {"units", units}});
    }
    if (o.args.size() == 2 && list.empty()) {
      Fail("unknown dimension '" + o.args[1] + "'" + Suggest(o.args[1], dims));
      return kNotFound;
    }
    std::fputs(JsonText(o.args.size() == 2 ? list[0] : nlohmann::json{{"dimensions", list}})
                   .c_str(),
               stdout);
    return kOk;
  }
  if (o.args.size() == 1) {
    for (const std::string& d : dims) {
      std::vector<std::vector<std::string>> units = UnitRecords(d);
      if (units.empty()) continue;
      if (o.verbose) {
        std::printf("%s:\n", d.c_str());
        for (auto& u : units) {
          std::printf("  ");
          PrintUnit(u, true);
        }
        continue;
      }
      std::printf("%s:", d.c_str());
      for (auto& u : units) std::printf(" %s", u[0].c_str());
      std::printf("\n");
    }
    return kOk;
  }
  for (const std::string& d : dims) {
    if (!EqualsIgnoreCase(d, o.args[1])) continue;
    for (auto& u : UnitRecords(d)) PrintUnit(u, o.verbose);
    return kOk;
  }
  Fail("unknown dimension '" + o.args[1] + "'" + Suggest(o.args[1], dims));
  return kNotFound;
}

// The units whose name or definition holds TEXT, letter case ignored.
int RunSearch(const Options& o) {
  if (o.args.size() != 2 || o.args[1].empty()) {
    CommandHelp(*FindCommand("search"), stderr);
    return kUsage;
  }
  if (!LoadData(o)) return kUsage;
  auto upper = [](std::string t) {
    for (char& c : t)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return t;
  };
  const std::string want = upper(o.args[1]);
  std::size_t found = 0;
  for (const std::string& d : DimensionNames()) {
    for (auto& u : UnitRecords(d)) {
      const std::string definition = u.size() > 3 ? u[3] : std::string();
      if (upper(u[0]).find(want) == std::string::npos &&
          upper(definition).find(want) == std::string::npos)
        continue;
      ++found;
      std::printf("%s\t%s\t%s\n", u[0].c_str(), d.c_str(), definition.c_str());
    }
  }
  if (found == 0) {
    Fail("no unit has '" + o.args[1] + "' in its name or definition");
    return kNotFound;
  }
  return kOk;
}

// --------------------------------------------------------------- interp --

void CollectMessage(const char* message, void* context) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(message);
}

std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A listing object of the properties: its abscissas in order, their texts,
// whether it holds its ordinates (one-way) or names the objects of a
// second variable (two-way), and its "Unit" attribute, if any.
struct Listing {
  std::vector<double> xs;
  std::vector<std::string> texts;
  bool one_way = true;
  std::string unit;
};

bool ReadListing(const std::string& object, Listing* l) {
  const char* path = mensura::pxprop_file_path;
  mensura::ObjOpen file(path, false);
  if (!file.opened()) return false;
  char text[MENSURA_FIELD_MAX];
  if (!mensura::objfile_read_text(path, object.c_str(), "Listing", text, sizeof text, ""))
    return false;
  std::string list = text;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::string element = list.substr(start, end - start);
    double v;
    if (!element.empty() && ParseDouble(element, &v)) {
      l->xs.push_back(v);
      l->texts.push_back(element);
    }
    start = end + 1;
  }
  l->one_way = false;
  for (const std::string& t : l->texts) {
    if (mensura::objfile_read_text(path, object.c_str(), t.c_str(), text, sizeof text, ""))
      l->one_way = true;
  }
  if (mensura::objfile_read_text(path, object.c_str(), "Unit", text, sizeof text, ""))
    l->unit = text;
  return true;
}

int RunInterp(const Options& o) {
  const std::vector<std::string>& a = o.args;
  if (a.size() != 3 && a.size() != 5) {
    CommandHelp(*FindCommand("interp"), stderr);
    return kUsage;
  }
  double x, y = 0;
  std::string why;
  if (!ParseNumber(a[2], &x, &why) || (a.size() == 5 && !ParseNumber(a[4], &y, &why))) {
    Fail(why);
    return kUsage;
  }
  if (!LoadData(o)) return kUsage;
  Listing base;
  if (ReadListing(a[1], &base)) {
    if (base.one_way != (a.size() == 3)) {
      Fail("interp: '" + a[1] + "' is a " + (base.one_way ? "one" : "two") +
           "-way listing: give " + (base.one_way ? "X alone" : "X, SECOND and Y"));
      return kUsage;
    }
    std::vector<std::pair<std::string, double>> points = {{a[1], x}};
    std::vector<Listing> seconds;
    if (!base.one_way) {
      // Every "BASE - SECOND=T" is interpolated at Y.
      for (const std::string& t : base.texts) {
        Listing second;
        const std::string name = a[1] + " - " + a[3] + "=" + t;
        if (!ReadListing(name, &second)) {
          Fail("interp: no listing object for '" + name + "'");
          return kNotFound;
        }
        if (!second.xs.empty() && (y < second.xs.front() || y > second.xs.back())) {
          points.push_back({name, y});
          seconds.push_back(second);
          break;
        }
      }
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Listing& l = i == 0 ? base : seconds[i - 1];
      const double at = points[i].second;
      if (l.xs.empty() || (at >= l.xs.front() && at <= l.xs.back())) continue;
      const std::string where = FormatNumber(at, 0) + " is outside the listing of '" +
                                points[i].first + "' (" + FormatNumber(l.xs.front(), 0) +
                                " to " + FormatNumber(l.xs.back(), 0) + ")";
      if (!o.extrapolate) {
        Fail("interp: " + where + "; --extrapolate to extrapolate");
        return kNotFound;
      }
      Fail("warning: " + where + ": extrapolated");
    }
  }
  std::vector<std::string> messages;
  units_set_message_handler(&CollectMessage, &messages);
  double r = a.size() == 3 ? poly_get_from_object(a[1].c_str(), x)
                           : poly_get_from_objects(a[1].c_str(), a[3].c_str(), x, y);
  units_set_message_handler(nullptr, nullptr);
  if (!messages.empty()) {
    std::string text = Trim(messages.front());
    if (text == "Error in object name" || text == "Error in object names")
      text = "no listing object for '" + a[1] + "'";
    else if (text == "Error in interpolation")
      text = "the listing of '" + a[1] + "' has fewer than 3 values";
    Fail("interp: " + text);
    return kNotFound;
  }
  std::string text = FormatNumber(r, o.digits);
  if (!base.unit.empty()) text += " " + base.unit;
  std::printf("%s\n", text.c_str());
  return kOk;
}

// ------------------------------------------------------------- get, set --

// Parses FILE; false (reported) when it exists and does not parse, or is
// missing and MUST_EXIST.
bool ReadDocument(const std::string& path, bool must_exist, mensura::ObjDocument* doc) {
  std::string file = WithExtension(path);
  std::string why;
  if (!Readable(file, &why)) {
    if (!must_exist && errno == ENOENT) return true;
    Fail("cannot read " + why);
    return false;
  }
  std::string error;
  if (!mensura::ParseObjectFile(file, doc, &error)) {
    Fail(error);
    return false;
  }
  return true;
}

// Prints the number and unit attribute A[3] of object A[2] in file A[1]
// holds, as the file has it now.
int ShowValue(const Options& o, const std::vector<std::string>& a) {
  mensura::ObjDocument doc;
  if (!ReadDocument(a[1], true, &doc)) return kUsage;
  const mensura::ObjAttribute* attr = doc.Find(a[2], a[3]);
  if (!attr) {
    Fail(WithExtension(a[1]) + ": no attribute '" + a[3] + "' in object '" + a[2] + "'");
    return kNotFound;
  }
  double number = 0;
  char unit[MENSURA_NAME_MAX] = "";
  std::string unit_text;
  if (ob_get_number_and_units(a[1].c_str(), a[2].c_str(), a[3].c_str(), &number, unit)) {
    unit_text = unit;
  } else {
    // The library refuses a listed 0 ("0.000000\nFT"); the tool shows it.
    const std::string t = attr->text.str();
    std::size_t lf = t.find('\n');
    if (lf == std::string::npos || t.find('\n', lf + 1) != std::string::npos ||
        !ParseDouble(t.substr(0, lf), &number) || number != 0.0) {
      Fail(WithExtension(a[1]) + ":" + std::to_string(attr->line) + ": '" + a[3] +
           "' holds no number with a unit");
      return kNotFound;
    }
    unit_text = t.substr(lf + 1);
  }
  std::string text = FormatNumber(number, o.digits);
  if (!unit_text.empty()) text += " " + unit_text;
  std::printf("%s\n", text.c_str());
  return kOk;
}

int RunGet(const Options& o) {
  if (o.args.size() != 4) {
    CommandHelp(*FindCommand("get"), stderr);
    return kUsage;
  }
  return ShowValue(o, o.args);
}

int RunSet(const Options& o) {
  const std::vector<std::string>& a = o.args;
  if (a.size() != 5 && a.size() != 6) {
    CommandHelp(*FindCommand("set"), stderr);
    return kUsage;
  }
  double value;
  std::string number_problem;
  if (!ParseNumber(a[4], &value, &number_problem)) {
    Fail(number_problem);
    return kUsage;
  }
  mensura::ObjDocument doc;
  if (!ReadDocument(a[1], false, &doc)) return kUsage;
  const std::string file = WithExtension(a[1]);
  if (a.size() == 6) {
    if (!FitsName(a[5])) {
      Fail("unit names must have 1 to " + std::to_string(MENSURA_NAME_MAX - 1) + " characters");
      return kUsage;
    }
    // It would be stored as a list of three and read back as another unit.
    if (a[5].find('\n') != std::string::npos) {
      Fail("a unit name cannot hold a line feed");
      return kUsage;
    }
    if (!LoadData(o)) return kUsage;
    // A unit that does not convert into the attribute's own is refused
    // before anything is written.
    double held = 0;
    char held_unit[MENSURA_NAME_MAX] = "";
    ob_get_number_and_units(a[1].c_str(), a[2].c_str(), a[3].c_str(), &held, held_unit);
    if (held_unit[0] && !EqualsIgnoreCase(held_unit, a[5].c_str())) {
      double probe;
      int status = units_convert(a[5].c_str(), held_unit, &value, &probe, "round", "b");
      if (status != UNITS_OK) {
        Fail(ConvertProblem(status, a[5], held_unit, value) + "; " + file +
             " is unchanged (the attribute holds " + held_unit + ")");
        return status == UNITS_BAD_ARGUMENT || status == UNITS_NO_MEMORY ||
                       status == UNITS_NO_PROPERTIES
                   ? kUsage
                   : kNotFound;
      }
    }
    double written = 0;
    char unit[MENSURA_NAME_MAX] = "";
    if (!ob_adjust_and_add(a[1].c_str(), a[2].c_str(), a[3].c_str(), value, a[5].c_str(),
                           &written, unit)) {
      std::string why = units_last_error();
      Fail("cannot write " + file + (why.empty() ? "" : ": " + why));
      return kUsage;
    }
    // What was stored, as the file now holds it.
    return ShowValue(o, a);
  }
  mensura::ObjOpen open(a[1].c_str(), true);
  int ok = open.opened()
               ? mensura::objfile_write_number(a[1].c_str(), a[2].c_str(), a[3].c_str(), value)
               : 0;
  if (!open.Close()) ok = 0;
  if (!ok) {
    std::string why = units_last_error();
    Fail("cannot write " + file + (why.empty() ? "" : ": " + why));
    return kUsage;
  }
  return ShowValue(o, a);
}

// ---------------------------------------------------------------- check --

int RunCheck(const Options& o) {
  if (o.args.size() != 2) {
    CommandHelp(*FindCommand("check"), stderr);
    return kUsage;
  }
  const std::string file = WithExtension(o.args[1]);
  std::string why;
  if (!Readable(file, &why)) {
    Fail("cannot read " + why);
    return kUsage;
  }
  mensura::ObjDocument doc;
  std::string error;
  if (!mensura::ParseObjectFile(file, &doc, &error)) {
    std::printf("%s\n", Escaped(error).c_str());
    return kNotFound;
  }
  // A project or basis file is checked against the properties' unit names.
  mensura::ObjDocument props;
  bool have_props = false;
  if (doc.FindObject("BaseDimenUnitMap") == mensura::ObjDocument::kNone) {
    std::string ignored;
    have_props = mensura::ParseObjectFile(WithExtension(PropsPath(o)), &props, &ignored);
  }
  std::vector<mensura::tool::Problem> problems =
      mensura::tool::CheckDocument(doc, have_props ? &props : nullptr);
  // Names in the problems come from the file: escaped, and a line cut short.
  constexpr std::size_t kLineMax = 512;
  for (const mensura::tool::Problem& p : problems) {
    std::string text = Escaped(p.text);
    if (text.size() > kLineMax) text = text.substr(0, kLineMax) + "...";
    std::printf("%s:%d: %s\n", Escaped(file).c_str(), p.line, text.c_str());
  }
  if (!problems.empty()) return kNotFound;
  std::printf("%s: %zu objects, no problems\n", Escaped(file).c_str(), doc.size());
  return kOk;
}

int Main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return kUsage;
  if (o.version) {
    std::printf("mensura %s\n", units_version());
    return kOk;
  }
  if (o.args.empty()) {
    Usage(o.help ? stdout : stderr);
    return o.help ? kOk : kUsage;
  }
  const Command* c = FindCommand(o.args[0]);
  if (o.args[0] == "help") {
    const Command* about = o.args.size() > 1 ? FindCommand(o.args[1]) : nullptr;
    if (about)
      CommandHelp(*about, stdout);
    else
      Usage(stdout);
    return kOk;
  }
  if (!c) {
    std::vector<std::string> names;
    for (const Command& k : kCommands) names.emplace_back(k.name);
    Fail("unknown command '" + Shown(o.args[0]) + "'" + Suggest(o.args[0], names));
    return kUsage;
  }
  if (o.help) {
    CommandHelp(*c, stdout);
    return kOk;
  }
  std::string_view name = c->name;
  // A command that only reads takes a data file's checked parse
  // image, or leaves one for the next start (docs/architecture.md, "Parse
  // images"); `set` and `check` parse as always.
  if (name != "set" && name != "check") mensura::parse_image_enable();
  int status;
  if (name == "convert") status = RunConvert(o);
  else if (name == "lookup") status = RunLookup(o);
  else if (name == "dimension") status = RunDimension(o);
  else if (name == "units") status = RunUnits(o);
  else if (name == "search") status = RunSearch(o);
  else if (name == "interp") status = RunInterp(o);
  else if (name == "get") status = RunGet(o);
  else if (name == "set") status = RunSet(o);
  else status = RunCheck(o);
  // A command that wrote nothing has nothing to commit: its tables and
  // parses go with the process, as freeing them one by one costs more than
  // a conversion. `set` ends the library's state in full, held writes and
  // all. The sanitizer build ends it always, so that its leak check sees
  // every command's memory released.
#ifndef MENSURA_TOOL_FULL_TEARDOWN
  if (name == "set")
#endif
    units_terminate();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Running out of memory (a huge input, a low limit) is reported, never an
  // abort.
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    Fail("out of memory");
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return kUsage;
}
