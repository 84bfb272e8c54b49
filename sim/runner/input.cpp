/*
 * Settles before a run whether its files can be used, and loads what it reads from them into one
 * RunInput. check_inputs leads: it refuses options that clash, parses the key script, checks the
 * live options, tries the places the outputs go and last loads the EEPROM file, stopping at the
 * first error. Key script and EEPROM bytes both pass through read_input_file, which bounds their
 * size and refuses anything but a regular file. follow_links serves the EEPROM and output checks
 * alike, so the folder they try is the one that holds the real file, not the link.
 */
#include "sim/runner/input.hpp"

#include "sim/escape.hpp"
#include "sim/runner/file_options.hpp"
#include "sim/runner/live.hpp"
#include "sim/runner/output_file.hpp"
#include "sim/runner/stop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace runner {
namespace {

// A key script is text a person or a generator writes; the cap keeps a device
// such as /dev/zero from being read for ever.
constexpr std::size_t max_script_bytes = 16u << 20;
// The loop in follow_links looks at 41 paths, so a chain of 40 links still resolves and one of 41
// gives ELOOP.
constexpr int max_link_hops = 40;

// "a.bin" gives ".", "/a.bin" gives "/" and "out/a.bin" gives "out", so the result can be joined
// to a name with a slash.
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Copied into a string at once, as a later strerror call may overwrite the text it returned.
std::string why(int err) { return std::strerror(err); }

// What a file other than a regular one is, for a refusal.
std::string kind_of(mode_t m) {
    if (S_ISDIR(m)) return why(EISDIR);
    if (S_ISFIFO(m)) return "not a regular file (a FIFO)";
    if (S_ISSOCK(m)) return "not a regular file (a socket)";
    if (S_ISCHR(m) || S_ISBLK(m)) return "not a regular file (a device)";
    return "not a regular file";
}

bool read_key_script(const std::string& path, KeyScript& script, std::string& error) {
    std::string text;
    if (!read_input_file("key script", path, max_script_bytes, text, error)) return false;
    auto parsed = parse_key_script(text, error);
    if (!parsed) {
        error = in_quotes(path) + ": " + error;
        return false;
    }
    // The caller's script changes only here, after the whole text has parsed.
    script = std::move(*parsed);
    return true;
}

bool is_read_only(const std::string& path, const struct stat& st) {
    // No write bit at all counts even for a user the permissions do not bind.
    return (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
}

// --eeprom: a missing file is a blank EEPROM; an existing one must be a
// regular file of exactly 256 bytes. Unless read-only, the place it is written
// back to must take the new file.
bool read_eeprom_file(const std::string& path, bool read_only_run, RunInput& in, std::string& error) {
    // This is the content a missing file leaves in place; a file that exists overwrites it below.
    in.eeprom.fill(0xFF);
    std::string target = follow_links(path, error);
    if (target.empty()) {
        error = "cannot read EEPROM file " + in_quotes(path) + ": " + error;
        return false;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        // ENOENT alone means a blank EEPROM. Any other failure, such as a folder that may not be
        // searched, is refused, since starting blank would hide a file that may be there.
        if (errno != ENOENT) {
            error = "cannot read EEPROM file " + in_quotes(path) + ": " + why(errno);
            return false;
        }
    } else {
        std::string bytes;
        // With the cap at 256 a longer file is refused here as "larger than 256 bytes"; the size
        // check below catches the shorter ones.
        if (!read_input_file("EEPROM file", target, 256, bytes, error)) {
            if (target != path) error += " (through " + in_quotes(path) + ")";
            return false;
        }
        if (bytes.size() != 256) {
            error = "EEPROM file " + in_quotes(path) + " has " + std::to_string(bytes.size()) + " bytes, expected 256";
            return false;
        }
        std::copy(bytes.begin(), bytes.end(), in.eeprom.begin());
        if (!read_only_run && is_read_only(target, st)) {
            error = "EEPROM file " + in_quotes(path) + " is read-only (--eeprom-readonly runs from it without writing it)";
            return false;
        }
    }
    // A read-only run needs no place to write to, so the folder is not tried and eeprom_write_back
    // is left as it was, false in a fresh RunInput.
    if (read_only_run) return true;
    if (std::string e = check_folder_writable(folder_of(target)); !e.empty()) {
        error = "cannot write EEPROM file " + in_quotes(path) + " back: " + e;
        return false;
    }
    in.eeprom_write_back = true;
    return true;
}

}  // namespace

// The path is looked at, opened, looked at again through the descriptor and then read. out is left
// alone until the opened file has passed; after a later failure it may hold part of the file.
bool read_input_file(const std::string& what, const std::string& path, std::size_t cap, std::string& out,
                     std::string& error) {
    const std::string cannot = "cannot read " + what + " " + in_quotes(path) + ": ";
    if (path.empty()) {
        error = cannot + "empty file name";
        return false;
    }
    // Looked at before it is opened: opening a FIFO for reading waits for a writer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = cannot + why(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = cannot + kind_of(st.st_mode);
        return false;
    }
    // O_NONBLOCK keeps this open from waiting if a FIFO has taken the name since stat, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = cannot + why(errno);
        return false;
    }
    // The file opened may not be the one looked at (renamed in between).
    struct stat got {};
    std::string refused;
    if (::fstat(fd, &got) != 0) refused = why(errno);
    else if (!S_ISREG(got.st_mode)) refused = kind_of(got.st_mode);
    else if (static_cast<std::uint64_t>(got.st_size) > cap) refused = "larger than " + size_text(cap);
    if (!refused.empty()) {
        ::close(fd);
        error = cannot + refused;
        return false;
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(got.st_size));
    // One byte past the cap tells a file that grew since fstat.
    char buf[65536];
    // With a cap of 256 the first read asks for 257 bytes; a file of 256 gives them all, the next
    // read asks for 1 and gets 0. If a 257th byte comes, the loop ends and the size check after it
    // refuses the file. The request is at least 1 because out.size() is at most the cap here.
    while (out.size() <= cap) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap + 1 - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            const int e = errno;
            ::close(fd);
            error = cannot + why(e);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (out.size() > cap) {
        error = cannot + "larger than " + size_text(cap);
        return false;
    }
    return true;
}

// A larger unit is used when it divides exactly: 2048 is "2 KiB", but 1536 stays "1536 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string in_quotes(std::string_view s) { return sim::in_quotes(s); }

std::string printable(std::string_view s) { return sim::escaped(s, false); }

unsigned replacement_mode(std::optional<unsigned> old_mode) {
    // Drops the file type from st_mode: 0100644 becomes 0644.
    if (old_mode) return *old_mode & 07777;
    // umask can be read only by setting it, so it is set to 0 and put back at once. A mask of 022
    // gives 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~unsigned(mask);
}

// Follows links in the last part of the path; those in its folders are left to the system. A path
// that lstat cannot look at is returned as it stands, which is how a link to a file not made yet
// gives that file's name.
std::string follow_links(const std::string& path, std::string& error) {
    std::string p = path;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        // st_size is the length of the link's text, but some file systems report 0, hence the
        // 4096. readlink adds no terminating NUL, so the string is cut to the count it returns.
        std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
        if (n < 0) {
            error = why(errno);
            return {};
        }
        to.resize(static_cast<std::size_t>(n));
        // A relative link counts from its own folder: a/link pointing to ../b.bin becomes
        // a/../b.bin.
        p = (!to.empty() && to[0] == '/') ? to : folder_of(p) + "/" + to;
    }
    error = why(ELOOP);
    return {};
}

std::string check_folder_writable(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return "folder " + in_quotes(folder) + ": " + why(errno);
    if (!S_ISDIR(st.st_mode)) return in_quotes(folder) + " is not a folder";
    // The signal handler knows the name before the file exists.
    static unsigned serial = 0;
    // The process id and the serial keep names apart between runs going on together and between
    // calls in one run; O_EXCL then refuses a name that is already there.
    const std::string probe = folder + "/.wavegen-probe." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    const bool registered = register_temporary(probe.c_str());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    // The calls below may change errno, and the message needs the one from open.
    const int e = errno;
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
    // Released after unlink, so a registered name stays registered for as long as the probe
    // exists.
    if (registered) release_temporary(probe.c_str());
    if (fd < 0) return "cannot create a file in folder " + in_quotes(folder) + ": " + why(e);
    return {};
}

std::string check_output_file(const std::string& option, const std::string& path) {
    if (path.empty()) return option + ": empty file name";
    if (is_standard_output(path)) return {};
    const std::string cannot = option + ": cannot write " + in_quotes(path) + ": ";
    struct stat st {};
    // stat follows links, so the kind tested is that of the file at the end of them.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return cannot + why(EISDIR);
        // A FIFO is opened when written: opening it now would end its reader's input.
        if (S_ISFIFO(st.st_mode)) return {};
        if (S_ISCHR(st.st_mode)) return ::access(path.c_str(), W_OK) == 0 ? std::string() : cannot + why(errno);
        if (!S_ISREG(st.st_mode)) return cannot + "a socket or block device, not a file, FIFO or character device";
        // Opened without truncating: the file is replaced only after the run.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return cannot + why(errno);
        ::close(fd);
        // The new file is made beside the old one.
        std::string error;
        const std::string target = follow_links(path, error);
        if (target.empty()) return cannot + error;
        if (std::string e = check_folder_writable(folder_of(target)); !e.empty()) return cannot + e;
        return {};
    }
    // Still the errno of stat, as each way through the block above returns. A missing folder gives
    // ENOENT too and is reported by check_folder_writable.
    if (errno != ENOENT) return cannot + why(errno);
    // Not made yet (perhaps the end of a link): its folder must take it.
    std::string error;
    const std::string target = follow_links(path, error);
    if (target.empty()) return cannot + error;
    if (std::string e = check_folder_writable(folder_of(target)); !e.empty()) return cannot + e;
    return {};
}

// Stops at the first error, so in may be partly filled when the result is false; use it only after
// true.
bool check_inputs(const Options& o, RunInput& in, std::string& error) {
    in.eeprom.fill(0xFF);
    if (o.eeprom_readonly && !o.eeprom_file) {
        error = "--eeprom-readonly needs --eeprom FILE";
        return false;
    }
    // Compares the command line's own options: the key script is not read yet, so a file its
    // eeprom line names is not among them.
    if (error = check_distinct_files(o); !error.empty()) return false;
    if (o.keys_file) {
        if (o.keys_file->empty()) {
            error = "--keys: empty file name";
            return false;
        }
        if (!read_key_script(*o.keys_file, in.script, error)) return false;
    }
    if (error = check_live_options(o, in.window_events); !error.empty()) return false;
    for (const FileOption& f : file_options) {
        const auto& file = o.*(f.path);
        // The EEPROM file is both read and written, so it has its own check below instead of this
        // one.
        if (f.role != FileRole::output || !file) continue;
        if (error = check_output_file(f.option, *file); !error.empty()) return false;
    }
    if (o.eeprom_file) {
        if (o.eeprom_file->empty()) {
            error = "--eeprom: empty file name";
            return false;
        }
        if (!read_eeprom_file(*o.eeprom_file, o.eeprom_readonly, in, error)) return false;
    }
    return true;
}

}  // namespace runner
