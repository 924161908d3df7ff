// Many threads at once: conversions of the shipped data beside reloads,
// re-initializations, value writes and opens and closes; writes from many
// threads into one file; the open count shared by threads; per-thread
// failure texts; changing the message handler while messages are sent.
// Every result is checked against the single-thread answer and every write
// is looked for in the file afterwards. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mensura.h"
#include "platform/change_watch.h"
#include "platform/objfile_text.h"
#include "test_support.h"

namespace mensura {
namespace {

using test::ReadFile;
using test::RelNear;
using test::TempDir;
using test::WriteFile;

// Pairs of the shipped data (factors, an offset, a wire-size lookup) and a
// project-defined unit, with the value converted.
struct Pair {
  const char* from;
  const char* to;
  const char* offset;
  double input;
};
const Pair kPairs[] = {
    {"FT", "M", "b", 12.5},           {"LB", "KG", "b", 3.0},
    {"FAHRENHEIT", "CELSIUS", "b", 212.0}, {"AWG", "MM2", "b", -3.0},
    {"PSI", "KPA", "b", 7.0},         {"KFT", "M", "b", 2.0},
};
constexpr std::size_t kPairCount = sizeof kPairs / sizeof kPairs[0];

double Convert(const Pair& p) {
  char buffer[MENSURA_NAME_MAX];
  double out = -1.0;
  if (units_adjust(p.from, p.to, &p.input, &out, buffer, nullptr, p.offset) != 1) return -2.0;
  if (std::strcmp(buffer, p.to) != 0) return -3.0;
  return out;
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    props_ = dir_ / "units";
    project_ = dir_ / "project";
    WriteFile(props_ + ".rvx", ReadFile(std::string(MENSURA_SOURCE_DIR) + "/data/units.rvx"));
    WriteFile(project_ + ".rvx",
              ReadFile(std::string(MENSURA_TEST_DATA_DIR) + "/convert/project.rvx"));
    ASSERT_EQ(units_initialize(props_.c_str()), 1);
    ASSERT_EQ(units_load_project(project_.c_str(), ""), 1);
  }
  void TearDown() override {
    while (units_is_open()) units_close();
    units_terminate();
  }

  TempDir dir_;
  std::string props_;
  std::string project_;
};

// The answers of one thread, before any other starts; the factor and offset
// pairs also against their definitions, so a wrong shared answer cannot
// pass for a right one.
std::vector<double> SingleThreadAnswers() {
  std::vector<double> answers;
  for (const Pair& p : kPairs) answers.push_back(Convert(p));
  EXPECT_TRUE(RelNear(answers[0], 12.5 * 0.3048, 1e-15));
  EXPECT_TRUE(RelNear(answers[1], 3.0 * 0.45359237, 1e-15));
  EXPECT_TRUE(RelNear(answers[2], 100.0, 1e-15));
  EXPECT_TRUE(RelNear(answers[4], 7.0 * 6.894757293168361, 1e-12));
  EXPECT_TRUE(RelNear(answers[5], 2000.0 * 0.3048, 1e-15));
  return answers;
}

// Converters (single values and arrays) run beside a thread that
// re-initializes and reloads the project, a thread that commits values into
// a file of its own, and (HELD) a thread that opens and closes the
// properties file while the test holds it open.
void RunMixedLoad(const std::string& props, const std::string& project,
                  const std::string& values, bool held) {
  const std::vector<double> answers = SingleThreadAnswers();
  ASSERT_EQ(answers.size(), kPairCount);
  // A text lookup too: a gauge name to its area's entry.
  char gauge_answer[MENSURA_ELEMENT_MAX];
  ASSERT_EQ(units_factor_ver2_lookup_WireSizes("AWG", "MM2", "4/0", gauge_answer), 1);
  // And units as typed: 1 kg/m3 = 0.0624279605761446 lb/ft3 (0.45359237 kg
  // and 0.3048 m exactly).
  const double density_in = 1000.0;
  double density_answer = 0.0;
  ASSERT_EQ(units_convert("KG/M^3", "LB/FT^3", &density_in, &density_answer, nullptr, nullptr),
            UNITS_OK);
  EXPECT_TRUE(RelNear(density_answer, 1000.0 * 0.3048 * 0.3048 * 0.3048 / 0.45359237, 1e-15));
  // And interpolation, one-way and two-way.
  const double water_answer = poly_get_from_object("Water Density", 37.0);
  const double air_answer = poly_get_from_objects("Air Density", "PRESSURE", 30.0, 95.0);
  EXPECT_GT(water_answer, 992.22);
  EXPECT_LT(water_answer, 995.65);
  if (held) {
    ASSERT_NE(units_open(), 0);
  }

  constexpr int kConverters = 6;
  constexpr int kRounds = 400;
  constexpr int kWrites = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> failed_loads{0};
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConverters; ++t) {
    threads.emplace_back([&, t] {
      double in[16], out[16];
      char buffer[MENSURA_NAME_MAX];
      for (int round = 0; round < kRounds; ++round) {
        char gauge[MENSURA_ELEMENT_MAX];
        if (units_factor_ver2_lookup_WireSizes("AWG", "MM2", "4/0", gauge) != 1 ||
            std::strcmp(gauge, gauge_answer) != 0)
          ++wrong;
        if (poly_get_from_object("Water Density", 37.0) != water_answer ||
            poly_get_from_objects("Air Density", "PRESSURE", 30.0, 95.0) != air_answer)
          ++wrong;
        double density = -1.0;
        if (units_convert("KG/M^3", "LB/FT^3", &density_in, &density, nullptr, nullptr) !=
                UNITS_OK ||
            density != density_answer)
          ++wrong;
        for (std::size_t i = 0; i < kPairCount; ++i) {
          const Pair& p = kPairs[(i + t) % kPairCount];
          const double answer = answers[(i + t) % kPairCount];
          if (t % 2 == 0) {
            if (Convert(p) != answer) ++wrong;
            continue;
          }
          for (double& v : in) v = p.input;
          for (double& v : out) v = -1.0;
          if (units_adjust_many(p.from, p.to, in, out, 16, buffer, nullptr, p.offset) != 1) {
            ++wrong;
            continue;
          }
          for (double v : out) {
            if (v != answer) ++wrong;
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      if (units_initialize(props.c_str()) != 1) ++failed_loads;
      if (units_load_project(project.c_str(), "") != 1) ++failed_loads;
    }
  });
  threads.emplace_back([&] {
    for (int k = 0; k < kWrites; ++k) {
      std::string name = "V" + std::to_string(k);
      if (ob_add_number_and_units(values.c_str(), "Values", name.c_str(), k + 0.5, "FT") != 1)
        ++failed_writes;
    }
  });
  if (held) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (units_open() == 0) ++failed_loads;
        if (units_is_open() == 0) ++failed_loads;
        if (units_close() == 0) ++failed_loads;
      }
    });
  }
  for (int t = 0; t < kConverters; ++t) threads[t].join();
  stop = true;
  for (std::size_t t = kConverters; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed_loads.load(), 0);
  EXPECT_EQ(failed_writes.load(), 0);
  if (held) {
    EXPECT_NE(units_is_open(), 0);
    EXPECT_NE(units_close(), 0);
  }
  EXPECT_EQ(units_is_open(), 0) << "the opens and closes of all threads balance";
  for (int k = 0; k < kWrites; ++k) {
    std::string name = "V" + std::to_string(k);
    double number = 0.0;
    char unit[MENSURA_NAME_MAX];
    EXPECT_EQ(ob_get_number_and_units(values.c_str(), "Values", name.c_str(), &number, unit), 1)
        << name;
    EXPECT_EQ(number, k + 0.5);
    EXPECT_STREQ(unit, "FT");
  }
}

TEST_F(ThreadsTest, ConversionsBesideReloadsAndWritesNotHeldOpen) {
  RunMixedLoad(props_, project_, dir_ / "values", false);
}

TEST_F(ThreadsTest, ConversionsBesideReloadsAndWritesHeldOpen) {
  RunMixedLoad(props_, project_, dir_ / "values", true);
}

// Converters without units_open beside a thread that replaces the
// properties file again and again: a conversion that begins after a
// replacement was made sees it (or a later one), whichever thread happened
// to read the change queue.
TEST_F(ThreadsTest, ReplacementsAreSeenByEveryConversionWithoutOpenThatFollows) {
  const std::string props = dir_ / "replaced";
  const std::string base = ReadFile(std::string(MENSURA_TEST_DATA_DIR) + "/convert/props.rvx");
  const std::string foot = "FT = 3.280839895013123";
  ASSERT_NE(base.find(foot), std::string::npos);
  auto version = [&](int k) {
    std::string text = base;
    text.replace(text.find(foot), foot.size(), "FT = " + std::to_string(k));
    return text;
  };
  // With the ring check, and with the epoll_wait check kept where the
  // kernel cannot complete polls in the writer's call.
  struct RingAgain {
    ~RingAgain() {
      watch_detail::UseRingSetup(watch_detail::RingSetup::kNormal);
      watch_release();
    }
  } ring_again;
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ring ? "ring check" : "epoll_wait check");
    watch_detail::UseRingSetup(ring ? watch_detail::RingSetup::kNormal : watch_detail::RingSetup::kNoRing);
    watch_release();
    WriteFile(props + ".rvx", version(1));
    ASSERT_EQ(units_initialize(props.c_str()), 1);
    const std::uint64_t put_off = watch_detail::Counts().deferred;
    constexpr int kReplacements = 150;
    std::atomic<int> published{1};  // the last replacement made
    std::atomic<bool> done{false};
    std::atomic<int> stale{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> converters;
    for (int t = 0; t < 4; ++t) {
      converters.emplace_back([&] {
        char buffer[MENSURA_NAME_MAX];
        while (!done.load()) {
          const int made = published.load(std::memory_order_acquire);
          const double in = 1.0;
          double out = -1.0;
          if (units_adjust("FT", "M", &in, &out, buffer, nullptr, "b") != 1 || !(out > 0)) {
            ++failed;
            continue;
          }
          if (std::lround(1.0 / out) < made) ++stale;
        }
      });
    }
    bool renamed = true;
    for (int k = 2; k <= kReplacements && renamed; ++k) {
      WriteFile(dir_ / "next.rvx", version(k));
      renamed = std::rename((dir_ / "next.rvx").c_str(), (props + ".rvx").c_str()) == 0;
      published.store(k, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
    for (std::thread& t : converters) t.join();
    EXPECT_TRUE(renamed);
    EXPECT_EQ(stale.load(), 0) << "a conversion missed a replacement made before it began";
    EXPECT_EQ(failed.load(), 0);
    // Completions made at submit time, or put off while this process's own
    // io_submit held the context, are not the kernel failing the checks:
    // they must not turn the ring check off.
    EXPECT_EQ(watch_detail::Counts().deferred, put_off);
  }
}

// What a thread remembers of a listing while the file is held open stops
// being used as soon as a write is held for the file or the tables are
// reloaded, in that thread and in others.
TEST_F(ThreadsTest, RememberedListingsFollowWritesAndReloads) {
  // At a tabulated abscissa the interpolation is exactly the ordinate: the
  // data's own line for 20 degC.
  std::string text = ReadFile(std::string(MENSURA_SOURCE_DIR) + "/data/units.rvx");
  const std::size_t object = text.find("[Water Density]");
  ASSERT_NE(object, std::string::npos);
  const std::size_t line = text.find("\n20 = ", object);
  ASSERT_NE(line, std::string::npos);
  const std::size_t line_end = text.find('\n', line + 1);
  const double tabulated = std::stod(text.substr(line + 6, line_end - line - 6));

  ASSERT_NE(units_open(), 0);
  EXPECT_EQ(poly_get_from_object("Water Density", 20.0), tabulated);
  EXPECT_EQ(poly_get_from_object("Water Density", 20.0), tabulated) << "remembered";
  double elsewhere = 0.0;
  std::thread warm([&] { elsewhere = poly_get_from_object("Water Density", 20.0); });
  warm.join();
  EXPECT_EQ(elsewhere, tabulated);

  ASSERT_EQ(ob_add_number_and_units(props_.c_str(), "Water Density", "20", 500.0, "KG/M3"), 1);
  EXPECT_EQ(poly_get_from_object("Water Density", 20.0), 500.0) << "the held write";
  std::thread other([&] { elsewhere = poly_get_from_object("Water Density", 20.0); });
  other.join();
  EXPECT_EQ(elsewhere, 500.0);
  EXPECT_NE(units_close(), 0);
  EXPECT_EQ(poly_get_from_object("Water Density", 20.0), 500.0) << "committed";

  // Another properties file, held open: the remembered reads of the first go.
  const std::string changed = dir_ / "changed";
  text.replace(line, line_end - line, "\n20 = 7");
  WriteFile(changed + ".rvx", text);
  ASSERT_NE(units_open(), 0);
  EXPECT_EQ(poly_get_from_object("Water Density", 20.0), 500.0);
  ASSERT_EQ(units_initialize(changed.c_str()), 1);
  ASSERT_NE(units_open(), 0);
  EXPECT_EQ(poly_get_from_object("Water Density", 20.0), 7.0);
  EXPECT_EQ(poly_get_from_object("Water Density", 20.0), 7.0);
  EXPECT_NE(units_close(), 0);
}

// Eight threads commit into one file at once, each to its own attributes of
// a shared object and of an object of its own, some through the
// read-convert-write export; two threads read the file meanwhile. Nothing
// is lost, and each reader sees whole values only.
TEST_F(ThreadsTest, WritesFromManyThreadsIntoOneFileAllArrive) {
  const std::string file = dir_ / "shared";
  WriteFile(file + ".rvx", "# shared by the writers\n[Shared]\nSEED = \"1.000000\\nFT\"\n");
  constexpr int kWriters = 8;
  constexpr int kWrites = 20;
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "Own " + std::to_string(t);
      for (int k = 0; k < kWrites; ++k) {
        const std::string name = "T" + std::to_string(t) + "_" + std::to_string(k);
        const double value = t * 1000.0 + k + 0.25;
        if (ob_add_number_and_units(file.c_str(), "Shared", name.c_str(), value, "FT") != 1)
          ++failed;
        double out = 0.0;
        char unit[MENSURA_NAME_MAX];
        // An attribute without a unit receives the value as given.
        if (ob_adjust_and_add(file.c_str(), own.c_str(), name.c_str(), value, "M", &out, unit) !=
                1 ||
            out != value || std::strcmp(unit, "M") != 0)
          ++failed;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        double number = 0.0;
        char unit[MENSURA_NAME_MAX];
        if (ob_get_number_and_units(file.c_str(), "Shared", "SEED", &number, unit) != 1 ||
            number != 1.0 || std::strcmp(unit, "FT") != 0)
          ++failed;
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  stop = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failed.load(), 0);

  // Read back from the file as it is on disk, through a fresh parse.
  const std::string copy = dir_ / "copy";
  WriteFile(copy + ".rvx", ReadFile(file + ".rvx"));
  for (int t = 0; t < kWriters; ++t) {
    const std::string own = "Own " + std::to_string(t);
    for (int k = 0; k < kWrites; ++k) {
      const std::string name = "T" + std::to_string(t) + "_" + std::to_string(k);
      const double value = t * 1000.0 + k + 0.25;
      double number = 0.0;
      char unit[MENSURA_NAME_MAX];
      ASSERT_EQ(ob_get_number_and_units(copy.c_str(), "Shared", name.c_str(), &number, unit), 1)
          << name;
      EXPECT_EQ(number, value);
      ASSERT_EQ(ob_get_number_and_units(copy.c_str(), own.c_str(), name.c_str(), &number, unit),
                1)
          << own << " " << name;
      EXPECT_EQ(number, value);
      EXPECT_STREQ(unit, "M");
    }
  }
}

// The open count is one for the process: a value written to the properties
// file while another thread holds it open is committed by the last close,
// whichever thread makes it.
TEST_F(ThreadsTest, HeldWriteIsCommittedByTheLastCloseOfAnyThread) {
  ASSERT_NE(units_open(), 0);
  std::thread opener([] { ASSERT_NE(units_open(), 0); });
  opener.join();
  std::thread writer([this] {
    EXPECT_EQ(ob_add_number_and_units(props_.c_str(), "Held", "VALUE", 2.5, "FT"), 1);
  });
  writer.join();
  EXPECT_EQ(ReadFile(props_ + ".rvx").find("[Held]"), std::string::npos) << "still held";
  ASSERT_NE(units_close(), 0);
  EXPECT_EQ(ReadFile(props_ + ".rvx").find("[Held]"), std::string::npos) << "one open left";
  std::thread closer([] { EXPECT_NE(units_close(), 0); });
  closer.join();
  EXPECT_EQ(units_is_open(), 0);
  // Read back from the file as it is on disk, through a fresh parse.
  const std::string copy = dir_ / "copy";
  WriteFile(copy + ".rvx", ReadFile(props_ + ".rvx"));
  double number = 0.0;
  char unit[MENSURA_NAME_MAX];
  EXPECT_EQ(ob_get_number_and_units(copy.c_str(), "Held", "VALUE", &number, unit), 1);
  EXPECT_EQ(number, 2.5);
  EXPECT_STREQ(unit, "FT");
}

// A failure is reported to the thread that met it, and stays there while
// other threads fail differently.
// A parse that leaves its objects to be made, read by many threads at once
// from different ends: each object is made once, and every reader sees it
// as a parse that made it at once.
TEST(ObjectsMadeWhenRead, ManyReadersOfOneDocumentSeeEveryObjectMadeOnce) {
  const std::string text = ReadFile(std::string(MENSURA_SOURCE_DIR) + "/data/units.rvx");
  ObjDocument made;
  std::string error;
  ASSERT_TRUE(ParseObjectText(text, "units.rvx", &made, &error)) << error;
  std::vector<std::string> expected;  // every object's attributes, joined
  for (std::size_t o = 0; o < made.size(); ++o) {
    std::string all;
    for (const ObjAttribute& a : made.object(o).attributes) all += a.name.str() + "=" + a.text.str() + ";";
    expected.push_back(all);
  }
  for (int round = 0; round < 4; ++round) {
    ObjDocument doc;
    ASSERT_TRUE(ParseObjectText(text, "units.rvx", &doc, &error, false, ObjMaking::kWhenRead))
        << error;
    ASSERT_GT(doc.UnmadeObjects(), 40u);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        const std::size_t n = doc.size();
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t o = (t % 2 == 0) ? (k + t * 7) % n : n - 1 - (k + t * 5) % n;
          std::string all;
          for (const ObjAttribute& a : doc.object(o).attributes) all += a.name.str() + "=" + a.text.str() + ";";
          const auto& attrs = doc.object(o).attributes;
          if (!attrs.empty() && doc.FindAttribute(o, attrs.back().name) != attrs.size() - 1) ++wrong;
          if (all != expected[o]) ++wrong;
        }
      });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(doc.UnmadeObjects(), 0u);
  }
}

TEST_F(ThreadsTest, LastErrorIsThePerThreadFailure) {
  const std::string broken = dir_ / "broken";
  WriteFile(broken + ".rvx", "[Object]\nA = 1\nB\n");
  double number = 0.0;
  char unit[MENSURA_NAME_MAX];
  EXPECT_EQ(ob_get_number_and_units(broken.c_str(), "Object", "A", &number, unit), 0);
  const std::string mine = units_last_error();
  EXPECT_NE(mine.find("broken.rvx:3:"), std::string::npos) << mine;

  std::string other_before, other_after;
  std::thread other([&] {
    other_before = units_last_error();
    const std::string missing_dir = dir_ / "no such folder/values";
    ob_add_number_and_units(missing_dir.c_str(), "O", "A", 1.0, "FT");
    other_after = units_last_error();
  });
  other.join();
  EXPECT_EQ(other_before, "") << "a new thread has met no failure";
  EXPECT_NE(other_after.find("no such folder"), std::string::npos) << other_after;
  EXPECT_EQ(units_last_error(), mine);
}

// Threads send messages while the handler changes; once the change has
// returned, the old handler is never called again.
TEST_F(ThreadsTest, HandlerChangeWaitsForMessagesUnderWay) {
  struct Counter {
    std::atomic<int> calls{0};
  };
  Counter first, second;
  auto count = [](const char*, void* context) { ++static_cast<Counter*>(context)->calls; };
  units_set_message_handler(count, &first);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      // Closing a file that is not open sends a message.
      while (!stop.load()) units_close();
    });
  }
  while (first.calls.load() < 100) std::this_thread::yield();
  units_set_message_handler(count, &second);
  const int first_calls = first.calls.load();
  while (second.calls.load() < 100) std::this_thread::yield();
  stop = true;
  for (std::thread& t : senders) t.join();
  units_set_message_handler(nullptr, nullptr);
  EXPECT_EQ(first.calls.load(), first_calls);
  EXPECT_GE(second.calls.load(), 100);
}

}  // namespace
}  // namespace mensura
