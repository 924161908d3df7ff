#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "interp/interp.h"
#include "platform/limits.h"
#include "platform/objfile.h"
#include "platform/per_thread.h"
#include "platform/util.h"
#include "state/guard.h"
#include "state/lifecycle.h"

namespace mensura {

namespace {

// What this thread read of listing objects of the properties file while it
// was held open (docs/threads.md): per object, the "Listing" read and the
// ordinate read of each of its elements (and of ""), all under one hold of
// the file's lock. It answers as the file would while the state generation
// and the file's version stay as recorded, so an interpolation then takes
// no lock.
struct ListingReads {
  bool listing_read = false;
  std::string listing;
  std::unordered_map<std::string, double> ordinates;  // attributes that read
  std::unordered_map<std::string, bool> tried;        // every element, read or not
};

struct ListingMemo {
  std::uint64_t generation = 0;
  std::uint64_t version = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> watch;
  std::unordered_map<std::string, ListingReads> objects;
};

constexpr std::size_t kMemoObjectsMax = 256;  // more are forgotten, not refused

thread_local ListingMemo* t_memo = nullptr;

void FreeMemo(void* memo) {
  delete static_cast<ListingMemo*>(memo);
  t_memo = nullptr;
}

ThreadExitKey& MemoKey() {
  static ThreadExitKey key(FreeMemo);
  return key;
}

// This thread's reads of OBJECT, when certainly current; else null.
const ListingReads* Remembered(const char* object) {
  const ListingMemo* m = t_memo;
  if (!m || !object || m->version == 0 || m->generation != state_generation() ||
      m->watch->load(std::memory_order_acquire) != m->version)
    return nullptr;
  auto it = m->objects.find(object);
  return it == m->objects.end() ? nullptr : &it->second;
}

// Reads OBJECT's listing and ordinates under one hold of the file's lock
// and keeps them, when the file PATH (the properties path of state
// generation GENERATION) is held open. Best effort: out of memory, nothing
// is kept.
void Remember(const char* path, const char* object, std::uint64_t generation) {
  if (!object) return;
  try {
    ObjSession session(path);
    if (!session.View(path).base) return;  // not held open: read afresh each time
    if (state_generation() != generation) return;
    ListingReads reads;
    char listing[kFieldMax];
    double unused = 0.0;
    reads.listing_read =
        objfile_read_text_number(path, object, "Listing", listing, sizeof listing, &unused, "");
    if (reads.listing_read) reads.listing = listing;
    std::string_view rest = reads.listing;
    auto note = [&](std::string_view element) {
      std::string name(element);
      double y = 0.0;
      if (objfile_read_number(path, object, name.c_str(), &y, "")) reads.ordinates[name] = y;
      reads.tried[name] = true;
    };
    note("");
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      note(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (!t_memo) {
      t_memo = new ListingMemo;
      MemoKey().Set(t_memo);
    }
    ListingMemo& m = *t_memo;
    const std::uint64_t version = session.version();
    if (m.version != version || m.generation != generation ||
        m.objects.size() >= kMemoObjectsMax) {
      m.objects.clear();
      m.version = version;
      m.generation = generation;
      m.watch = session.watch();
    }
    m.objects[object] = std::move(reads);
  } catch (...) {
  }
}

// InterpolateObject from this thread's remembered reads; false, having done
// nothing, when a text to read was not remembered.
bool InterpolateRemembered(const ListingReads& reads, double x, double* result) {
  char listing[kFieldMax];
  listing[0] = '\0';
  if (reads.listing_read) {
    std::memcpy(listing, reads.listing.c_str(), reads.listing.size() + 1);
  }
  double x1 = 0.0, x2 = 0.0, x3 = 0.0;
  char t1[kFieldMax], t2[kFieldMax], t3[kFieldMax];
  // The chosen texts are elements of the listing (or ""), all remembered;
  // checked first, so that a message is never sent twice.
  {
    char copy[kFieldMax];
    std::memcpy(copy, listing, sizeof copy);
    double a = 0.0, b = 0.0, c = 0.0;
    char u1[kFieldMax], u2[kFieldMax], u3[kFieldMax];
    MessagesMuted muted;
    poly_get_low_high(copy, x, &a, &b, &c, u1, u2, u3);
    if (!reads.tried.count(u1) || !reads.tried.count(u2) || !reads.tried.count(u3)) return false;
  }
  if (!reads.listing_read) m_printf(" Error in object name ");
  poly_get_low_high(listing, x, &x1, &x2, &x3, t1, t2, t3);
  auto ordinate = [&](const char* text) {
    auto it = reads.ordinates.find(text);
    return it == reads.ordinates.end() ? 0.0 : it->second;
  };
  const double y1 = ordinate(t1);
  if (x1 == x2) {
    *result = y1;
    return true;
  }
  const double y2 = ordinate(t2);
  const double y3 = ordinate(t3);
  *result = poly_get(x1, y1, x2, y2, x3, y3, x);
  return true;
}

// Interpolates the listing object OBJECT of the properties file PATH at X.
// A null OBJECT stands for a name that did not fit its buffer: it is
// handled as an object whose "Listing" cannot be read.
double InterpolateFromFile(const char* path, const char* object, double x) {
  ObjOpen file(path, false);

  char listing[kFieldMax];
  listing[0] = '\0';
  double unused = 0.0;
  // A listing longer than the buffer is a failed read, as is a missing one.
  if (!object ||
      !objfile_read_text_number(path, object, "Listing", listing, sizeof listing, &unused, "")) {
    m_printf(" Error in object name ");
    // The message is fixed; the host also gets the name and the file.
    try {
      std::string name = path;
      if (!objfile_has_extension(name)) name += kObjectFileExtension;
      set_last_error(name + ": no readable \"Listing\" in object '" +
                     (object ? object : "(a name too long)") + "'");
    } catch (...) {
    }
    listing[0] = '\0';
  }

  double x1 = 0.0, x2 = 0.0, x3 = 0.0;
  char t1[kFieldMax], t2[kFieldMax], t3[kFieldMax];
  poly_get_low_high(listing, x, &x1, &x2, &x3, t1, t2, t3);

  // An ordinate that cannot be read counts as 0.
  auto ordinate = [&](const char* text) {
    double y = 0.0;
    if (object) objfile_read_number(path, object, text, &y, "");
    return y;
  };
  const double y1 = ordinate(t1);
  if (x1 == x2) return y1;
  const double y2 = ordinate(t2);
  const double y3 = ordinate(t3);
  file.Close();
  return poly_get(x1, y1, x2, y2, x3, y3, x);
}

// The same through this thread's remembered reads when they are current;
// otherwise from the file, remembering the object for next time.
double InterpolateObject(const char* path, const char* object, double x,
                         std::uint64_t generation) {
  if (const ListingReads* reads = Remembered(object)) {
    double result;
    if (InterpolateRemembered(*reads, x, &result)) return result;
  }
  const double result = InterpolateFromFile(path, object, x);
  Remember(path, object, generation);
  return result;
}

// "BASE - SECOND=T" into NAME (kFieldMax bytes); false when it does not fit.
bool ComposeName(char* name, const char* base, const char* second, const char* text) {
  const int n = std::snprintf(name, kFieldMax, "%s - %s=%s", base, second, text);
  return n >= 0 && static_cast<std::size_t>(n) < kFieldMax;
}

}  // namespace

double poly_get_from_object(const char* object, double x) {
  // Held open and read before by this thread: no lock, not even for the path.
  if (const ListingReads* reads = Remembered(object)) {
    double result;
    if (InterpolateRemembered(*reads, x, &result)) return result;
  }
  char path[kPathMax];
  // Taken before the path: a reload in between shows as a newer generation.
  const std::uint64_t generation = state_generation();
  if (!copy_properties_path(path)) return 0.0;
  return InterpolateObject(path, object, x, generation);
}

double poly_get_from_objects(const char* base, const char* second, double x, double y) {
  char path[kPathMax];
  const std::uint64_t generation = state_generation();
  if (!copy_properties_path(path)) return 0.0;

  // A base name that does not fit is handled as an unreadable base listing;
  // the names composed from it then do not fit either.
  char base_name[kFieldMax];
  base_name[0] = '\0';
  const std::size_t base_length = std::strlen(base);
  const bool base_fits = base_length < sizeof base_name;
  if (base_fits) std::memcpy(base_name, base, base_length + 1);

  char listing[kFieldMax];
  listing[0] = '\0';
  double unused = 0.0;
  {
    ObjOpen file(path, false);
    if (!base_fits || !objfile_read_text_number(path, base_name, "Listing", listing, sizeof listing,
                                                &unused, "")) {
      m_printf(" Error in object names ");
      listing[0] = '\0';
    }
  }

  double x1 = 0.0, x2 = 0.0, x3 = 0.0;
  char t1[kFieldMax], t2[kFieldMax], t3[kFieldMax];
  poly_get_low_high(listing, x, &x1, &x2, &x3, t1, t2, t3);

  // The composed names reuse the listing's buffer.
  char* name = listing;
  auto at = [&](const char* text) {
    const bool fits = base_fits && ComposeName(name, base_name, second, text);
    return InterpolateObject(path, fits ? name : nullptr, y, generation);
  };
  const double y1 = at(t1);
  if (x1 == x2) return y1;
  const double y2 = at(t2);
  const double y3 = at(t3);
  return poly_get(x1, y1, x2, y2, x3, y3, x);
}

}  // namespace mensura
