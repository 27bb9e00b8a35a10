/*
 * Turns the figures gathered by run name into a closing report on the reporter's output stream.
 * Finalize() writes the ratio table first, then the lines on overhead, silent tail, render and
 * lanes. The printers find their figures by the exact names the benchmarks were registered under,
 * so a renamed or filtered-out case drops out of the report without an error.
 */
#include "bench/summary_reporter.h"

#include <cstdio>
#include <ostream>

namespace {

// The pattern must take exactly one double and may carry a unit, as "%.1f M" does; text beyond 63
// characters is cut off.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

const std::string module_prefix = "module/";
const std::string core_prefix = "core/";

}  // namespace

void SummaryReporter::print_ratios(std::ostream& out) const {
  out << "\n| Case | Module ns/value | Core ns/value | Module / core | Module values/s |\n"
      << "|---|---:|---:|---:|---:|\n";
  for (const auto& [name, module] : figures()) {
    // Matches at position 0 only, which leaves out the core, overhead and lanes runs.
    if (name.rfind(module_prefix, 0) != 0) continue;
    const std::string what = name.substr(module_prefix.size());
    const Figure* core = find(core_prefix + what);
    if (core == nullptr) continue;
    out << "| " << what << " | " << format("%.2f", module.ns_per_value) << " | "
        << format("%.2f", core->ns_per_value) << " | "
        << format("%.3f", module.ns_per_value / core->ns_per_value) << " | "
        << format("%.1f M", module.values_per_second / 1e6) << " |\n";
  }
}

void SummaryReporter::print_overhead(std::ostream& out) const {
  for (const char* layout : {"mono", "stereo"}) {
    // Compared by time per pass, since the empty merge hands over no values: 50 ns against a pass
    // of 200 ns prints as 25.0 %.
    const Figure* empty = find(std::string("overhead/") + layout + "/empty-merge/64");
    const Figure* pass = find(module_prefix + layout + "/defaults/64");
    if (empty == nullptr || pass == nullptr) continue;
    out << "Per-pass overhead, " << layout << ", 64 frames: " << format("%.0f", empty->ns_per_pass)
        << " ns of a " << format("%.0f", pass->ns_per_pass) << " ns pass ("
        << format("%.1f", 100.0 * empty->ns_per_pass / pass->ns_per_pass) << " %)\n";
  }
}

void SummaryReporter::print_silent_tail(std::ostream& out) const {
  for (const char* layout : {"mono", "stereo"})
    for (const char* frames : {"64", "1024"}) {
      const std::string at = std::string(layout) + "/";
      // Both names carry the same layout and pass size, so the ratio sets silence against sound
      // alone: 3.00 against 2.00 ns prints x1.500.
      const Figure* tail = find(module_prefix + at + "silent-tail/" + frames);
      const Figure* sound = find(module_prefix + at + "defaults/" + frames);
      if (tail == nullptr || sound == nullptr) continue;
      out << "Silent tail (subnormal memories), " << layout << ", " << frames << " frames: "
          << format("%.2f", tail->ns_per_value) << " ns/value against "
          << format("%.2f", sound->ns_per_value) << " with sound (x"
          << format("%.3f", tail->ns_per_value / sound->ns_per_value) << ")\n";
    }
}

void SummaryReporter::print_render(std::ostream& out) const {
  const Figure* module = find(module_prefix + "stereo/render-60s/1024");
  const Figure* core = find(core_prefix + "stereo/render-60s/1024");
  if (module == nullptr || core == nullptr) return;
  // One iteration of this benchmark is the whole minute, so ns_per_pass covers all its passes:
  // 250000000 ns prints as 250.0 ms.
  out << "One minute of 44.1 kHz stereo in 1024-frame passes: module " << format("%.1f", module->ns_per_pass / 1e6)
      << " ms, core " << format("%.1f", core->ns_per_pass / 1e6) << " ms\n";
}

void SummaryReporter::print_lanes(std::ostream& out) const {
  // The single lane is the base of every ratio, so without it nothing is printed.
  const Figure* alone = find("lanes/stereo/1/2048");
  if (alone == nullptr) return;
  out << "Lanes side by side (phaser_process_lanes, stereo, 2048 frames), ns per value of one lane:";
  // The base is divided by the figure, so above 1 means faster: 4.00 ns alone and 2.00 ns with
  // four lanes give x2.00. Lane counts that were not run are left out.
  for (const char* lanes : {"1", "2", "4", "8"})
    if (const Figure* f = find(std::string("lanes/stereo/") + lanes + "/2048"))
      out << " " << lanes << ": " << format("%.2f", f->ns_per_value) << " (x"
          << format("%.2f", alone->ns_per_value / f->ns_per_value) << ")";
  out << "\n";
}

void SummaryReporter::Finalize() {
  std::ostream& out = GetOutputStream();
  print_ratios(out);
  // The blank line ends the Markdown table; without it the next line would be read as another row.
  out << "\n";
  print_overhead(out);
  print_silent_tail(out);
  print_render(out);
  print_lanes(out);
  ConsoleReporter::Finalize();
}
