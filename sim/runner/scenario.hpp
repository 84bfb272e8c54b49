// A key script's run on the board: its keys, its expectations checked at the
// virtual times they stand at, its screenshots, and the report of what failed
// (on stderr and as JUnit XML).
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/runner/input.hpp"
#include "sim/runner/runner.hpp"

namespace runner {

// A file a script names, relative to the script's folder ("." without a
// script file). Absolute names are refused: a scenario runs wherever its tree
// is checked out. ".." is allowed (references shared by several folders).
std::string script_relative(const std::string& script_path, const std::string& file);

// The pictures an expect-screen writes beside its reference on a mismatch.
std::string actual_picture(const std::string& reference);
std::string difference_picture(const std::string& reference);

// Before the run: the script's set-up lines (eeprom, fault) joined to the
// options, and the files its steps name checked (a screenshot must not replace
// an input, its folder must take it). False with a one-line error.
bool prepare_scenario(Options& o, RunInput& in, std::string& error);

// The outcome of one expectation that failed.
struct Failure {
    unsigned line = 0;
    std::string message;  // "expected ..., got ..."
};

class ScenarioRun {
public:
    // script_name: the --keys path as given (messages start with it).
    ScenarioRun(const KeyScript& script, std::string script_name, sim::Board& board, Engine& engine,
                bool stop_on_failure);
    // Every path the expectations name must be a plain value of the state
    // object (the board's before the run): "" or "FILE:LINE: what".
    std::string check_paths(const nlohmann::ordered_json& state) const;
    // Schedules the first segment's steps from virtual time `start`. When
    // end_after_ms is set, the run ends that long after the last step (but not
    // before min_end): a script with wait-until runs only as long as it needs.
    void arm(sim::Ticks start, std::optional<std::uint64_t> end_after_ms = {}, sim::Ticks min_end = 0);
    // After the run: the steps it did not reach fail (unless unreached_fail is false).
    void finish(bool unreached_fail = true);
    const std::vector<Failure>& failures() const { return failures_; }
    // "FILE:LINE: expected ..., got ..." for each failure, one a line.
    std::string report() const;
    // A JUnit XML report: one test case (this script) in a suite named after
    // the runner, a failure element per failed expectation, an error for a fault.
    std::string junit(const std::string& runner_name, const std::string& fault) const;

private:
    void start_segment(unsigned segment, sim::Ticks at);
    void run_check(std::size_t i);
    void poll(std::size_t i, sim::Ticks deadline);
    void segment_done(unsigned segment);
    void fail(const Check& c, std::string message);
    nlohmann::ordered_json state() const;
    bool holds(const Condition& c, const nlohmann::ordered_json& state, std::string& got) const;
    void screenshot(const Check& c);
    void expect_screen(const Check& c);

    const KeyScript& script_;
    std::string name_;
    sim::Board& board_;
    Engine& engine_;
    bool stop_on_failure_;
    std::optional<std::uint64_t> end_after_ms_;
    sim::Ticks min_end_ = 0;
    std::vector<bool> done_;  // per check
    std::vector<Failure> failures_;
    std::chrono::steady_clock::time_point started_;
    double wall_s_ = 0;
    bool ended_ = false;
    bool stopped_ = false;  // --stop-on-failure after a failure
};

}  // namespace runner
