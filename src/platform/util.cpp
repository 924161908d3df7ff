#include "platform/util.h"

#include <locale.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "mensura.h"

namespace mensura {

namespace {

// The installed handler and its context, replaced as one. Deliveries hold
// the read side of DELIVERY while they call it; a change takes the write
// side once the new pair is in, so that when it returns no other thread is
// still inside the old handler. The default lock kind lets a handler's own
// message (a nested read) through while a change waits.
struct Handler {
  units_message_handler function;
  void* context;
};
std::atomic<const Handler*> g_handler{nullptr};
pthread_rwlock_t g_delivery = PTHREAD_RWLOCK_INITIALIZER;
thread_local int t_delivering = 0;
thread_local int t_muted = 0;

// Made on first use (the first of two threads making it at once keeps its
// own) and released when the library is unloaded, not by units_terminate:
// other threads may be reading numbers at that moment.
std::atomic<locale_t> g_c_locale{static_cast<locale_t>(nullptr)};

locale_t CLocale() {
  locale_t loc = g_c_locale.load(std::memory_order_acquire);
  if (loc) return loc;
  locale_t fresh = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (g_c_locale.compare_exchange_strong(loc, fresh, std::memory_order_acq_rel)) return fresh;
  freelocale(fresh);
  return loc;
}

// What the library made for itself here goes when it is unloaded (dlclose,
// or the end of the process after the host's own exit handlers).
struct ReleasedAtUnload {
  ~ReleasedAtUnload() {
    release_c_locale();
    delete g_handler.exchange(nullptr);
  }
} g_released_at_unload;

}  // namespace

int ffile_exists(const char* path) {
  if (!path || !*path) return 0;
  struct stat st;
  return (stat(path, &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}

MessagesMuted::MessagesMuted() { ++t_muted; }
MessagesMuted::~MessagesMuted() { --t_muted; }

int m_printf(const char* format, ...) {
  if (!format || t_muted > 0) return 0;
  char stack[512];
  std::string heap;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(stack, sizeof stack, format, ap);
  va_end(ap);
  if (n < 0) return 0;
  const char* text = stack;
  if (static_cast<std::size_t>(n) >= sizeof stack) {
    heap.resize(static_cast<std::size_t>(n) + 1);
    va_start(ap, format);
    std::vsnprintf(heap.data(), heap.size(), format, ap);
    va_end(ap);
    text = heap.c_str();
  }
  pthread_rwlock_rdlock(&g_delivery);
  const Handler* handler = g_handler.load(std::memory_order_acquire);
  if (handler && handler->function) {
    ++t_delivering;
    handler->function(text, handler->context);
    --t_delivering;
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
  pthread_rwlock_unlock(&g_delivery);
  return n;
}

double c_strtod(const char* text, char** end) {
  if (!text) {
    if (end) *end = nullptr;
    return 0.0;
  }
  return strtod_l(text, end, CLocale());
}

double c_atof(const char* text) { return text ? c_strtod(text, nullptr) : 0.0; }

double c_strtod_view(std::string_view text) {
  char stack[256];
  if (text.size() < sizeof stack) {
    std::memcpy(stack, text.data(), text.size());
    stack[text.size()] = '\0';
    return c_strtod(stack, nullptr);
  }
  return c_strtod(std::string(text).c_str(), nullptr);
}

int c_snprintf(char* buffer, std::size_t size, const char* format, ...) {
  locale_t old = uselocale(CLocale());
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  uselocale(old);
  return n;
}

std::size_t format_shortest(double value, char* buffer) {
  if (std::isnan(value)) {
    std::memcpy(buffer, "nan", 4);
    return 3;
  }
  auto res = std::to_chars(buffer, buffer + 31, value);
  *res.ptr = '\0';
  return static_cast<std::size_t>(res.ptr - buffer);
}

std::string shortest_text(double value) {
  char text[32];
  format_shortest(value, text);
  return text;
}

int convert_todouble(const char* text, double* out) {
  if (!text || !out) return 1;
  char* end = nullptr;
  double v = c_strtod(text, &end);
  if (end == text) return 1;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0') return 1;
  *out = v;
  return 0;
}

double round_half_away(double value) { return std::round(value); }

void round_to_figures(double value, int figures, double* out) {
  if (!out) return;
  if (!std::isfinite(value) || value == 0.0) {
    *out = value;
    return;
  }
  if (figures < 1) figures = 1;
  if (figures > 17) figures = 17;
  // Decimal rounding of the exact binary value, halves away from zero, read
  // back as the double nearest the decimal result (no scaling drift). Forty
  // digits show any difference from a tie: a double that is not a tie is at
  // least one unit in its 17th figure away from one.
  char text[64];
  c_snprintf(text, sizeof text, "%.40e", std::fabs(value));
  unsigned long long mantissa = static_cast<unsigned long long>(text[0] - '0');
  for (int i = 1; i < figures; ++i) mantissa = mantissa * 10 + (text[i + 1] - '0');
  char next = text[figures + 1];  // the first digit dropped
  if (next >= '5') ++mantissa;
  int exponent = std::atoi(std::strchr(text, 'e') + 1) - (figures - 1);
  char rounded[64];
  c_snprintf(rounded, sizeof rounded, "%s%llue%d", value < 0 ? "-" : "", mantissa, exponent);
  *out = c_strtod(rounded, nullptr);
}

void round_to_two_figures(double value, double* out) { round_to_figures(value, 2, out); }

void release_c_locale() {
  if (locale_t loc = g_c_locale.exchange(static_cast<locale_t>(nullptr))) freelocale(loc);
}

void set_message_handler(units_message_handler handler, void* context) {
  const Handler* fresh = nullptr;
  if (handler) {
    fresh = new (std::nothrow) Handler{handler, context};
    if (!fresh) return;  // no memory: the old handler stays
  }
  const Handler* old = g_handler.exchange(fresh, std::memory_order_acq_rel);
  // From inside a handler this thread cannot wait for deliveries to end
  // (its own is one): the old pair is then kept, never freed under a reader.
  if (t_delivering > 0) return;
  pthread_rwlock_wrlock(&g_delivery);
  pthread_rwlock_unlock(&g_delivery);
  delete old;
}

}  // namespace mensura
