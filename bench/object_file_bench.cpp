// Object-file speed: cached open + close, keyed reads, parsing, and one
// committed write into a large file next to a bare rewrite of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/objfile.h"
#include "platform/objfile_numbered.h"
#include "platform/objfile_text.h"
#include "platform/slottree.h"

namespace {

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mensura-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void RemoveDir(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

// OBJECTS objects of ATTRIBUTES attributes each, about 50 bytes a line.
std::string Generate(int objects, int attributes) {
  std::string text;
  text.reserve(static_cast<std::size_t>(objects) * attributes * 52);
  char line[128];
  for (int o = 0; o < objects; ++o) {
    std::snprintf(line, sizeof line, "[Dimension number %d]\n", o);
    text += line;
    for (int a = 0; a < attributes; ++a) {
      switch (a % 3) {
        case 0:
          std::snprintf(line, sizeof line, "LENGTH_UNIT_%06d = %.17g   # factor\n", a, 1.0 / (a + 3));
          break;
        case 1:
          std::snprintf(line, sizeof line, "LENGTH_UNIT_%06d = \"lookup table %08d\"\n", a, a);
          break;
        default:
          std::snprintf(line, sizeof line, "LENGTH_UNIT_%06d = [0.5, 1.25, \"FT\", %d]\n", a, a);
      }
      text += line;
    }
  }
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
  // Old enough that the cache may keep it (a file changed in the current
  // second is always read again).
  struct timespec times[2] = {{std::time(nullptr) - 10, 0}, {std::time(nullptr) - 10, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void BM_OpenCloseCached(benchmark::State& state) {
  std::string dir = MakeTempDir();
  std::string base = dir + "/units";
  WriteText(base + ".rvx", Generate(20, 50));
  if (!mensura::objfile_open_read(base.c_str()) || !mensura::objfile_close(base.c_str()))
    std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mensura::objfile_open_read(base.c_str()));
    benchmark::DoNotOptimize(mensura::objfile_close(base.c_str()));
  }
  RemoveDir(dir);
}
BENCHMARK(BM_OpenCloseCached);

// The floor under the cached open: the one stat it makes.
void BM_StatFloor(benchmark::State& state) {
  std::string dir = MakeTempDir();
  std::string file = dir + "/units.rvx";
  WriteText(file, "[A]\n");
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(stat(file.c_str(), &st));
  RemoveDir(dir);
}
BENCHMARK(BM_StatFloor);

void BM_KeyedRead(benchmark::State& state) {
  std::string dir = MakeTempDir();
  std::string base = dir + "/units";
  WriteText(base + ".rvx", Generate(20, 50));
  if (!mensura::objfile_open_read(base.c_str())) std::abort();
  const char* names[] = {"LENGTH_UNIT_000000", "length_unit_000012", "LENGTH_UNIT_000033", "Length_Unit_000048"};
  char text[300];
  double number = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    int ok = mensura::objfile_read_text_number(base.c_str(), "DIMENSION NUMBER 7", names[i++ & 3],
                                               text, sizeof text, &number, "inherit");
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(number);
  }
  mensura::objfile_close(base.c_str());
  RemoveDir(dir);
}
BENCHMARK(BM_KeyedRead);

void BM_Parse(benchmark::State& state) {
  std::string text = Generate(100, 1000);  // 100,000 attributes, about 5 MB
  mensura::ObjDocument doc;
  std::string error;
  for (auto _ : state) {
    if (!mensura::ParseObjectText(text, "bench.rvx", &doc, &error)) std::abort();
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Names that all share one 64-bit hash under an unkeyed multiply-and-xor
// hash of eight-byte words: each 16-byte block is taken as written or with
// the top bit of its bytes 7 and 15 flipped (a top-bit flip before one
// multiplication is undone by the next word's flip). Bit I of N picks the
// form of block I. Beside them, random names of the same length.
std::string CollidingName(unsigned n, int blocks) {
  std::string name;
  for (int b = 0; b < blocks; ++b) {
    char block[17];
    std::snprintf(block, sizeof block, "UNIT_%02d_ABCDEFG_", b);
    if (n >> b & 1) {
      block[7] = static_cast<char>(block[7] ^ 0x80);
      block[15] = static_cast<char>(block[15] ^ 0x80);
    }
    name.append(block, 16);
  }
  return name;
}

std::string RandomName(std::size_t length, unsigned* seed) {
  std::string name(length, 'A');
  for (char& c : name) {
    *seed = *seed * 1103515245u + 12345u;
    c = static_cast<char>('A' + (*seed >> 16) % 26);
  }
  return name;
}

// COUNT names, colliding (above) or random: as objects of one attribute
// each, or as attributes of one object.
std::string NamesFile(int count, bool colliding, bool as_objects) {
  std::string text = as_objects ? "" : "[BaseDimenUnitMap]\n";
  unsigned seed = 12345;
  for (int i = 0; i < count; ++i) {
    std::string name = colliding ? CollidingName(static_cast<unsigned>(i), 16) : RandomName(256, &seed);
    if (as_objects)
      text += "[" + name + "]\nM = 1\n";
    else
      text += name + " = \"LENGTH\"\n";
  }
  return text;
}

// Parsing a file of crafted colliding names next to random ones of the
// same length: keyed name hashing keeps the two within a small factor
// (unkeyed, the colliding file took seconds). Arg 0: random, 1: colliding.
void BM_ParseObjectNames(benchmark::State& state) {
  std::string text = NamesFile(40000, state.range(0) != 0, true);
  mensura::ObjDocument doc;
  std::string error;
  for (auto _ : state) {
    if (!mensura::ParseObjectText(text, "names.rvx", &doc, &error)) std::abort();
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetLabel(state.range(0) ? "colliding" : "random");
}
BENCHMARK(BM_ParseObjectNames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same for the attributes of one object, read into a slot tree as the
// unit tables are (parse, then lo_tree_load), with a keyed lookup of each.
void BM_SlotTreeNames(benchmark::State& state) {
  std::string dir = MakeTempDir();
  std::string base = dir + "/names";
  WriteText(base + ".rvx", NamesFile(30000, state.range(0) != 0, false));
  std::vector<std::string> names;
  unsigned seed = 12345;
  for (int i = 0; i < 30000; i += 97)
    names.push_back(state.range(0) ? CollidingName(static_cast<unsigned>(i), 16)
                                   : RandomName(256, &seed));
  for (auto _ : state) {
    state.PauseTiming();
    WriteText(base + ".rvx", NamesFile(30000, state.range(0) != 0, false));  // not cached
    state.ResumeTiming();
    if (!mensura::_qd_ld_31(base.c_str())) std::abort();
    mensura::CBSTree* tree = mensura::lo_tree_load(base.c_str(), "BaseDimenUnitMap");
    mensura::_qd_ld_33(base.c_str());
    if (!tree || tree->Count() != 30000) std::abort();
    for (const std::string& n : names) benchmark::DoNotOptimize(tree->Find(n));
    mensura::slottree_delete(tree);
  }
  state.SetLabel(state.range(0) ? "colliding" : "random");
  RemoveDir(dir);
}
BENCHMARK(BM_SlotTreeNames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One attribute written into a 10 MB file: open for update, write, close.
void BM_CommitOneWrite10MB(benchmark::State& state) {
  std::string dir = MakeTempDir();
  std::string base = dir + "/big";
  std::string text = Generate(200, 1000);
  WriteText(base + ".rvx", text);
  int i = 0;
  for (auto _ : state) {
    if (!mensura::objfile_open_update(base.c_str())) std::abort();
    mensura::objfile_write_number(base.c_str(), "Dimension number 100", "LENGTH_UNIT_000500", ++i);
    if (!mensura::objfile_close(base.c_str())) std::abort();
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  RemoveDir(dir);
}
BENCHMARK(BM_CommitOneWrite10MB)->Unit(benchmark::kMillisecond);

// The floor for the commit above: write the same bytes to a new file,
// fsync it and rename it over the old one.
void BM_RewriteAndFsync10MB(benchmark::State& state) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/big.rvx";
  std::string temp = dir + "/big.tmp";
  std::string text = Generate(200, 1000);
  WriteText(path, text);
  for (auto _ : state) {
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
    fsync(fd);
    close(fd);
    rename(temp.c_str(), path.c_str());
  }
  RemoveDir(dir);
}
BENCHMARK(BM_RewriteAndFsync10MB)->Unit(benchmark::kMillisecond);

}  // namespace
