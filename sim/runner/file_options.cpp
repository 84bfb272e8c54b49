/*
 * Turns the path behind each file option, and any extra inputs, into an identity and refuses a
 * command line in which two of them clash. check_distinct_files gathers the identities first, then
 * rules out standard output shared with --state or --profile, and last compares the paths pair by
 * pair. The result is a snapshot: a file made or renamed after the check is not seen. Nothing is
 * opened or created here.
 */
#include "sim/runner/file_options.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "sim/runner/input.hpp"
#include "sim/runner/output_file.hpp"

namespace runner {
namespace {

struct Identity {
    bool standard_output = false;
    bool exists = false;
    bool device = false;  // a character device (such as /dev/null) takes any number of writers
    dev_t dev = 0;
    ino_t ino = 0;
    std::string resolved;  // when it does not exist yet

    // Standard output matches just itself, and a file that exists cannot match one that does not,
    // so dev and ino, or resolved, are compared where both sides have filled them.
    bool same(const Identity& o) const {
        if (standard_output || o.standard_output) return standard_output && o.standard_output;
        if (exists != o.exists) return false;
        if (exists) return dev == o.dev && ino == o.ino;
        return resolved == o.resolved;
    }
};

std::string folder_part(const std::string& p) {
    const auto slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

Identity identify(const std::string& path) {
    Identity id;
    if (is_standard_output(path)) {
        id.standard_output = true;
        return id;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = S_ISCHR(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    // Not made yet: where the links lead, in a folder named without links.
    std::string error;
    // With shot.png a link to new/a.png, follow_links gives ./new/a.png and realpath turns the
    // folder into, say, /tmp/new, so the identity is /tmp/new/a.png however the path was spelled.
    std::string target = follow_links(path, error);
    if (target.empty()) target = path;
    const auto slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    char buf[PATH_MAX];
    // realpath needs a name that exists, so it gets the folder alone; if the folder is missing
    // too, the unresolved target stands.
    if (::realpath(folder_part(target).c_str(), buf) != nullptr)
        id.resolved = std::string(buf) + "/" + base;
    else
        id.resolved = target;
    return id;
}

}  // namespace

std::string check_distinct_files(const Options& o, const std::vector<NamedInput>& inputs) {
    struct Named {
        const char* option;
        const std::string* path;
        bool written;
        Identity id;
    };
    std::vector<Named> named;
    for (const FileOption& f : file_options) {
        const auto& path = o.*(f.path);
        if (!path) continue;
        // With --eeprom-readonly the EEPROM file counts as an input, and two inputs may share a
        // file.
        const bool written = f.role == FileRole::output || (f.role == FileRole::eeprom && !o.eeprom_readonly);
        named.push_back({f.option, &*path, written, identify(*path)});
    }
    for (const NamedInput& in : inputs) named.push_back({in.what.c_str(), &in.path, false, identify(in.path)});
    for (const Named& n : named) {
        if (!n.id.standard_output) continue;
        if (o.state) return std::string(n.option) + " -: standard output carries --state";
        if (o.profile) return std::string(n.option) + " -: standard output carries --profile";
    }
    for (std::size_t i = 0; i < named.size(); ++i) {
        for (std::size_t j = i + 1; j < named.size(); ++j) {
            const Named &a = named[i], &b = named[j];
            if (!a.written && !b.written) continue;
            // --trace /dev/null with --vcd /dev/null passes; a device that one option reads and
            // another writes goes on to the comparison.
            if (a.id.device && b.id.device && a.written && b.written) continue;
            if (!a.id.same(b.id)) continue;
            if (a.id.standard_output)
                return std::string(a.option) + " and " + b.option + " both write to standard output";
            return std::string(b.option) + " " + in_quotes(*b.path) + " is the same file as " +
                   a.option + " " + in_quotes(*a.path);
        }
    }
    return {};
}

}  // namespace runner
