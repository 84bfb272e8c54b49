// Both runners keep a fixed amount of memory however long the run: the same
// scenario for 20 and for 120 virtual seconds peaks at the same size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/run_process.hpp"

namespace {

struct Child {
    pid_t pid = -1;
    int status = -1;
    long peak_kb = 0;  // ru_maxrss
};

Child start(const std::string& program, const std::vector<std::string>& args) {
    Child c;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    c.pid = ::fork();
    if (c.pid == 0) {
        // Output is not looked at; the runs only have to end well.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return c;
}

void finish(Child& c) {
    int raw = 0;
    struct rusage ru {};
    if (c.pid > 0 && ::wait4(c.pid, &raw, 0, &ru) == c.pid) {
        c.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        c.peak_kb = ru.ru_maxrss;
    }
}

TEST(BoundedMemory, PeakDoesNotGrowWithTheLengthOfTheRun) {
    const testing_support::TempDir dir;
    const std::string keys = dir / "keys";
    // Edits on both pages (table rebuilds, redraws), then the main loop idles.
    testing_support::write_file(keys, "wait 3000\ntap next\nhold up 1500\ntap page\nwait 600\n"
                                      "hold next 200\nhold up 1000\n");
    struct Run {
        std::string program;
        std::vector<std::string> extra;
    };
    const Run runs[] = {
        {testing_support::sim_program, {"--state"}},
        // --profile measures every call of the profiled functions.
        {testing_support::emu_program, {"--profile", "--state"}},
    };
    // All four at once: the long emulated run sets the test's length.
    std::vector<Child> children;
    for (const Run& r : runs) {
        for (const char* ms : {"20000", "120000"}) {
            std::vector<std::string> args = {"--no-eeprom", "--keys", keys, "--ms", ms,
                                             "--screen", dir / ("screen-" + std::string(ms) + ".png")};
            args.insert(args.end(), r.extra.begin(), r.extra.end());
            children.push_back(start(r.program, args));
        }
    }
    for (Child& c : children) finish(c);
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        const Child& short_run = children[2 * i];
        const Child& long_run = children[2 * i + 1];
        ASSERT_EQ(short_run.status, 0) << runs[i].program;
        ASSERT_EQ(long_run.status, 0) << runs[i].program;
        // A record per call or per event would add megabytes for each of the
        // 100 virtual seconds more; a little slack for the allocator.
        EXPECT_LE(long_run.peak_kb, short_run.peak_kb + 4096)
            << runs[i].program << ": " << short_run.peak_kb << " KB after 20 s, " << long_run.peak_kb
            << " KB after 120 s";
    }
}

}  // namespace
