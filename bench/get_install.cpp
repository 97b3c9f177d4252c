// GET_INSTALL with merged options on real files, beside the plain reads that
// a lookup cannot do without: the whole index and one record.
//
// Databases of 100, 1000 and 6553 installations are made once per size
// through the exports in a temporary directory; every machine name has a key
// of its own, and the lookups go round all of them.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "qv_regis.h"

namespace {

namespace fs = std::filesystem;

struct Database {
  std::string dir;
  std::string file;
  std::vector<std::string> names;
  std::vector<uint32_t> references;  // of names[i]
};

std::string MachineName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "%05d-PC", i);
  return name;
}

// The database is made through the exports: a network database of n entries
// and n registrations; the references are read back from the file.
Database Build(int n) {
  Database db;
  char pattern[] = "/tmp/qv-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  db.dir = pattern;
  db.file = db.dir + "/" + QV_DB_FILE_NAME;

  TERMINATE();
  SET_DB_DIR(db.dir.c_str());
  if (INSTALL_NETWORK_DB(db.dir.c_str(), static_cast<int16_t>(n)) != 1) std::abort();
  TERMINATE();
  SET_DB_DIR(db.dir.c_str());
  for (int i = 0; i < n; ++i) {
    db.names.push_back(MachineName(i));
    if (INSTALL_SINGLE_USER(db.names.back().c_str(), "bench") != 1) std::abort();
  }
  TERMINATE();

  // The record of each name, from the index as it lies on disk.
  FILE* f = std::fopen(db.file.c_str(), "rb");
  if (f == nullptr || std::fseek(f, QV_HEADER_SIZE, SEEK_SET) != 0) std::abort();
  std::vector<InstallIndexEntry> index(static_cast<size_t>(n));
  if (std::fread(index.data(), sizeof(InstallIndexEntry), index.size(), f) != index.size()) {
    std::abort();
  }
  std::map<std::string, uint32_t> by_name;
  for (const InstallIndexEntry& e : index) {
    InstallRecord r{};
    if (!QV_REF_IN_USE(e.reference) ||
        std::fseek(f, static_cast<long>(e.reference & QV_REF_OFFSET_MASK), SEEK_SET) != 0 ||
        std::fread(&r, sizeof r, 1, f) != 1) {
      std::abort();
    }
    by_name[std::string(r.machine_name, strnlen(r.machine_name, sizeof r.machine_name))] =
        e.reference;
  }
  std::fclose(f);
  for (const std::string& name : db.names) db.references.push_back(by_name.at(name));
  return db;
}

std::map<int, Database>& Databases() {
  static std::map<int, Database> databases;
  return databases;
}

const Database& DatabaseOf(int n) {
  auto& all = Databases();
  auto it = all.find(n);
  if (it == all.end()) it = all.emplace(n, Build(n)).first;
  return it->second;
}

void UseDatabase(const Database& db) {
  TERMINATE();
  SET_DB_DIR(db.dir.c_str());
}

void BM_GetInstallMerged(benchmark::State& state) {
  const Database& db = DatabaseOf(static_cast<int>(state.range(0)));
  UseDatabase(db);
  size_t i = 0;
  for (auto _ : state) {
    const InstallRecord* r = GET_INSTALL(db.names[i].c_str(), 1);
    if (r == nullptr) {
      state.SkipWithError("installation not found");
      break;
    }
    benchmark::DoNotOptimize(r->options.flags);
    i = (i + 1) % db.names.size();
  }
}

void BM_GetInstallStored(benchmark::State& state) {
  const Database& db = DatabaseOf(static_cast<int>(state.range(0)));
  UseDatabase(db);
  size_t i = 0;
  for (auto _ : state) {
    const InstallRecord* r = GET_INSTALL(db.names[i].c_str(), 0);
    if (r == nullptr) {
      state.SkipWithError("installation not found");
      break;
    }
    benchmark::DoNotOptimize(r->options.flags);
    i = (i + 1) % db.names.size();
  }
}

// The reads a lookup needs at the least: the whole index and one record.
void BM_RawIndexAndRecordReads(benchmark::State& state) {
  const Database& db = DatabaseOf(static_cast<int>(state.range(0)));
  const int fd = open(db.file.c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("cannot open the database");
    return;
  }
  std::vector<InstallIndexEntry> index(db.names.size());
  const size_t index_bytes = index.size() * sizeof(InstallIndexEntry);
  InstallRecord record{};
  size_t i = 0;
  for (auto _ : state) {
    if (pread(fd, index.data(), index_bytes, QV_HEADER_SIZE) != static_cast<ssize_t>(index_bytes) ||
        pread(fd, &record, sizeof record, db.references[i] & QV_REF_OFFSET_MASK) !=
            static_cast<ssize_t>(sizeof record)) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(record.machine_name[0]);
    benchmark::DoNotOptimize(index[i].reference);
    i = (i + 1) % db.names.size();
  }
  close(fd);
}

BENCHMARK(BM_GetInstallMerged)->Arg(100)->Arg(1000)->Arg(6553);
BENCHMARK(BM_GetInstallStored)->Arg(100)->Arg(1000)->Arg(6553);
BENCHMARK(BM_RawIndexAndRecordReads)->Arg(100)->Arg(1000)->Arg(6553);

}  // namespace

int main(int argc, char** argv) {
  qv::LibraryStart(qv::DefaultPlatform());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TERMINATE();
  for (const auto& [n, db] : Databases()) {
    std::error_code ignored;
    fs::remove_all(db.dir, ignored);
  }
  return 0;
}
