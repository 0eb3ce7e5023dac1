/*
 * Runs selected benchmarks through Google Benchmark, keeps their timings and judges them against
 * targets. Session runs each ratio's two sides back to back, and Reporter appends every successful
 * iteration run to lists keyed by name. Session notes the list lengths before a pair and reads
 * only what was added after, which yields one ratio per pair. The checks then take medians and
 * update two counters that finish turns into the exit status, so run comes first and finish last.
 * A caller's filter replaces the pairing and switches the targets off.
 */
#include "reporter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <regex>
#include <sstream>

namespace kav_bench {

namespace {
// Returned by reference for names that never ran, so the accessors need not insert an empty entry.
const std::vector<double> kNone;

// Builds a filter for one benchmark: BM_A/10 becomes ^BM_A/10(/|$), which matches
// BM_A/10/real_time but not BM_A/100.
std::string exact(const std::string& name) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // The name as registered, whatever Google Benchmark appends to it (/real_time, /min_warmup_time:...).
  return "^" + std::regex_replace(name, special, R"(\$&)") + "(/|$)";
}
}  // namespace

Reporter::Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

bool Reporter::ReportContext(const Context& context) {
  // Each run of a selection reports the context again; the machine is the same, so show it once.
  if (context_shown_) return true;
  context_shown_ = true;
  std::ostream& err = GetErrorStream();
  std::ostringstream text;
  // The base class prints to the error stream, so it is pointed at a buffer that can be searched
  // for the debug warning. The old stream must be restored before the buffer goes out of scope.
  SetErrorStream(&text);
  const bool ok = ConsoleReporter::ReportContext(context);
  SetErrorStream(&err);
  err << text.str();
  if (text.str().find("built as DEBUG") != std::string::npos) {
    debug_library_ = true;
    err << "(that warning is about Debian's build of the Google Benchmark library itself, which lacks "
           "NDEBUG; the code measured here is built with optimisation)\n";
  }
  // Must follow the base call, which sets the width from the current selection alone.
  name_field_width_ = std::max<size_t>(name_field_width_, 48);  // later selections hold single names
  return ok;
}

void Reporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // Failed runs and aggregate rows such as mean or stddev stay out of the lists but are still
    // printed below.
    if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
    const std::string& name = run.run_name.function_name;
    // The adjusted time is in the run's own unit: 2.5 us is divided by 1e6 to give seconds, then
    // multiplied by 1e9 to give 2500 ns.
    times_[name].push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
    // Keyed by counter name alone, so benchmarks that share a counter name share one list.
    for (const auto& [counter, value] : run.counters) counters_[counter].push_back(value);
  }
  ConsoleReporter::ReportRuns(runs);
}

const std::vector<double>& Reporter::times_ns(const std::string& name) const {
  auto it = times_.find(name);
  return it == times_.end() ? kNone : it->second;
}

const std::vector<double>& Reporter::counter(const std::string& name) const {
  auto it = counters_.find(name);
  return it == counters_.end() ? kNone : it->second;
}

// Takes a copy because sorting must not disturb the run order that Session::run slices by. An even
// count averages the middle two, so 1, 2, 3, 4 gives 2.5; an empty list gives 0, which callers
// read as not run.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

Session::Session(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever remains is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) std::exit(2);
  const std::string filter = benchmark::GetBenchmarkFilter();
  filtered_ = !(filter.empty() || filter == "." || filter == "all");
}

void Session::run_one(const std::string& name) { benchmark::RunSpecifiedBenchmarks(&reporter_, exact(name)); }

void Session::run(const std::vector<Ratio>& ratios, const std::vector<std::string>& singles, int pairs) {
  if (filtered_) {
    benchmark::RunSpecifiedBenchmarks(&reporter_);
    return;
  }
  for (int p = 0; p < pairs; ++p)
    for (const Ratio& r : ratios) {
      // Even passes run the numerator first and odd passes the denominator.
      const std::string& first = p % 2 ? r.denominator : r.numerator;
      const std::string& second = p % 2 ? r.numerator : r.denominator;
      const size_t a = reporter_.times_ns(r.numerator).size(), b = reporter_.times_ns(r.denominator).size();
      run_one(first);
      run_one(second);
      // Looked up again after the runs, since before a benchmark's first run times_ns returns the
      // shared empty list.
      const auto& num = reporter_.times_ns(r.numerator);
      const auto& den = reporter_.times_ns(r.denominator);
      // With --benchmark_repetitions a run adds several entries: their medians form the pair.
      const double n = median({num.begin() + static_cast<long>(a), num.end()});
      const double d = median({den.begin() + static_cast<long>(b), den.end()});
      // A pair with no valid time on one side has a median of 0 there and is dropped, which also
      // avoids dividing by zero.
      if (n > 0 && d > 0) pair_ratios_[r.numerator + "/" + r.denominator].push_back(n / d);
    }
  for (const std::string& name : singles) run_one(name);
}

double Session::median_ns(const std::string& name) const { return median(reporter_.times_ns(name)); }

void Session::check(const Ratio& r) {
  const auto it = pair_ratios_.find(r.numerator + "/" + r.denominator);
  if (filtered_ || it == pair_ratios_.end()) {
    std::printf("%s / %s: not measured in pairs in this run, target <= %.2f %s\n", r.numerator.c_str(),
                r.denominator.c_str(), r.max, filtered_ ? "not checked" : "MISSED");
    // In an unfiltered run, a ratio without any measured pair counts as missed, so a benchmark
    // that failed to run cannot pass unnoticed.
    if (!filtered_) ++checked_, ++missed_;
    return;
  }
  const auto& v = it->second;
  const double m = median(v);
  const bool met = m <= r.max;
  ++checked_;
  missed_ += !met;
  std::printf("%s / %s = %.3f (median of %zu alternating pairs, range %.3f-%.3f), target <= %.2f: %s\n",
              r.numerator.c_str(), r.denominator.c_str(), m, v.size(), *std::min_element(v.begin(), v.end()),
              *std::max_element(v.begin(), v.end()), r.max, met ? "met" : "MISSED");
  if (!r.meaning.empty()) std::printf("  %s\n", r.meaning.c_str());
}

void Session::figure(const std::string& label, double value, const std::string& unit, double max,
                     const std::string& meaning) {
  if (value <= 0) return;  // did not run
  // A max of 0 means no target: the value is printed but not counted.
  if (max > 0 && !filtered_) {
    const bool met = value <= max;
    ++checked_;
    missed_ += !met;
    std::printf("%s: %.2f %s, target <= %.2f %s: %s\n", label.c_str(), value, unit.c_str(), max, unit.c_str(),
                met ? "met" : "MISSED");
  } else {
    std::printf("%s: %.2f %s\n", label.c_str(), value, unit.c_str());
  }
  if (!meaning.empty()) std::printf("  %s\n", meaning.c_str());
}

void Session::note(const std::string& text) { std::printf("  %s\n", text.c_str()); }

int Session::finish() {
  benchmark::Shutdown();
  if (filtered_) {
    std::printf("\na filtered run: targets not checked\n");
    return 0;
  }
  if (missed_ == 0) {
    std::printf("\nall %d targets met\n", checked_);
    return 0;
  }
  std::printf("\n%d of %d targets missed\n", missed_, checked_);
  return 1;
}

}  // namespace kav_bench
