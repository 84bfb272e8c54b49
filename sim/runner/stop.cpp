#include "sim/runner/stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace runner {
namespace {

static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_stop{0};

// Names of temporary files, for the handler to unlink. A slot's name is
// written while the slot is free and published by `used`.
constexpr int temp_slots = 32;
constexpr std::size_t temp_path_max = 4096;
struct TempSlot {
    std::atomic<int> used{0};
    char path[temp_path_max];
};
TempSlot g_temps[temp_slots];

void on_stop_signal(int sig) {
    int expected = 0;
    if (g_stop.compare_exchange_strong(expected, sig)) return;
    // The second signal: nothing half-made stays behind under a temporary name.
    for (TempSlot& s : g_temps)
        if (s.used.load() == 1) ::unlink(s.path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

void install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    // A stream whose reader went away fails its write (EPIPE) instead.
    ::signal(SIGPIPE, SIG_IGN);
}

int stop_requested() { return g_stop.load(std::memory_order_relaxed); }

void clear_stop_request() { g_stop.store(0); }

const char* stop_signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

bool register_temporary(const char* path) {
    if (std::strlen(path) >= temp_path_max) return false;
    for (TempSlot& s : g_temps) {
        int expected = 0;
        // 2: claimed, name being written; 1: published.
        if (!s.used.compare_exchange_strong(expected, 2)) continue;
        std::strcpy(s.path, path);
        s.used.store(1);
        return true;
    }
    return false;
}

void release_temporary(const char* path) {
    for (TempSlot& s : g_temps)
        if (s.used.load() == 1 && std::strcmp(s.path, path) == 0) {
            s.used.store(0);
            return;
        }
}

}  // namespace runner
