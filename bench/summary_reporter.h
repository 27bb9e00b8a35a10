// Console output as usual, then the figures that matter side by side: each
// module case against its core twin, the per-pass overhead, the silent tail,
// the core's lanes side by side.
#pragma once
#include <string>

#include "bench/median_reporter.h"

class SummaryReporter : public MedianReporter {
 public:
  void Finalize() override;

 private:
  void print_ratios(std::ostream& out) const;
  void print_overhead(std::ostream& out) const;
  void print_silent_tail(std::ostream& out) const;
  void print_render(std::ostream& out) const;
  void print_lanes(std::ostream& out) const;
};
