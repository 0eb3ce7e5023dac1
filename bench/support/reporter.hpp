// The benchmarks' shared reporting: Google Benchmark's console table (coloured only on a terminal),
// ratios taken as the median over alternating pairs of runs, figures with their units, each target
// stated once, and an exit status that fails when a target is missed.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kav_bench {

// The console table, which also keeps each run's real time per iteration and its user counters.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter();
  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;

  // Real time per iteration, in nanoseconds, of each run of the benchmark so far, in run order.
  const std::vector<double>& times_ns(const std::string& name) const;
  // The values a user counter took, in run order.
  const std::vector<double>& counter(const std::string& name) const;
  // Whether Google Benchmark warned that its own library was built without optimisation.
  bool debug_library() const { return debug_library_; }

 private:
  bool context_shown_ = false, debug_library_ = false;
  std::map<std::string, std::vector<double>> times_, counters_;
};

double median(std::vector<double> values);

// `numerator` / `denominator` (benchmark names) must stay at or below `max`; `meaning` says what the
// ratio is, printed once with the target.
struct Ratio {
  std::string numerator, denominator;
  double max;
  std::string meaning;
};

class Session {
 public:
  // Parses the benchmark flags; unknown arguments end the program.
  Session(int& argc, char** argv);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the benchmarks: those of each ratio `pairs` times in pairs whose order alternates (A B, B A,
  // ...), so slow drifts of a shared machine fall on both sides alike, then each of `singles` once.
  // With a --benchmark_filter of the caller's, only that selection runs, once, and nothing is checked.
  void run(const std::vector<Ratio>& ratios, const std::vector<std::string>& singles, int pairs = 5);

  Reporter& reporter() { return reporter_; }
  // The median of the benchmark's runs in nanoseconds per iteration, or 0 when it did not run.
  double median_ns(const std::string& name) const;

  // Prints one ratio: the median of the paired ratios, their range and the target.
  void check(const Ratio& ratio);
  // Prints a figure with its unit; with max > 0 it is a target it must not exceed.
  void figure(const std::string& label, double value, const std::string& unit, double max = 0,
              const std::string& meaning = "");
  // A one-line explanation printed under the figures.
  void note(const std::string& text);

  // Prints whether every target was met and returns the exit status: non-zero when one was missed.
  int finish();

 private:
  void run_one(const std::string& name);
  Reporter reporter_;
  std::map<std::string, std::vector<double>> pair_ratios_;
  bool filtered_ = false;
  int checked_ = 0, missed_ = 0;
};

}  // namespace kav_bench
