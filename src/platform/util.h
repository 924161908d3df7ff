// Utility routines: file existence, the message routine, number reading and
// the three rounding routines of the "round" rule.
#pragma once
#include "mensura.h"

namespace mensura {

// An ASCII decimal digit, whatever the locale.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Non-zero when PATH names an existing regular file.
int ffile_exists(const char* path);

// Shows one message: through the host's handler when one is installed, else
// on standard error followed by a line feed. Returns the message's length.
int m_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// While one lives, m_printf sends nothing from this thread (a trial run of
// code whose messages are sent when it runs for real).
class MessagesMuted {
 public:
  MessagesMuted();
  ~MessagesMuted();
  MessagesMuted(const MessagesMuted&) = delete;
  MessagesMuted& operator=(const MessagesMuted&) = delete;
};
// Installs the host's message handler (null: standard error again).
void set_message_handler(units_message_handler handler, void* context);

// Reads the whole of TEXT (blanks around it allowed) as a number into *OUT
// and returns 0; returns non-zero, leaving *OUT unchanged, when TEXT is not
// exactly one number.
int convert_todouble(const char* text, double* out);

// Rounds to a whole number, halves away from zero.
double round_half_away(double value);
// Writes VALUE rounded to FIGURES significant decimal figures: the double
// nearest the decimal result (1.23456 to 3 figures is exactly 1.23).
void round_to_figures(double value, int figures, double* out);
void round_to_two_figures(double value, double* out);

}  // namespace mensura

#include <cstddef>
#include <string>
#include <string_view>

namespace mensura {

// strtod and atof in the C locale, whatever locale the host has set.
double c_strtod(const char* text, char** end);
double c_atof(const char* text);
// strtod's reading (C locale) of TEXT, which need not end in a NUL: leading
// blanks skipped, the longest numeric prefix taken, 0 when there is none.
double c_strtod_view(std::string_view text);
// Releases the C locale the two above use (made again when next needed).
// Only when no other thread can be reading a number: the library's unload.
void release_c_locale();
// vsnprintf in the C locale ("%f" always writes a decimal point).
int c_snprintf(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The shortest text that reads back as the same double ("0.1", "1e+300",
// "inf", "-inf", "nan"), NUL-terminated; BUFFER must hold 32 bytes.
// Returns the length.
std::size_t format_shortest(double value, char* buffer);
// The same text as a string, for messages and records.
std::string shortest_text(double value);

}  // namespace mensura
