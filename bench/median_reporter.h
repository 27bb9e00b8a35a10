// Console output as usual, and for every run name the figures of its median when
// the benchmark repeats (else of its one run): what the side-by-side tables read.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>

// The counters the reporter reads, for a run that handles `values` values per
// iteration: values per second, and its inverse, time per value.
inline void set_value_counters(benchmark::State& state, size_t values) {
  const auto n = static_cast<double>(values);
  state.counters["values/s"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["time/value"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double ns_per_value;       // from the run's "time/value" counter
    double ns_per_pass;        // real time of one iteration
    double values_per_second;  // from the run's "values/s" counter
  };

  MedianReporter();  // colours only on a terminal, so that a saved report stays plain text
  void ReportRuns(const std::vector<Run>& runs) override;

 protected:
  const Figure* find(const std::string& name) const;
  const std::map<std::string, Figure>& figures() const { return figures_; }

 private:
  std::map<std::string, Figure> figures_;  // by run name
  std::set<std::string> medians_;          // names whose figure is a median
};
