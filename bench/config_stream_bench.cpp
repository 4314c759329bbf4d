// Reading many keys: the configuration stream parser (vn_xa -p) and the
// key=value file reader (vn_xa -g), each with one section or file of n keys.
// Both look every key up once while they read, so the time per key must not
// grow with n: the reported complexity (BigO) should be N, not N^2.
//
//   build/bench/bench/config_stream_bench --benchmark_filter=Parse
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "jfo_config.h"
#include "jfo_resource.h"

namespace {

std::string keys(std::int64_t n) {
  std::string text;
  for (std::int64_t i = 0; i < n; ++i)
    text += "sap_key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
  return text;
}

void ParseStream(benchmark::State& state) {
  const std::string stream = "[instance:P01]\n[section:SAPSETTINGS]\n" + keys(state.range(0));
  for (auto _ : state) {
    JFO::AgentConfig config;
    if (!JFO::ConfigParser::parseConfigFromStream(stream, config))
      state.SkipWithError("not parsed");
    std::string text;
    if (!JFO::ConfigWriter(true).writeStream(config, text)) state.SkipWithError("not written");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ParseStream)
    ->RangeMultiplier(4)
    ->Range(2500, 160000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void ReadKeyValueFile(benchmark::State& state) {
  char path[] = "/tmp/config_stream_bench.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  const std::string text = keys(state.range(0));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) state.SkipWithError("temporary file not written");
  for (auto _ : state) {
    if (!written) break;
    const JFO::ResourceBundle bundle(path, '#');
    JFO::AgentConfig config;
    JFO::ConfigSection* section = config.createInstance("P01")->addSection("SAPSETTINGS");
    for (const std::string& key : bundle.getKeys()) section->writeEntry(key, *bundle.getValue(key));
    benchmark::DoNotOptimize(section);
  }
  ::unlink(path);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ReadKeyValueFile)
    ->RangeMultiplier(4)
    ->Range(2500, 160000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
