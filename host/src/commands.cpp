#include "commands.hpp"

#include <dlfcn.h>
#include <sys/wait.h>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "device.hpp"
#include "files.hpp"
#include "kav/binary/plugin.hpp"
#include "kav/try.hpp"
#include "memory.hpp"
#include "plugin.hpp"
#include "progress.hpp"

namespace kav_host {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

DeviceOptions device_options(const CommonOptions& common) {
  DeviceOptions options;
  options.module_path = common.module_path;
  options.build = common.build;
  options.ordinal = common.device;
  return options;
}

json instance_record(const Challenge& challenge) {
  return {{"seed", seed_hex(challenge.seed)},
          {"num_hyperedges", challenge.num_hyperedges},
          {"num_nodes", challenge.num_nodes},
          {"num_parts", challenge.num_parts},
          {"max_part_size", challenge.max_part_size},
          {"total_connections", challenge.total_connections},
          {"baseline_connectivity_metric", challenge.baseline_connectivity_metric}};
}

// The metric against the baseline; an instance whose baseline is 0 has no ratio.
json ratio_of(std::uint32_t metric, std::uint32_t baseline) {
  if (baseline == 0) return nullptr;
  return static_cast<double>(metric) / static_cast<double>(baseline);
}

// A failure of evaluation that the challenge's rules gave, as opposed to one of the device.
bool is_rule_violation(const kav::Error& error) { return error.find_payload<InvalidPartition>() != nullptr; }

void print_error(const std::string& message) { std::fprintf(stderr, "kav-host: error: %s\n", message.c_str()); }

// Reports a failure: the message on standard error and, for --json, the record so far with it.
int fail_with(const CommonOptions& common, json record, const std::string& message, int status) {
  print_error(message);
  if (common.json) {
    record["error"] = message;
    record["exit_status"] = status;
    std::printf("%s\n", record.dump(2).c_str());
  }
  return status;
}

// The report is the result: one that could not be written to standard output (a full disk, a closed
// pipe) is a failure. SIGPIPE is ignored so that a closed pipe is such a failure too, reported,
// instead of a signal that ends the host without a word.
template <class Verb>
int reported(Verb&& verb) {
  std::signal(SIGPIPE, SIG_IGN);
  const int status = verb();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int cause = errno;
  if (flushed && !std::ferror(stdout)) return status;
  print_error(std::string("cannot write the report to standard output") +
              (cause != 0 ? std::string(": ") + std::strerror(cause) : std::string()));
  return status == kExitOk ? kExitFailure : status;
}

std::string bytes_text(std::int64_t bytes) { return std::to_string(bytes) + " B"; }

void print_instance(const json& r) {
  std::printf("instance:             seed %s, %u hyperedges, %u nodes, %u parts, max part size %u, %u connections\n",
              r["seed"].get<std::string>().c_str(), r["num_hyperedges"].get<unsigned>(), r["num_nodes"].get<unsigned>(),
              r["num_parts"].get<unsigned>(), r["max_part_size"].get<unsigned>(),
              r["total_connections"].get<unsigned>());
}

// The instance file the options name, read and checked before any device work.
kav::Result<std::optional<ParsedInstance>> read_instance(const CommonOptions& common) {
  if (common.instance_path.empty()) return std::optional<ParsedInstance>();
  auto text = read_file(common.instance_path, readable_bytes(machine_memory()));
  if (!text) return tl::unexpected(std::move(text.error()));
  auto parsed = parse_hmetis(*text);
  if (!parsed) return kav::fail(common.instance_path + ": " + parsed.error()->to_string());
  return std::optional<ParsedInstance>(std::move(*parsed));
}

// Refuses work on an instance too large for the machine (the file's when there is one), before any.
kav::Result<void> check_size(const CommonOptions& common, const std::optional<ParsedInstance>& parsed, Work work) {
  const std::uint64_t num_hyperedges = parsed ? parsed->hyperedge_offsets.size() - 1 : common.num_hyperedges;
  return check_memory(work, num_hyperedges, machine_memory());
}

// The instance to work on: uploaded from the file's contents when there is one, generated otherwise.
kav::Result<Challenge> obtain_instance(const Device& device, const CommonOptions& common,
                                       const std::optional<ParsedInstance>& parsed, Progress& progress) {
  if (parsed) {
    progress.stage("uploading the instance of " + common.instance_path);
    return device.upload(*parsed);
  }
  progress.stage("generating an instance of " + std::to_string(common.num_hyperedges) + " hyperedges");
  return device.generate(common.seed, common.num_hyperedges);
}

// Opens the device, then runs `body` on it.
template <class Body>
int with_device(const CommonOptions& common, const DeviceOptions& options, Body&& body) {
  auto device = Device::open(options);
  if (!device) return fail_with(common, json::object(), device.error()->to_string(), kExitFailure);
  return body(*device);
}

// ---- generate ----

int generate_on(const GenerateOptions& options, OutputFile* hmetis, Device& device, Progress& progress) {
  const CommonOptions& common = options.common;
  progress.stage("generating an instance of " + std::to_string(common.num_hyperedges) + " hyperedges");
  const auto start = Clock::now();
  auto challenge = device.generate(common.seed, common.num_hyperedges);
  const double seconds = seconds_since(start);
  if (!challenge) {
    progress.abandon();
    return fail_with(common, json::object(), challenge.error()->to_string(), kExitFailure);
  }
  json record = instance_record(*challenge);
  record["seconds"] = seconds;
  if (hmetis != nullptr) {
    progress.stage("writing " + options.hmetis_path);
    auto offsets = device.download(challenge->hyperedge_offsets);
    if (!offsets) return fail_with(common, record, offsets.error()->to_string(), kExitFailure);
    auto nodes = device.download(challenge->hyperedge_nodes);
    if (!nodes) return fail_with(common, record, nodes.error()->to_string(), kExitFailure);
    InstanceText text{challenge->seed,
                      challenge->num_nodes,
                      challenge->num_parts,
                      challenge->max_part_size,
                      challenge->baseline_connectivity_metric,
                      *offsets,
                      *nodes};
    auto contents = hmetis_text(text);
    if (!contents)
      return fail_with(common, record, "cannot write the instance: " + contents.error()->to_string(), kExitFailure);
    auto written = write_whole(*hmetis, *contents);
    StopSignals::keep_file();
    if (!written) return fail_with(common, record, written.error()->to_string(), kExitFailure);
    record["hmetis"] = options.hmetis_path;
  }
  progress.done();
  if (common.json) {
    std::printf("%s\n", record.dump(2).c_str());
  } else {
    print_instance(record);
    std::printf("baseline metric:      %u\n", record["baseline_connectivity_metric"].get<unsigned>());
    std::printf("generation time:      %.3f s\n", seconds);
    if (record.contains("hmetis")) std::printf("hMETIS file:          %s\n", options.hmetis_path.c_str());
  }
  return kExitOk;
}

// ---- evaluate ----

int evaluate_on(const EvaluateOptions& options, const std::optional<ParsedInstance>& parsed, Device& device,
                Progress& progress) {
  const CommonOptions& common = options.common;
  auto text = read_file(options.partition_path, readable_bytes(machine_memory()));
  if (!text) return fail_with(common, json::object(), text.error()->to_string(), kExitFailure);
  auto partition = parse_partition(*text);
  if (!partition)
    return fail_with(common, json::object(), options.partition_path + ": " + partition.error()->to_string(),
                     kExitFailure);

  auto challenge = obtain_instance(device, common, parsed, progress);
  if (!challenge) {
    progress.abandon();
    return fail_with(common, json::object(), challenge.error()->to_string(), kExitFailure);
  }
  json record = instance_record(*challenge);
  if (parsed) record["instance"] = common.instance_path;
  progress.stage("evaluating " + options.partition_path);
  const Solution solution{std::move(*partition)};
  auto metric = device.evaluate(*challenge, solution);
  if (!metric) {
    progress.abandon();
    const bool invalid = is_rule_violation(*metric.error());
    if (invalid) record["valid"] = false;
    const std::string message = metric.error()->to_string();
    return fail_with(common, record, invalid ? "invalid partition: " + message : message,
                     invalid ? kExitInvalid : kExitFailure);
  }
  progress.done();
  record["valid"] = true;
  record["connectivity_metric"] = *metric;
  record["ratio"] = ratio_of(*metric, challenge->baseline_connectivity_metric);
  if (common.json) {
    std::printf("%s\n", record.dump(2).c_str());
  } else {
    print_instance(record);
    std::printf("connectivity metric:  %u\n", *metric);
    std::printf("baseline metric:      %u\n", challenge->baseline_connectivity_metric);
    if (!record["ratio"].is_null()) std::printf("ratio to baseline:    %.4f\n", record["ratio"].get<double>());
  }
  return kExitOk;
}

// ---- solve ----

// The save-solution callable's state: the last partition it was handed. The file is written only once
// that partition is found valid, so an invalid one never replaces a file.
struct SaveTarget {
  int calls = 0;
  std::vector<std::uint32_t> partition;
};

kav::Error* save_solution(void* context, const Solution* solution) {
  auto& target = *static_cast<SaveTarget*>(context);
  ++target.calls;
  target.partition = solution->partition;
  return nullptr;
}

void release_nothing(void*) {}

// The hyperparameter text record, its buffer from the process allocator (the plug-in releases it).
kav_binary::HyperparameterText hyperparameter_record(const std::optional<std::string>& text) {
  if (!text) return {kav_binary::kAbsentText, nullptr, 0};
  if (text->empty()) return {0, nullptr, 0};
  auto* data = static_cast<std::uint8_t*>(::operator new(text->size()));
  std::memcpy(data, text->data(), text->size());
  return {text->size(), data, text->size()};
}

// Kernel launches so far, when the driver is the simulated one (it counts its calls); otherwise none.
std::optional<std::uint64_t> launch_count() {
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (driver == nullptr) return std::nullopt;
  using CountFn = std::uint64_t (*)(const char*);
  auto count = reinterpret_cast<CountFn>(dlsym(driver, "simgpu_call_count"));
  std::optional<std::uint64_t> result;
  if (count != nullptr) result = count("cuLaunchKernel");
  dlclose(driver);
  return result;
}

json counters_record(const PluginCounters& c, const char* suffix) {
  const std::string s = suffix;
  return {{"fuel_remaining" + s, c.fuel_remaining},       {"runtime_signature" + s, c.runtime_signature},
          {"curr_memory_usage" + s, c.curr_memory_usage}, {"total_memory_usage" + s, c.total_memory_usage},
          {"max_memory_usage" + s, c.max_memory_usage},   {"device_memory_used" + s, c.devkin_device_memory_used}};
}

// The child's part of solve. The partition goes to `output`'s temporary file (when there is one), which
// only the parent renames into place.
int solve_in_child(const SolveOptions& options, const std::optional<ParsedInstance>& parsed, const Plugin& plugin,
                   const OutputFile* output, const RecordSink& sink) {
  const CommonOptions& common = options.common;
  auto fail_here = [&](const std::string& message, int status) {
    sink.send({{"error", message}});
    return status;
  };
  Progress progress(Progress::detect(common.quiet));
  DeviceOptions device_opts = device_options(common);
  device_opts.fuel_check = options.fuel_check;
  device_opts.memory_limit = options.device_memory;

  sink.send({{"stage", "opening the device"}});
  auto device = Device::open(device_opts);
  if (!device) return fail_here(device.error()->to_string(), kExitFailure);

  sink.send({{"stage", parsed ? "uploading the instance" : "generating the instance"}});
  const auto generate_start = Clock::now();
  auto challenge = obtain_instance(*device, common, parsed, progress);
  if (!challenge) {
    progress.abandon();
    return fail_here(challenge.error()->to_string(), kExitFailure);
  }
  json instance = instance_record(*challenge);
  instance["generate_seconds"] = seconds_since(generate_start);
  if (parsed) instance["instance"] = common.instance_path;
  sink.send(instance);

  SaveTarget target;
  const kav_binary::SaveSolutionTable table{release_nothing, sizeof(SaveTarget), alignof(SaveTarget),
                                            save_solution,   save_solution,      save_solution};
  const kav_binary::HyperparameterText text = hyperparameter_record(options.hyperparameters);

  plugin.set_fuel_remaining(options.fuel);
  const PluginCounters before = plugin.counters();
  const auto launches_before = launch_count();
  json start = counters_record(before, "_before");
  start["stage"] = "solving";
  start["fuel_budget"] = options.fuel;
  sink.send(start);

  progress.stage("solving");
  const auto solve_start = Clock::now();
  kav::ErrorPtr error(plugin.entry_point()(&*challenge, &target, &table, &text,
                                           devkin::Shared(device->module()).into_raw(),
                                           devkin::Shared(device->stream()).into_raw(), &device->properties()));
  const double seconds = seconds_since(solve_start);
  const PluginCounters after = plugin.counters();
  const auto launches_after = launch_count();
  json solved = counters_record(after, "_after");
  solved["seconds"] = seconds;
  solved["fuel_used"] = before.fuel_remaining - after.fuel_remaining;
  solved["save_calls"] = target.calls;
  if (launches_before && launches_after) solved["launches"] = *launches_after - *launches_before;
  sink.send(solved);
  if (error) {
    progress.abandon();
    return fail_here("the solver failed: " + error->to_string(), kExitFailure);
  }
  if (target.calls == 0) {
    progress.abandon();
    return fail_here("the solver succeeded without saving a solution", kExitFailure);
  }
  sink.send({{"stage", "evaluating"}});
  progress.stage("evaluating the partition");
  const auto evaluate_start = Clock::now();
  const Solution solution{std::move(target.partition)};
  auto metric = device->evaluate(*challenge, solution);
  if (!metric) {
    progress.abandon();
    if (is_rule_violation(*metric.error())) {
      sink.send({{"valid", false}});
      return fail_here("the solver's partition is invalid: " + metric.error()->to_string(), kExitInvalid);
    }
    return fail_here(metric.error()->to_string(), kExitFailure);
  }
  sink.send({{"valid", true},
             {"connectivity_metric", *metric},
             {"ratio", ratio_of(*metric, challenge->baseline_connectivity_metric)},
             {"evaluate_seconds", seconds_since(evaluate_start)}});
  if (output != nullptr) {
    const std::string text = partition_text(solution.partition);
    if (auto written = output->write(text); !written) {
      progress.abandon();
      return fail_here("cannot write the partition: " + written.error()->to_string(), kExitFailure);
    }
    sink.send({{"partition_bytes", text.size()}});
  }
  progress.done();
  return kExitOk;
}

// The value after "Runtime signature: " in what the plug-in printed on exhaustion.
std::optional<std::uint64_t> printed_signature(const std::string& output) {
  constexpr std::string_view kLabel = "Runtime signature: ";
  const auto at = output.rfind(kLabel);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const std::uint64_t value = std::strtoull(output.c_str() + at + kLabel.size(), &end, 10);
  if (end == output.c_str() + at + kLabel.size()) return std::nullopt;
  return value;
}

// A text field of the child's record, or `otherwise` when it is missing or not text.
std::string text_of(const json& record, const char* key, const char* otherwise) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
}

std::string stage_of(const json& record) { return text_of(record, "stage", "starting"); }

// The fields the report of a successful solve reads, and the kind of value each must have.
enum class Kind { text, count, integer, number, number_or_null, yes };

struct Field {
  const char* key;
  Kind kind;
};

constexpr Field kReportFields[] = {
    {"seed", Kind::text},
    {"num_hyperedges", Kind::count},
    {"num_nodes", Kind::count},
    {"num_parts", Kind::count},
    {"max_part_size", Kind::count},
    {"total_connections", Kind::count},
    {"baseline_connectivity_metric", Kind::count},
    {"generate_seconds", Kind::number},
    {"fuel_budget", Kind::integer},
    {"curr_memory_usage_before", Kind::integer},
    {"seconds", Kind::number},
    {"fuel_used", Kind::integer},
    {"save_calls", Kind::count},
    {"runtime_signature_after", Kind::count},
    {"curr_memory_usage_after", Kind::integer},
    {"total_memory_usage_after", Kind::integer},
    {"max_memory_usage_after", Kind::integer},
    {"device_memory_used_after", Kind::integer},
    {"valid", Kind::yes},
    {"connectivity_metric", Kind::count},
    {"ratio", Kind::number_or_null},
    {"evaluate_seconds", Kind::number},
};

bool is_kind(const json& value, Kind kind) {
  switch (kind) {
    case Kind::text: return value.is_string();
    case Kind::count: return value.is_number_unsigned();
    case Kind::integer: return value.is_number_integer();
    case Kind::number: return value.is_number();
    case Kind::number_or_null: return value.is_number() || value.is_null();
    case Kind::yes: return value.is_boolean() && value.get<bool>();
  }
  return false;
}

// The first field that a child reporting success left out or gave in the wrong form, if any.
std::optional<std::string> unreported_field(const json& record, bool partition_written) {
  for (const Field& f : kReportFields) {
    const auto it = record.find(f.key);
    if (it == record.end() || !is_kind(*it, f.kind)) return std::string(f.key);
  }
  const Field optional_fields[] = {{"launches", Kind::count}, {"instance", Kind::text}};
  for (const Field& f : optional_fields)
    if (const auto it = record.find(f.key); it != record.end() && !is_kind(*it, f.kind)) return std::string(f.key);
  if (partition_written) {
    const auto it = record.find("partition_bytes");
    if (it == record.end() || !is_kind(*it, Kind::count)) return std::string("partition_bytes");
  }
  if (record.contains("error")) return std::string("error");
  return std::nullopt;
}

void print_solve_report(const SolveOptions& options, const json& r) {
  print_instance(r);
  std::printf("connectivity metric:  %u\n", r["connectivity_metric"].get<unsigned>());
  std::printf("baseline metric:      %u\n", r["baseline_connectivity_metric"].get<unsigned>());
  if (!r["ratio"].is_null()) std::printf("ratio to baseline:    %.4f\n", r["ratio"].get<double>());
  if (r.contains("instance")) std::printf("instance file:        %s\n", r["instance"].get<std::string>().c_str());
  std::printf("solve time:           %.3f s (instance %.3f s, evaluation %.3f s)\n", r["seconds"].get<double>(),
              r["generate_seconds"].get<double>(), r["evaluate_seconds"].get<double>());
  std::printf("fuel used:            %" PRId64 " of %" PRId64 "\n", r["fuel_used"].get<std::int64_t>(),
              r["fuel_budget"].get<std::int64_t>());
  std::printf("runtime signature:    0x%016" PRIx64 "\n", r["runtime_signature_after"].get<std::uint64_t>());
  std::printf("plug-in heap:         %s in use before, %s after; peak %s; %s requested in all\n",
              bytes_text(r["curr_memory_usage_before"].get<std::int64_t>()).c_str(),
              bytes_text(r["curr_memory_usage_after"].get<std::int64_t>()).c_str(),
              bytes_text(r["max_memory_usage_after"].get<std::int64_t>()).c_str(),
              bytes_text(r["total_memory_usage_after"].get<std::int64_t>()).c_str());
  if (options.device_memory)
    std::printf("device memory:        %s tracked after the call, %s\n",
                bytes_text(r["device_memory_used_after"].get<std::int64_t>()).c_str(),
                *options.device_memory == 0 ? "no budget"
                                            : ("budget " + std::to_string(*options.device_memory) + " B").c_str());
  if (r.contains("launches")) std::printf("kernel launches:      %" PRIu64 "\n", r["launches"].get<std::uint64_t>());
  if (r.contains("partition")) std::printf("partition file:       %s\n", r["partition"].get<std::string>().c_str());
}

// A solve that a SIGTERM, SIGINT or SIGHUP to the host stopped `when`: reported, with nothing written.
int stopped_by(const CommonOptions& common, json& record, int sig, const std::string& when) {
  record["signal"] = sig;
  return fail_with(
      common, record,
      "stopped by signal " + std::to_string(sig) + " (" + strsignal(sig) + ") " + when + "; no output was written",
      128 + sig);
}

// The exit status of a solve process that did not end in success, with its message reported; none
// when it did.
std::optional<int> report_failure(const SolveOptions& options, const ChildOutcome& outcome, json& record) {
  const CommonOptions& common = options.common;
  const std::string stage = stage_of(record);
  if (const int sig = StopSignals::received(); sig != 0) return stopped_by(common, record, sig, "while " + stage);
  const auto signature = printed_signature(outcome.output);
  if (WIFSIGNALED(outcome.status)) {
    const int sig = WTERMSIG(outcome.status);
    record["signal"] = sig;
    return fail_with(
        common, record,
        "the solve process was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ") while " + stage,
        128 + sig);
  }
  const int status = WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : kExitFailure;
  if (status == 87) {
    std::string message = "out of fuel: the process ended with exit status 87 while " + stage;
    if (stage == "solving") message += " (fuel budget " + std::to_string(options.fuel) + ")";
    if (signature) {
      record["runtime_signature"] = *signature;
      message += "; runtime signature " + std::to_string(*signature);
    }
    return fail_with(common, record, message, 87);
  }
  if (status == 82) {
    std::string message = "device-memory budget exceeded: the process ended with exit status 82 while " + stage;
    if (options.device_memory) message += " (budget " + std::to_string(*options.device_memory) + " bytes)";
    return fail_with(common, record, message, 82);
  }
  if (status != kExitOk) {
    // The child reported its own error; without one it ended some other way.
    if (const std::string error = text_of(record, "error", ""); !error.empty()) {
      record.erase("error");
      return fail_with(common, record, error, status);
    }
    return fail_with(common, record,
                     "the solve process ended with exit status " + std::to_string(status) + " while " + stage, status);
  }
  // Status 0 from a process that did not get through (a plug-in that ended it early) or that sent a
  // record the report cannot stand on.
  if (const auto field = unreported_field(record, !options.partition_path.empty()))
    return fail_with(
        common, record,
        "the solve process ended with exit status 0 while " + stage + " without reporting " + *field + " as it should",
        kExitFailure);
  return std::nullopt;
}

// Renames the partition into place unless the host was told to stop; the record then names the file.
std::optional<int> commit_partition(const SolveOptions& options, OutputFile& output, json& record) {
  const bool stopped = StopSignals::hold();
  kav::Result<void> committed;
  if (!stopped) committed = output.commit(record["partition_bytes"].get<std::uint64_t>());
  StopSignals::release();
  record.erase("partition_bytes");
  if (stopped) return stopped_by(options.common, record, StopSignals::received(), "before the partition was written");
  if (!committed) {
    // A kept temporary file holds this run's partition; the record names it.
    if (output.kept()) record["partition"] = output.temporary();
    return fail_with(options.common, record, "cannot write the partition: " + committed.error()->to_string(),
                     kExitFailure);
  }
  record["partition"] = options.partition_path;
  return std::nullopt;
}

// An output made ready before any work, so that one that cannot be written is found first. It may not
// replace a file that the run still reads or writes: the instance, or the file that standard output
// goes to, whose report would then be written to the file the output replaced.
kav::Result<OutputFile> prepare_output(const std::string& option, const std::string& path,
                                       const std::string& instance_path) {
  KAV_TRY(output, OutputFile::prepare(path));
  if (!instance_path.empty() && output.replaces(instance_path))
    return kav::fail(option + " " + path + " names the instance file " + instance_path + "; it would be overwritten");
  if (output.replaces("/proc/self/fd/1"))
    return kav::fail(option + " " + path + " is the file that standard output goes to; the report would be lost");
  return output;
}

int solve_and_report(const SolveOptions& options, StopSignals& stop) {
  const CommonOptions& common = options.common;
  std::optional<OutputFile> output;
  if (!options.partition_path.empty()) {
    auto prepared = prepare_output("--partition", options.partition_path, common.instance_path);
    if (!prepared) return fail_with(common, json::object(), prepared.error()->to_string(), kExitFailure);
    output.emplace(std::move(*prepared));
    stop.remove_on_stop(output->temporary());
  }
  // Loaded before the fork, so that a missing plug-in is reported before any device work. Loading
  // runs only the plug-in's own initialisers and starts no thread, so the child inherits it whole.
  auto plugin = Plugin::load(options.plugin_path);
  if (!plugin) return fail_with(common, json::object(), plugin.error()->to_string(), kExitFailure);
  auto parsed = read_instance(common);
  if (!parsed) return fail_with(common, json::object(), parsed.error()->to_string(), kExitFailure);
  if (auto fits = check_size(common, *parsed, Work::solve); !fits)
    return fail_with(common, json::object(), fits.error()->to_string(), kExitFailure);

  // From here a stop is recorded: the child is killed and the host cleans up after it.
  stop.record();
  const OutputFile* child_output = output ? &*output : nullptr;
  ChildOutcome outcome = run_in_child(
      [&](const RecordSink& sink) { return solve_in_child(options, *parsed, *plugin, child_output, sink); });
  if (!outcome.start_error.empty()) return fail_with(common, json::object(), outcome.start_error, kExitFailure);

  json record = std::move(outcome.record);
  // What the plug-in printed itself (other than the exhaustion line) goes to standard error, keeping
  // standard output for the report.
  std::string printed = outcome.output;
  if (const auto at = printed.rfind("\nRuntime signature: ");
      printed_signature(outcome.output) && at != std::string::npos)
    printed.erase(at);
  if (printed.find_first_not_of("\n") != std::string::npos)
    std::fprintf(stderr, "kav-host: the plug-in printed:\n%s%s", printed.c_str(), printed.back() == '\n' ? "" : "\n");

  if (const auto failed = report_failure(options, outcome, record)) return *failed;
  if (output)
    if (const auto failed = commit_partition(options, *output, record)) return *failed;
  record.erase("stage");
  if (common.json)
    std::printf("%s\n", record.dump(2).c_str());
  else
    print_solve_report(options, record);
  return kExitOk;
}

int generate_with_output(const GenerateOptions& options) {
  if (auto fits = check_size(options.common, std::nullopt, Work::generate); !fits)
    return fail_with(options.common, json::object(), fits.error()->to_string(), kExitFailure);
  std::optional<OutputFile> hmetis;
  if (!options.hmetis_path.empty()) {
    auto prepared = prepare_output("--hmetis", options.hmetis_path, "");
    if (!prepared) return fail_with(options.common, json::object(), prepared.error()->to_string(), kExitFailure);
    hmetis.emplace(std::move(*prepared));
  }
  // Generation runs in the host: a stop ends it at once, taking the temporary file with it.
  StopSignals stop;
  if (hmetis) stop.remove_on_stop(hmetis->temporary());
  Progress progress(Progress::detect(options.common.quiet));
  return with_device(options.common, device_options(options.common), [&](Device& device) {
    return generate_on(options, hmetis ? &*hmetis : nullptr, device, progress);
  });
}

}  // namespace

int run_generate(const GenerateOptions& options) {
  return reported([&] { return generate_with_output(options); });
}

int run_evaluate(const EvaluateOptions& options) {
  const CommonOptions& common = options.common;
  return reported([&] {
    auto parsed = read_instance(common);
    if (!parsed) return fail_with(common, json::object(), parsed.error()->to_string(), kExitFailure);
    if (auto fits = check_size(common, *parsed, Work::evaluate); !fits)
      return fail_with(common, json::object(), fits.error()->to_string(), kExitFailure);
    Progress progress(Progress::detect(common.quiet));
    return with_device(common, device_options(common),
                       [&](Device& device) { return evaluate_on(options, *parsed, device, progress); });
  });
}

int run_solve(const SolveOptions& options) {
  int status = kExitOk;
  int stopped_by = 0;
  {
    StopSignals stop;
    status = reported([&] { return solve_and_report(options, stop); });
    stopped_by = StopSignals::received();
  }
  return stopped_by != 0 ? end_by_signal(stopped_by) : status;
}

}  // namespace kav_host
