#include "sim/runner/output_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "sim/runner/input.hpp"
#include "sim/runner/stop.hpp"

namespace runner {
namespace {

std::atomic<unsigned> g_serial{0};

// A name beside the target that no other run picks: pid and a serial.
std::string temporary_name(const std::string& target) {
    return target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_serial++);
}

// Opens a FIFO for writing without blocking; with no reader yet, waits for
// one, looking at the stop request in between.
int open_fifo(const std::string& path, int& err) {
    bool said = false;
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) return fd;
        if (errno != ENXIO && errno != EINTR) {
            err = errno;
            return -1;
        }
        if (stop_requested()) {
            err = ENXIO;
            return -1;
        }
        if (!said) {
            std::fprintf(stderr, "waiting for a reader of FIFO %s\n", in_quotes(path).c_str());
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool names_a_stream(const std::string& path) {
    if (is_standard_output(path)) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

std::unique_ptr<OutputFile> OutputFile::open(const std::string& path, std::string& error) {
    std::unique_ptr<OutputFile> f(new OutputFile);
    f->path_ = path;
    const std::string cannot = "cannot write " + in_quotes(path) + ": ";
    if (is_standard_output(path)) {
        f->fd_ = STDOUT_FILENO;
        f->own_fd_ = false;
        return f;
    }
    // The kernel follows the links here, also /dev/stdout's to a pipe.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        int err = 0;
        int fd = -1;
        if (S_ISFIFO(st.st_mode)) {
            fd = open_fifo(path, err);
        } else if (S_ISCHR(st.st_mode)) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            err = errno;
        } else {
            error = cannot + (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a file, FIFO or character device");
            return nullptr;
        }
        if (fd < 0) {
            error = cannot + std::strerror(err);
            return nullptr;
        }
        // Written in order at the reader's pace.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        f->fd_ = fd;
        return f;
    }
    // A symbolic link stays: the file it leads to is the one replaced.
    std::string why;
    f->target_ = follow_links(path, why);
    if (f->target_.empty()) {
        error = cannot + why;
        return nullptr;
    }
    struct stat old {};
    const bool existed = ::stat(f->target_.c_str(), &old) == 0;
    std::string tmp = temporary_name(f->target_);
    // Known to the signal handler before it exists.
    const bool registered = register_temporary(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        const int e = errno;
        if (registered) release_temporary(tmp.c_str());
        error = cannot + std::strerror(e);
        return nullptr;
    }
    f->fd_ = fd;
    f->tmp_ = std::move(tmp);
    // The new file keeps the old one's mode (and owner, where allowed); a file
    // made for the first time gets the usual 0666 less the umask.
    const std::optional<unsigned> old_mode = existed ? std::optional<unsigned>(old.st_mode) : std::nullopt;
    if (::fchmod(fd, static_cast<mode_t>(replacement_mode(old_mode))) != 0) {
        error = cannot + std::strerror(errno);
        return nullptr;  // the destructor removes the temporary file
    }
    // Best effort: only a privileged user may give a file away.
    if (existed && ::fchown(fd, old.st_uid, old.st_gid) != 0) errno = 0;
    return f;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0 && own_fd_) ::close(fd_);
    if (!tmp_.empty()) {
        ::unlink(tmp_.c_str());
        release_temporary(tmp_.c_str());
    }
}

bool OutputFile::write(const void* data, std::size_t size) {
    if (errno_ != 0 || fd_ < 0) return false;
    const auto* p = static_cast<const char*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd_, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Standard output may have been left non-blocking by whoever gave it.
            pollfd pf{fd_, POLLOUT, 0};
            ::poll(&pf, 1, 100);
            continue;
        }
        if (n <= 0) {
            errno_ = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string OutputFile::failure(const std::string& name, int err) const {
    if (err == EPIPE) return "cannot write " + in_quotes(name) + ": its reader went away";
    return "cannot write " + in_quotes(name) + ": " + std::strerror(err);
}

std::string OutputFile::commit(bool sync) {
    if (fd_ < 0) return {};
    int err = errno_;
    if (err == 0 && sync && !tmp_.empty() && ::fsync(fd_) != 0) err = errno;
    if (own_fd_ && ::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    if (err != 0) return failure(tmp_.empty() ? path_ : tmp_, err);
    if (tmp_.empty()) return {};
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        return "cannot replace " + in_quotes(target_) + ": " + std::strerror(e);  // the destructor removes tmp_
    }
    release_temporary(tmp_.c_str());
    tmp_.clear();
    return {};
}

std::string write_output(const std::string& path, const void* data, std::size_t size, bool sync) {
    std::string error;
    auto f = OutputFile::open(path, error);
    if (!f) return error;
    f->write(data, size);
    return f->commit(sync);
}

}  // namespace runner
