// Hostile files on both runners' command lines: FIFOs, sockets and devices
// as inputs, outputs that name an input or each other (also through links),
// crafted ELF headers and oversized files. Each is refused with exit 2 and
// one line before anything runs, and leaves every file as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "tests/support/run_process.hpp"
#include "tests/support/vcd_tools.hpp"

using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string sim = testing_support::sim_program;
const std::string emu = testing_support::emu_program;

// Counts newline characters, so a message without its final newline counts as 0 and fails the
// one-line checks.
int lines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Every entry of a folder with its kind and bytes (FIFOs and sockets by kind only).
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> m;
    DIR* d = ::opendir(dir.c_str());
    // If the folder can't be opened, d is null, the loop ends at once and the map stays empty.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Zeroed first, so an entry lstat fails on ends up as "other". lstat doesn't follow links,
        // which keeps a symlink apart from the file it points to.
        struct stat st {};
        ::lstat((dir + "/" + name).c_str(), &st);
        // Regular files are the one kind opened here: reading a FIFO that has no writer would
        // block the test.
        if (S_ISREG(st.st_mode)) m[name] = "file:" + read_file(dir + "/" + name);
        else if (S_ISLNK(st.st_mode)) m[name] = "link";
        else if (S_ISFIFO(st.st_mode)) m[name] = "fifo";
        else if (S_ISSOCK(st.st_mode)) m[name] = "socket";
        else m[name] = "other";
    }
    if (d) ::closedir(d);
    return m;
}

// bind() is what creates the socket file. A failed ASSERT leaves this helper but not the test that
// called it.
void make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes into the zeroed struct keeps the closing zero. A longer path
    // would be cut short, so the temporary folder's path has to stay brief.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    ::close(fd);  // the socket file stays
}

// Asks for execute permission, not mere existence. Tests use it to skip when their runner is not
// built.
bool have(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// A watchdog around the run: a runner that blocked on a FIFO would hang the test.
ProcessResult run_bounded(const std::string& program, std::vector<std::string> args) {
    // timeout sends TERM after 20 s and KILL 2 s later. A run that hung then ends with timeout's
    // own status, 124 or 137, which fails a check for 0 or 2. args is a copy, so the caller's list
    // stays as it was.
    args.insert(args.begin(), {"--kill-after=2", "20", program});
    return run_program("/usr/bin/timeout", args);
}

// ---------------------------------------------------------------- inputs

struct InputOption {
    const char* name;
    // Picks the program: the emulator when true, otherwise the host simulation.
    bool emulated;
    std::vector<std::string> before;  // options it needs
    const char* option;
};
const InputOption input_options[] = {
    {"Eeprom", false, {}, "--eeprom"},
    {"Keys", false, {}, "--keys"},
    {"WindowEvents", false, {"--window"}, "--window-events"},
    {"Image", true, {}, "--image"},
};
// zero stands for /dev/zero, which never reaches an end of file: a reader that didn't look at the
// file type first could go on reading it.
enum class Hostile { fifo, socket, zero };

class HostileInput : public ::testing::TestWithParam<std::tuple<InputOption, Hostile>> {};

TEST_P(HostileInput, IsRefusedWithoutBlocking) {
    const auto& [opt, kind] = GetParam();
    const std::string& program = opt.emulated ? emu : sim;
    if (!have(program)) GTEST_SKIP() << program << " is not built here";
    const TempDir dir;
    std::string path = dir / "input";
    if (kind == Hostile::fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (kind == Hostile::socket) make_socket(path);
    // The device lies outside the temporary folder, so in this case the snapshot covers just
    // screen.png.
    if (kind == Hostile::zero) path = "/dev/zero";
    // An older output is put in place so that the snapshots show whether the refused run truncated
    // or replaced it.
    write_file(dir / "screen.png", "old");
    const auto before = snapshot(dir.path());
    std::vector<std::string> args = opt.before;
    args.insert(args.end(), {opt.option, path, "--screen", dir / "screen.png", "--ms", "100"});
    const ProcessResult r = run_bounded(program, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    // The message must name the kind of file it found, so a general refusal to open the path is
    // not enough.
    const char* what = kind == Hostile::fifo ? "(a FIFO)" : kind == Hostile::socket ? "(a socket)" : "(a device)";
    EXPECT_NE(r.err.find(std::string("not a regular file ") + what), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Four options times three kinds give 12 cases, with names such as EepromFifo and ImageDevZero.
INSTANTIATE_TEST_SUITE_P(
    Runners, HostileInput,
    ::testing::Combine(::testing::ValuesIn(input_options), ::testing::Values(Hostile::fifo, Hostile::socket, Hostile::zero)),
    [](const auto& i) {
        const Hostile k = std::get<1>(i.param);
        return std::string(std::get<0>(i.param).name) +
               (k == Hostile::fifo ? "Fifo" : k == Hostile::socket ? "Socket" : "DevZero");
    });

// The EEPROM file a key script sets up is an input like --eeprom.
TEST(HostileInput, KeyScriptEepromFileIsCheckedLikeTheOption) {
    const TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    // The script names the FIFO without a folder, while the test never changes its working
    // directory; the expected message therefore also needs the name to be resolved beside the
    // script.
    write_file(dir / "fifo.keys", "eeprom fifo.bin\nwait 100\n");
    ProcessResult r = run_bounded(sim, {"--keys", dir / "fifo.keys"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    // 256 bytes is the largest EEPROM file accepted, so the size gives no reason to refuse and the
    // clash with --screen is what gets reported.
    write_file(dir / "e.bin", std::string(256, '\x5a'));
    write_file(dir / "e.keys", "eeprom e.bin\nwait 100\n");
    const auto before = snapshot(dir.path());
    r = run_bounded(sim, {"--keys", dir / "e.keys", "--screen", dir / "e.bin"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("the key script's eeprom '"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is the same file as --screen"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Readers stop at their caps: a sparse file just past each is refused by size.
struct Oversized {
    const char* name;
    bool emulated;
    std::vector<std::string> before;
    const char* option;
    off_t size;
    const char* message;
};
class OversizedInput : public ::testing::TestWithParam<Oversized> {};

TEST_P(OversizedInput, IsRefusedByItsCap) {
    const Oversized& c = GetParam();
    const std::string& program = c.emulated ? emu : sim;
    if (!have(program)) GTEST_SKIP() << program << " is not built here";
    const TempDir dir;
    const std::string path = dir / "big";
    // truncate() needs an existing file. Growing the empty one sets its length without writing
    // data, so even the 64 MiB case takes next to no disk space.
    write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    std::vector<std::string> args = c.before;
    args.insert(args.end(), {c.option, path, "--ms", "100"});
    const ProcessResult r = run_bounded(program, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size) << "an input is never written";
}

// Each size is one byte over its cap: 16 << 20 is 16777216 bytes, 64 << 20 is 67108864, and the
// EEPROM file may have 256. A cap that was off by one would let its file through.
INSTANTIATE_TEST_SUITE_P(
    Caps, OversizedInput,
    ::testing::Values(Oversized{"KeyScript", false, {}, "--keys", (16 << 20) + 1, "larger than 16 MiB"},
                      Oversized{"WindowEvents", false, {"--window"}, "--window-events", (16 << 20) + 1, "larger than 16 MiB"},
                      Oversized{"Eeprom", false, {}, "--eeprom", 257, "larger than 256 bytes"},
                      Oversized{"Image", true, {}, "--image", (64 << 20) + 1, "larger than 64 MiB"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- same file

struct FileOpt {
    const char* option;
    // True if the runner writes the file. --eeprom counts as an output although it is read too, so
    // it is also paired with the pure inputs.
    bool output;
    bool emulated_only;
    // The option needs --window beside it; the test adds that flag once even if both options of a
    // pair ask for it.
    bool window;
};
// The order of the rows matters: a pair is passed in table order, and the message must name the
// later option as the same file as the earlier one.
const FileOpt file_opts[] = {
    {"--eeprom", true, false, false},  {"--keys", false, false, false},   {"--image", false, true, false},
    {"--window-events", false, false, true},   {"--screen", true, false, false},  {"--scope", true, false, false},
    {"--trace", true, false, false},   {"--vcd", true, false, false},     {"--window-shot", true, false, true},
    {"--junit", true, false, false},   {"--coverage", true, true, false}, {"--timeline", true, true, false},
};
enum class Alias { same, symlink, hardlink };

// a gets the file itself and b the same path, a symlink or a hard link, depending on alias.
struct SamePair {
    FileOpt a, b;
    Alias alias;
};

// Starting j after i takes each pair once and never an option with itself. Twelve options make 66
// pairs; the 3 among --keys, --image and --window-events are dropped, and three aliases for the
// other 63 give 189 cases.
std::vector<SamePair> same_pairs() {
    std::vector<SamePair> v;
    for (std::size_t i = 0; i < std::size(file_opts); ++i)
        for (std::size_t j = i + 1; j < std::size(file_opts); ++j) {
            if (!file_opts[i].output && !file_opts[j].output) continue;  // two readers may share a file
            for (Alias al : {Alias::same, Alias::symlink, Alias::hardlink}) v.push_back({file_opts[i], file_opts[j], al});
        }
    return v;
}

// Turns an option into a test name, since gtest doesn't accept dashes there: a dash is dropped and
// the next letter raised, so "--window-shot" becomes "WindowShot".
std::string option_word(const char* option) {
    std::string s;
    bool up = true;
    for (const char* p = option; *p; ++p) {
        if (*p == '-') {
            up = true;
            continue;
        }
        // toupper() is undefined for negative values other than EOF, and char may be signed, hence
        // the cast before the call.
        s += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
        up = false;
    }
    return s;
}

class SameFile : public ::testing::TestWithParam<SamePair> {};

TEST_P(SameFile, IsRefusedAndLeftAlone) {
    const SamePair& c = GetParam();
    // One emulator option in the pair is enough to need the emulator; the shared options are
    // passed to either program.
    const bool emulated = c.a.emulated_only || c.b.emulated_only;
    const std::string& program = emulated ? emu : sim;
    if (!have(program)) GTEST_SKIP() << program << " is not built here";
    const TempDir dir;
    const std::string file = dir / "file";
    // A valid EEPROM size, so that pairs with --eeprom are not refused for their length instead.
    write_file(file, std::string(256, '\x5a'));
    std::string other = file;
    if (c.alias == Alias::symlink) {
        other = dir / "link";
        // The target is relative and so is looked up in the link's own folder, where "file" lies.
        ASSERT_EQ(::symlink("file", other.c_str()), 0);
    } else if (c.alias == Alias::hardlink) {
        other = dir / "hard";
        // A hard link has a path of its own with nothing to resolve, so comparing resolved paths
        // would miss it; the match has to come from the identity of the file, such as device and
        // inode.
        ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
    }
    const auto before = snapshot(dir.path());
    std::vector<std::string> args = {"--ms", "100"};
    if (c.a.window || c.b.window) args.push_back("--window");
    args.insert(args.end(), {c.a.option, file, c.b.option, other});
    const ProcessResult r = run_bounded(program, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    // The message must quote the second path as it was given, the link's name and not the file
    // behind it.
    EXPECT_NE(r.err.find(std::string(c.b.option) + " '" + other + "' is the same file as " + c.a.option),
              std::string::npos)
        << r.err;
    EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Options, SameFile, ::testing::ValuesIn(same_pairs()), [](const auto& i) {
    const SamePair& p = i.param;
    return option_word(p.a.option) + option_word(p.b.option) +
           (p.alias == Alias::same ? "" : p.alias == Alias::symlink ? "BySymlink" : "ByHardLink");
});

// A file not made yet is compared by where it would be made.
TEST(SameFile, NewFilesAreComparedByTheirResolvedPath) {
    const TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    // alias leads to sub, and .. from there is the temporary folder, so alias/../sub/new.png is
    // sub/new.png. Neither name exists yet, which leaves no inode to compare.
    ASSERT_EQ(::symlink("sub", (dir / "alias").c_str()), 0);
    const ProcessResult r =
        run_bounded(sim, {"--ms", "100", "--screen", dir / "sub/new.png", "--trace", dir / "alias/../sub/new.png"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is the same file as --screen"), std::string::npos) << r.err;
    EXPECT_FALSE(testing_support::file_exists(dir / "sub/new.png"));
}

// --state and --profile take no path but print to standard output, so they clash with a single "-"
// just as two dashes do. The output must stay empty, as the refusal comes before the first byte.
TEST(SameFile, StandardOutputHasOneWriter) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--vcd", "-", "--trace", "-"},
                                                                  {"--vcd", "-", "--state"},
                                                                  {"--screen", "-", "--profile"}}) {
        std::vector<std::string> a = {"--ms", "100"};
        a.insert(a.end(), args.begin(), args.end());
        const ProcessResult r = run_bounded(sim, a);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// Two outputs to /dev/null discard both: not a file one of them overwrites.
TEST(SameFile, DevNullTakesAnyNumberOfOutputs) {
    const ProcessResult r = run_bounded(sim, {"--ms", "100", "--screen", "/dev/null", "--trace", "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------- ELF headers

// Little-endian fields of an ELF32 file.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    // Low byte first: 0x0801FFF0 is stored as F0 FF 01 08. There is no bounds check, so at + 3
    // must lie inside the string.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v);
    b[at + 1] = static_cast<char>(v >> 8);
}
std::uint32_t get32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended, which would set the higher
    // bits of the result.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
// The e_ offsets count from the start of the file, the p_ offsets below from the start of one
// program header. e_phnum and e_shnum are 16-bit fields and need put16; put32 would overwrite the
// field after them.
constexpr std::size_t e_phoff = 28, e_shoff = 32, e_phnum = 44, e_shnum = 48;
constexpr std::size_t p_offset = 4, p_paddr = 12, p_filesz = 16;
// A program header takes 32 bytes in ELF32. With a table at 52, header 1 starts at 84.
std::size_t phdr(const std::string& b, unsigned i) { return get32(b, e_phoff) + 32u * i; }

struct CraftedElf {
    const char* name;
    // Changes the image in place. A plain function pointer is enough because the lambdas in the
    // table capture nothing.
    void (*craft)(std::string& elf);
    // Text that must occur in the error. Where it is just a quote mark, the case asks for little
    // more than the refusal and its single line.
    const char* message;
};

// 0xFFFFFF00 leaves 256 bytes before a 32-bit address wraps to 0, so address plus size can look
// small. 0x0801FFF0 leaves 16 bytes below 0x08020000. The offset case starts the segment 4 bytes
// before the end of the file, and the overlap case moves segment 1 to 256 bytes after 0x08000000,
// so the image needs at least two program headers.
const CraftedElf crafted_elves[] = {
    {"AddressWrapsPastTheTop", [](std::string& b) { put32(b, phdr(b, 0) + p_paddr, 0xFFFFFF00u); },
     "segment 0 (load address 0xffffff00"},
    {"SegmentRunsPastTheEndOfFlash", [](std::string& b) { put32(b, phdr(b, 0) + p_paddr, 0x0801FFF0u); },
     "segment 0 (load address 0x0801fff0"},
    {"SegmentInSram", [](std::string& b) { put32(b, phdr(b, 0) + p_paddr, 0x20000000u); }, "lies outside flash"},
    {"OffsetPastTheEnd", [](std::string& b) { put32(b, phdr(b, 0) + p_offset, static_cast<std::uint32_t>(b.size() - 4)); },
     "segment 0 (load address 0x08000000"},
    {"SizePastTheEnd", [](std::string& b) { put32(b, phdr(b, 0) + p_filesz, 0xFFFFFFF0u); }, "lies outside the file"},
    {"OverlappingSegments", [](std::string& b) { put32(b, phdr(b, 1) + p_paddr, 0x08000100u); }, "overlaps segment 0"},
    {"NoProgramHeaders", [](std::string& b) { put16(b, e_phnum, 0); }, "no loadable segment"},
    {"HugeProgramHeaderCount", [](std::string& b) { put16(b, e_phnum, 0xFFFE); }, "program headers"},
    {"ProgramHeadersPastTheEnd", [](std::string& b) { put32(b, e_phoff, 0xFFFFFFF0u); }, "'"},
    {"SectionHeadersPastTheEnd", [](std::string& b) { put32(b, e_shoff, 0xFFFFFFF0u); }, "'"},
    {"HugeSectionCount", [](std::string& b) { put16(b, e_shnum, 0xFFFE); }, "'"},
    {"Truncated", [](std::string& b) { b.resize(b.size() / 3); }, "'"},
    {"NotAnElfFile", [](std::string& b) { b = "hello\n"; }, "not an ELF file"},
};

class ElfHeaders : public ::testing::TestWithParam<CraftedElf> {};

TEST_P(ElfHeaders, AreRefusedWithOneLine) {
    if (!have(emu)) GTEST_SKIP() << "wavegen-emu is not built here";
    const TempDir dir;
    std::string elf = read_file(testing_support::chip_image);
    // The craft functions write at fixed offsets and compute size() - 4, so an empty or tiny image
    // has to end the test before they run.
    ASSERT_GT(elf.size(), 1000u);
    GetParam().craft(elf);
    write_file(dir / "image.elf", elf);
    const ProcessResult r = run_bounded(emu, {"--image", dir / "image.elf", "--ms", "100"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "image.elf"), elf);
}

INSTANTIATE_TEST_SUITE_P(Crafted, ElfHeaders, ::testing::ValuesIn(crafted_elves),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- streams

// A FIFO given as an output stays a FIFO and carries the same bytes a file gets.
TEST(StreamedOutput, FifoGetsTheDumpInOrderAndStaysAFifo) {
    const TempDir dir;
    const std::string fifo = dir / "wires";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string streamed;
    // Opening a FIFO waits for the other end, so the reader needs its own thread, started before
    // the run. streamed may be looked at only after join().
    std::thread reader([&] { streamed = read_file(fifo); });
    const ProcessResult r = run_bounded(sim, {"--ms", "400", "--vcd", fifo});
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    // A second run of the same length writes a plain file. Comparing the two requires that equal
    // options give the same dump byte for byte.
    const ProcessResult f = run_bounded(sim, {"--ms", "400", "--vcd", dir / "file.vcd"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(streamed, read_file(dir / "file.vcd"));
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    // A runner that wrote a temporary file and renamed it over the output would leave a regular
    // file here.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// sigrok-cli decodes the panel's SPI bytes from a FIFO while the run writes
// it, the same bytes as from the file.
TEST(StreamedOutput, SigrokDecodesTheStreamWhileTheRunGoes) {
    if (run_program("/bin/sh", {"-c", "command -v sigrok-cli"}).status != 0) GTEST_SKIP() << "no sigrok-cli";
    const TempDir dir;
    const std::string fifo = dir / "wires";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    vcd_tools::PanelBytes live;
    // sigrok-cli opens the FIFO by its path like any dump, and decoding starts while the
    // simulation is still writing.
    std::thread reader([&] { live = vcd_tools::decode_panel(fifo); });
    const ProcessResult r = run_bounded(sim, {"--ms", "1500", "--vcd", fifo});
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run_bounded(sim, {"--ms", "1500", "--vcd", dir / "file.vcd"}).status, 0);
    const vcd_tools::PanelBytes file = vcd_tools::decode_panel(dir / "file.vcd");
    // Two empty results would also be equal, so the file must have given some commands before the
    // comparison means anything.
    EXPECT_GT(file.commands.size(), 10u);
    EXPECT_EQ(live.commands, file.commands);
    EXPECT_EQ(live.data, file.data);
}

TEST(StreamedOutput, DashIsStandardOutput) {
    const TempDir dir;
    const ProcessResult s = run_bounded(sim, {"--ms", "300", "--vcd", "-"});
    ASSERT_EQ(s.status, 0) << s.err;
    // One run can write both files, but standard output takes a single writer, so the trace needs
    // a run of its own below.
    const ProcessResult f = run_bounded(sim, {"--ms", "300", "--vcd", dir / "file.vcd", "--trace", dir / "t.csv"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(s.out, read_file(dir / "file.vcd"));
    const ProcessResult t = run_bounded(sim, {"--ms", "300", "--trace", "-"});
    // Equality also shows that the runner prints nothing else to standard output beside the trace.
    EXPECT_EQ(t.out, read_file(dir / "t.csv"));
}

}  // namespace
