// Where an output goes. A regular file (or one not made yet) is written under
// a temporary name beside it and renamed into place when complete, so the name
// holds either the old file or the whole new one. Standard output ("-"), a
// FIFO or a character device is a stream: written in order as it comes, never
// replaced by a file.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace runner {

// "-" names standard output.
inline bool is_standard_output(const std::string& path) { return path == "-"; }

// True when path is "-", a FIFO or a character device.
bool names_a_stream(const std::string& path);

class OutputFile {
public:
    // Null with a one-line error ("cannot write 'PATH': why") when the output
    // cannot be made. A FIFO without a reader is waited for (said once on
    // stderr) until one comes or the run is asked to stop.
    static std::unique_ptr<OutputFile> open(const std::string& path, std::string& error);
    // Without commit(): the temporary file is removed, the old file stays.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool stream() const { return tmp_.empty(); }
    const std::string& path() const { return path_; }
    // Appends the bytes; false once a write failed (commit() then reports it).
    bool write(const void* data, std::size_t size);
    // Puts a file in place (synced to disk first when `sync`) or ends a
    // stream; "" or a one-line error.
    std::string commit(bool sync = true);

private:
    OutputFile() = default;
    std::string failure(const std::string& name, int err) const;

    int fd_ = -1;
    bool own_fd_ = true;  // false for standard output
    std::string path_, target_, tmp_;
    int errno_ = 0;
};

// The whole of an output in one go: "" or a one-line error.
std::string write_output(const std::string& path, const void* data, std::size_t size, bool sync = true);

}  // namespace runner
