// SIGINT, SIGTERM and SIGHUP end a run of either runner as its time would:
// the end state, the EEPROM written back, the pictures and a whole dump, one
// line naming the signal, and 128 + its number. A second signal ends the
// process at once and leaves no temporary file and no half-written one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/run_process.hpp"
#include "tests/support/vcd_tools.hpp"

using testing_support::read_file;
using testing_support::TempDir;

namespace {

const std::string sim = testing_support::sim_program;
const std::string emu = testing_support::emu_program;

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> s;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") s.insert(e->d_name);
    if (d) ::closedir(d);
    return s;
}

// True once the process has its own handler for `sig` (SigCgt in /proc).
bool catches(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (sig - 1)) & 1u;
    }
    return false;
}

// CPU time the process has used: a measure of how far a run has got that a
// loaded machine does not stretch.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Ended {
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended it
    std::string out, err;
};

// Starts the runner in `dir`, signals it once the handlers are in place and
// it has used `cpu_s` of CPU time, then `after` later (then `second` more
// times), and waits for it.
Ended run_and_signal(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     int sig, std::chrono::milliseconds after, int second = 0, double cpu_s = 0) {
    const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // As from a terminal: the signals not ignored, whatever this test inherited.
        for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    Ended r;
    const auto t0 = std::chrono::steady_clock::now();
    // Generous bounds: a loaded machine may take long to start the program.
    while (!catches(pid, sig) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (cpu_seconds(pid) < cpu_s && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(240))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(after);
    ::kill(pid, sig);
    for (int i = 0; i < second; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::kill(pid, sig);
    }
    int st = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(400)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            ADD_FAILURE() << "the run did not end after the signal";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : WIFSIGNALED(st) ? WTERMSIG(st) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    return r;
}

const char* name_of(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// The first bytes of the default settings, as a blank EEPROM gets them at start-up.
const unsigned char default_image[20] = {3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 5, 2, 0, 80, 0, 0xFF, 0xFF, 0xFF, 0, 5, 2, 50};

struct SignalCase {
    const char* name;
    bool emulated;
    int sig;
    double cpu_s;     // CPU time the run has used when signalled
    bool past_start;  // the run is well past start-up then
};

class SignalEndsTheRun : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalEndsTheRun, WithEveryOutputWritten) {
    const SignalCase& c = GetParam();
    const std::string& program = c.emulated ? emu : sim;
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built here";
    const TempDir dir;
    const Ended r = run_and_signal(program,
                                   {"--ms", "3600000", "--eeprom", "e.bin", "--state", "--screen", "s.png", "--trace",
                                    "t.csv"},
                                   dir.path(), c.sig, std::chrono::milliseconds(0), 0, c.cpu_s);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 128 + c.sig) << r.err;
    const std::string prog = c.emulated ? "wavegen-emu" : "wavegen-sim";
    EXPECT_EQ(r.err.rfind(prog + ": stopped by " + name_of(c.sig) + " at ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" s of virtual time\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const auto state = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(state.is_discarded()) << r.out;
    EXPECT_LT(state["t_ms"].get<double>(), 3'000'000.0) << "ended by the signal, not by --ms";
    const std::string eeprom = read_file(dir / "e.bin");
    ASSERT_EQ(eeprom.size(), 256u);
    if (c.past_start) {
        ASSERT_GT(state["t_ms"].get<double>(), 2000.0);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(static_cast<unsigned char>(eeprom[i]), default_image[i]) << "address " << i;
    }
    EXPECT_EQ(read_file(dir / "s.png").substr(0, 4), "\x89PNG");
    EXPECT_EQ(read_file(dir / "t.csv").rfind("t_s,signal,code,volts\n", 0), 0u);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"e.bin", "s.png", "t.csv"})) << "no temporary file";
}

INSTANTIATE_TEST_SUITE_P(
    Runners, SignalEndsTheRun,
    ::testing::Values(SignalCase{"SimInterruptMidRun", false, SIGINT, 0.3, true},
                      SignalCase{"SimTerminateMidRun", false, SIGTERM, 0.3, true},
                      SignalCase{"SimHangupMidRun", false, SIGHUP, 0.3, true},
                      SignalCase{"SimTerminateDuringStartUp", false, SIGTERM, 0, false},
                      SignalCase{"EmuInterruptMidRun", true, SIGINT, 1.0, true},
                      SignalCase{"EmuTerminateMidRun", true, SIGTERM, 1.0, true},
                      SignalCase{"EmuHangupMidRun", true, SIGHUP, 1.0, true},
                      SignalCase{"EmuTerminateDuringStartUp", true, SIGTERM, 0, false}),
    [](const auto& i) { return std::string(i.param.name); });

// A paced run dumping its wires: the dump ends where the run was stopped,
// whole, with its last time stamp at the end of the run.
class SignalDuringTheDump : public ::testing::TestWithParam<bool> {};

TEST_P(SignalDuringTheDump, LeavesAWholeDump) {
    const std::string& program = GetParam() ? emu : sim;
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built here";
    const TempDir dir;
    const Ended r = run_and_signal(program, {"--speed", "1", "--vcd", "w.vcd", "--vcd-from", "300", "--state"},
                                   dir.path(), SIGINT, std::chrono::milliseconds(900));
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    const auto state = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(state.is_discarded()) << r.out;
    const double t_ms = state["t_ms"].get<double>();
    const vcd_tools::Dump d = vcd_tools::read_dump(read_file(dir / "w.vcd"));
    EXPECT_EQ(d.timescale, "1 ns");
    // On a loaded machine the paced run may not have reached the dump's start.
    EXPECT_GE(static_cast<double>(d.first), std::min(299e6, t_ms * 1e6 - 1e3));
    EXPECT_NEAR(static_cast<double>(d.last), t_ms * 1e6, 1e3) << "the dump runs to the end of the run";
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"w.vcd"})) << "no temporary file";
}

INSTANTIATE_TEST_SUITE_P(Runners, SignalDuringTheDump, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Emu" : "Sim"); });

// A second signal ends the process at once: what stands under the outputs'
// names is the old file or a whole new one, and no temporary file stays.
TEST(SecondSignal, EndsAtOnceLeavingOldOrWholeFiles) {
    for (int after : {0, 50, 150, 400}) {
        const TempDir dir;
        const std::string old_eeprom(256, '\x5a');
        testing_support::write_file(dir / "e.bin", old_eeprom);
        testing_support::write_file(dir / "w.vcd", "old");
        const Ended r = run_and_signal(sim, {"--ms", "3600000", "--eeprom", "e.bin", "--vcd", "w.vcd"}, dir.path(),
                                       SIGTERM, std::chrono::milliseconds(after), 1);
        EXPECT_TRUE(r.exited ? r.status == 128 + SIGTERM : r.status == SIGTERM) << r.status << " " << r.err;
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"e.bin", "w.vcd"})) << "after " << after << " ms";
        EXPECT_EQ(read_file(dir / "e.bin").size(), 256u);
        const std::string vcd = read_file(dir / "w.vcd");
        if (vcd != "old") {
            const vcd_tools::Dump d = vcd_tools::read_dump(vcd);
            EXPECT_GT(d.last, 0u) << "a new dump is a whole one";
            EXPECT_EQ(vcd.back(), '\n');
        }
    }
}

}  // namespace
