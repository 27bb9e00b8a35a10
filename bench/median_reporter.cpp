/*
 * Hands each batch of runs to the console table first, then keeps one Figure per run name, to be
 * looked up once the benchmarks are done.
 */
#include "bench/median_reporter.h"

#include <unistd.h>

namespace {

double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
  const auto found = run.counters.find(name);
  return found == run.counters.end() ? 0.0 : found->second.value;
}

}  // namespace

MedianReporter::MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    const bool aggregate = run.run_type == Run::RT_Aggregate;
    if (aggregate && run.aggregate_name != "median") continue;
    const std::string name = run.run_name.str();
    // Repetitions and their median share one run_name: the latest plain run overwrites the figure
    // until a median arrives, and none may replace it after that.
    if (!aggregate && medians_.count(name)) continue;
    // The adjusted time is in the run's own unit, so 12.5 us becomes 12.5 * 1e9 / 1e6 = 12500 ns.
    const double ns_per_pass = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    figures_[name] = {counter(run, "time/value") * 1e9, ns_per_pass, counter(run, "values/s")};
    if (aggregate) medians_.insert(name);
  }
}

const MedianReporter::Figure* MedianReporter::find(const std::string& name) const {
  const auto found = figures_.find(name);
  return found == figures_.end() ? nullptr : &found->second;
}
