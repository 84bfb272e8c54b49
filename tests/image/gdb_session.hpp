// A debugging session for the tests: wavegen-emu --gdb 0 in the background
// (the port it reports on stderr), and Debian's gdb-multiarch in batch mode.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_process.hpp"

namespace gdb_test {

const std::string emu_path = testing_support::emu_program;

struct EmuProcess {
    pid_t pid = -1;
    testing_support::TempDir dir;  // removed once ~EmuProcess has ended the run
    std::string out_path, err_path;
    int port = -1;

    // Starts wavegen-emu --gdb 0 ARGS in dir and waits for the port it listens on.
    bool start(const std::vector<std::string>& args) {
        out_path = dir / "emu.out";
        err_path = dir / "emu.err";
        std::vector<std::string> argv_s = {emu_path, "--gdb", "0"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = posix_spawn(&pid, emu_path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (e != 0) return false;
        const std::regex re("localhost:([0-9]+)");
        for (int i = 0; i < 400; ++i) {
            std::smatch m;
            const std::string err = testing_support::read_file(err_path);
            if (std::regex_search(err, m, re)) {
                port = std::stoi(m[1]);
                return true;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // Waits for the exit (killed after the time-out); -1 unless it exited.
    int finish(int seconds = 60) {
        if (pid < 0) return -1;
        int status = 0;
        // Forty polls of 25 ms make a second, so the default of 60 seconds is 2400 polls.
        for (int i = 0; i < seconds * 40; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        kill(pid, SIGKILL);
        // Reaps the killed child, which would otherwise remain as a zombie.
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }

    // The resident memory of the run in KiB (0 once it has ended).
    long rss_kib() const {
        const std::string status = testing_support::read_file("/proc/" + std::to_string(pid) + "/status");
        const auto at = status.find("VmRSS:");
        return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
    }
    bool running() const { return pid > 0 && ::kill(pid, 0) == 0; }

    std::string out() const { return testing_support::read_file(out_path); }
    std::string err() const { return testing_support::read_file(err_path); }

    ~EmuProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

inline bool have_gdb() { return std::system("command -v gdb-multiarch > /dev/null 2>&1") == 0; }

// Runs gdb-multiarch -batch on elf with the script after connecting (with
// `target remote`, or the target command given); its stdout and stderr together.
inline std::string run_gdb(int port, const std::string& elf, const std::string& script,
                           const testing_support::TempDir& dir, const std::string& target = "remote") {
    const std::string path = dir / "session.gdb";
    testing_support::write_file(path, "set pagination off\nset confirm off\nset width 0\ntarget " + target +
                                          " localhost:" + std::to_string(port) + "\n" + script);
    const std::string log = dir / "gdb.log";
    const std::string cmd = "timeout 120 gdb-multiarch -batch -nx -x " + testing_support::shell_quote(path) + " " +
                            testing_support::shell_quote(elf) + " > " + testing_support::shell_quote(log) +
                            " 2>&1 < /dev/null";
    (void)std::system(cmd.c_str());
    return testing_support::read_file(log);
}

}  // namespace gdb_test
