// Runs one of the project's programs and collects its exit status and output.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// The runners and the image as the build places them.
inline const std::string sim_program = WAVEGEN_BINARY_DIR "/wavegen-sim";
inline const std::string emu_program = WAVEGEN_BINARY_DIR "/wavegen-emu";
inline const std::string chip_image = WAVEGEN_CHIP_ELF;

struct ProcessResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // stdout
    std::string err;  // stderr
};

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

inline bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether the emulated runs can be made here: the image built, and wavegen-emu.
inline bool image_runs_here() { return file_exists(chip_image) && file_exists(emu_program); }
#define REQUIRE_IMAGE()                                                                          \
    do {                                                                                         \
        if (!testing_support::image_runs_here()) GTEST_SKIP() << "needs the chip image and wavegen-emu"; \
    } while (0)

// A new directory under $TMPDIR (else /tmp), removed with all it holds when
// it goes out of scope, also when an assertion ends the test early.
class TempDir {
public:
    TempDir() {
        path_ = (std::filesystem::temp_directory_path() / "wavegen-test-XXXXXX").string();
        if (::mkdtemp(path_.data()) == nullptr)
            throw std::filesystem::filesystem_error("cannot make a test directory", path_,
                                                    std::error_code(errno, std::generic_category()));
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` in the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline ProcessResult run_program(const std::string& program, const std::vector<std::string>& args) {
    const TempDir dir;
    const std::string out_path = dir / "stdout", err_path = dir / "stderr";
    std::string cmd = shell_quote(program);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " > " + shell_quote(out_path) + " 2> " + shell_quote(err_path);
    ProcessResult r;
    const int raw = std::system(cmd.c_str());
    if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

}  // namespace testing_support
