// Console output as usual, then the figures that matter side by side: each
// module case against its core twin, the per-pass overhead, the silent tail.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter();
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  struct Figure {
    double ns_per_value;
    double ns_per_pass;
    double values_per_second;
  };
  const Figure* find(const std::string& name) const;
  void print_ratios(std::ostream& out) const;
  void print_overhead(std::ostream& out) const;
  void print_silent_tail(std::ostream& out) const;
  void print_render(std::ostream& out) const;

  std::map<std::string, Figure> figures_;  // by run name; medians when repeated
};
