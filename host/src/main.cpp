// kav-host: generates challenge instances, runs the plug-in on one and evaluates partitions.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "kav/metering.h"
#include "seed.hpp"

namespace {

using namespace kav_host;

// The folder of the running executable; the default module, plug-in and simgpu paths are relative to
// it, so a build tree can be moved or run from anywhere.
std::filesystem::path executable_folder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : self.parent_path();
}

std::string beside_executable(const char* relative) {
  return (executable_folder() / relative).lexically_normal().string();
}

constexpr const char* kSeedHelp =
    "Instance seed: 64 hexadecimal digits (the 32 bytes in order), or a decimal number from 0 to 2^64-1 "
    "(stored little-endian in the first 8 bytes, the other 24 zero)";

// A count option, read as decimal digits only (CLI11 alone reads "017" as octal, "0x10" as hexadecimal
// and wraps "-1") and held to [low, high], which a refusal states as integers.
template <class T>
CLI::Option* add_count(CLI::App& verb, const std::string& name, T& value, std::uint64_t low, std::uint64_t high,
                       const std::string& help) {
  const std::string low_text = std::to_string(low), high_text = std::to_string(high);
  return verb.add_option(name, value, help)
      ->transform(CLI::Validator(
          [=](std::string& text) {
            const auto number = parse_decimal(text);
            if (!number || *number < low || *number > high)
              return "'" + text + "' is not a decimal whole number from " + low_text + " to " + high_text;
            // The canonical digits, which CLI11's own conversion then reads as decimal.
            text = std::to_string(*number);
            return std::string();
          },
          "[" + low_text + " - " + high_text + "]"))
      ->capture_default_str();
}

// A path option: an empty text names no file, and would otherwise read as the option left out.
CLI::Option* add_path(CLI::App& verb, const std::string& name, std::string& value, const std::string& help) {
  return verb.add_option(name, value, help)
      ->check(
          CLI::Validator([](std::string& text) { return text.empty() ? "an empty path names no file" : ""; }, "PATH"));
}

// The options every verb has; with `instance_file`, also --instance, which stands for --seed and
// --hyperedges.
void add_common(CLI::App& verb, CommonOptions& common, std::string& seed_text, bool instance_file) {
  CLI::Option* seed =
      verb.add_option("--seed", seed_text, kSeedHelp)
          ->check(CLI::Validator(
              [](std::string& text) {
                return parse_seed(text) ? std::string()
                                        : "not a seed: '" + text + "' (64 hex digits or a decimal number below 2^64)";
              },
              "SEED"))
          ->capture_default_str();
  CLI::Option* hyperedges =
      add_count(verb, "--hyperedges", common.num_hyperedges, 1, 4294966272u, "Number of hyperedges of the instance");
  add_path(verb, "--module", common.module_path,
           "Kernel module for the device (default: " + common.build.simulated_module + " on simgpu, " +
               common.build.gpu_module + " on a CUDA driver)");
  add_count(verb, "--device", common.device, 0, std::numeric_limits<int>::max(), "Device ordinal");
  verb.add_flag("--json", common.json, "Print the results as one JSON object");
  verb.add_flag("--quiet,-q", common.quiet, "No progress on standard error");
  if (instance_file)
    add_path(verb, "--instance", common.instance_path,
             "Read the instance from an hMETIS file that 'generate --hmetis' wrote instead of generating it")
        ->excludes(seed)
        ->excludes(hyperedges);
}

}  // namespace

int main(int argc, char** argv) {
  // The host's own metered code (instance generation, evaluation) draws on the host's budget, which is
  // not the plug-in's; it must never end the host.
  __fuel_remaining = std::numeric_limits<std::int64_t>::max();

  CLI::App app{
      "kav-host: generates hypergraph partitioning instances, solves one with the plug-in and evaluates "
      "partitions.\n\n"
      "The device driver is found through the library search path, as the real driver is: for the "
      "simulated device, run with LD_LIBRARY_PATH=<build>/simgpu/lib.\n\n"
      "Exit status: 0 success, 1 failure, 2 usage error, 3 invalid partition; solve passes on the plug-in's "
      "87 (out of fuel) and 82 (device-memory budget exceeded), and 128+N when the solve process dies of "
      "signal N. A SIGTERM, SIGINT or SIGHUP stops the solve: kav-host writes nothing and ends by that signal.",
      "kav-host"};
  app.require_subcommand(0, 1);
  app.fallthrough(false);

  const BuildPaths build{beside_executable(KAV_HOST_SIM_MODULE_RELATIVE),
                         beside_executable(KAV_HOST_GPU_MODULE_RELATIVE),
                         beside_executable(KAV_HOST_SIM_DRIVER_RELATIVE)};
  const std::string default_plugin = beside_executable(KAV_HOST_PLUGIN_RELATIVE);

  GenerateOptions generate;
  SolveOptions solve;
  EvaluateOptions evaluate;
  std::string generate_seed = "0", solve_seed = "0", evaluate_seed = "0";
  for (CommonOptions* common : {&generate.common, &solve.common, &evaluate.common}) common->build = build;
  solve.plugin_path = default_plugin;

  CLI::App* generate_cmd =
      app.add_subcommand("generate", "Generate an instance and print its counts, baseline metric and generation time");
  add_common(*generate_cmd, generate.common, generate_seed, false);
  add_path(*generate_cmd, "--hmetis", generate.hmetis_path,
           "Also write the instance as an hMETIS file; comment lines carry the seed, the number of "
           "parts and the part-size cap (max_part_size, the most nodes a part may hold)");

  CLI::App* solve_cmd = app.add_subcommand(
      "solve",
      "Generate an instance, solve it with the plug-in (in a child process, so that its exit statuses can be "
      "reported) and evaluate the partition: prints the metric, the baseline, their ratio, time and fuel");
  add_common(*solve_cmd, solve.common, solve_seed, true);
  add_path(*solve_cmd, "--plugin", solve.plugin_path, "Plug-in to load")->capture_default_str();
  add_path(*solve_cmd, "--partition", solve.partition_path,
           "Write the solver's partition to this file, once it is found valid");
  add_count(*solve_cmd, "--fuel", solve.fuel, 1, std::numeric_limits<std::int64_t>::max(),
            "Plug-in fuel budget (__fuel_remaining before the call)");
  add_count(*solve_cmd, "--device-memory", solve.device_memory, 0, std::numeric_limits<std::uint64_t>::max(),
            "Device-memory budget in bytes, switched on before generation (so it covers the instance); 0 counts "
            "device memory without a budget");
  solve_cmd->add_option("--hyperparameters", solve.hyperparameters,
                        "Hyperparameter text (a JSON object) for the plug-in");
  solve_cmd->add_flag("!--no-fuel-check", solve.fuel_check, "Launch without the fuel finalize step");

  CLI::App* evaluate_cmd = app.add_subcommand(
      "evaluate", "Evaluate a partition file against a generated instance; prints the metric or why it is invalid");
  add_common(*evaluate_cmd, evaluate.common, evaluate_seed, true);
  add_path(*evaluate_cmd, "--partition", evaluate.partition_path,
           "Partition file: one part number per line, node order")
      ->required();

  std::string help_verb;
  CLI::App* help_cmd = app.add_subcommand("help", "Show this help, or a verb's");
  help_cmd->add_option("verb", help_verb, "generate, solve or evaluate");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::fprintf(stderr, "kav-host: error: %s\nRun 'kav-host help' for usage.\n", e.what());
    return kExitUsage;
  }

  if (*help_cmd) {
    if (help_verb.empty()) {
      std::printf("%s", app.get_formatter()->make_help(&app, "kav-host", CLI::AppFormatMode::Normal).c_str());
      return kExitOk;
    }
    for (CLI::App* verb : {generate_cmd, solve_cmd, evaluate_cmd}) {
      if (verb->get_name() == help_verb) {
        std::printf("%s", verb->help().c_str());
        return kExitOk;
      }
    }
    std::fprintf(stderr, "kav-host: error: no verb '%s'\nRun 'kav-host help' for usage.\n", help_verb.c_str());
    return kExitUsage;
  }
  // Memory that the machine or its address-space limit cannot give (a file larger than it, say) fails
  // the verb with a message instead of aborting it.
  try {
    if (*generate_cmd) {
      generate.common.seed = *parse_seed(generate_seed);
      return run_generate(generate);
    }
    if (*solve_cmd) {
      solve.common.seed = *parse_seed(solve_seed);
      return run_solve(solve);
    }
    if (*evaluate_cmd) {
      evaluate.common.seed = *parse_seed(evaluate_seed);
      return run_evaluate(evaluate);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kav-host: error: out of memory\n");
    return kExitFailure;
  }
  std::fprintf(stderr, "%s", app.help().c_str());
  return kExitUsage;
}
