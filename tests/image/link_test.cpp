// The reset path's section bounds come from the linker script: a script that
// does not provide one of them fails the link.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/run_process.hpp"

using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Links the firmware's start-up code against altered copies of the project's linker script and
// expects the link to fail whenever a needed symbol is gone. The objects are compiled once for the
// whole suite into a shared temporary directory; each link then writes its script there and
// returns the linker's status and log. The unaltered script is linked first, so a later failure
// can be put down to the removed symbol.
const char* const cpu_flags = "-mcpu=cortex-m0 -mthumb -mfloat-abi=soft";

// What the reset path's file needs besides the script's symbols.
const char* const stub = R"(
void NMI_Handler(void) {}
void HardFault_Handler(void) { for (;;) {} }
void SVC_Handler(void) {}
void PendSV_Handler(void) {}
void SysTick_Handler(void) {}
void TIM3_IRQHandler(void) {}
void TIM6_DAC_IRQHandler(void) {}
void SystemInit(void) {}
int main(void) { return 0; }
)";

class ResetPathLink : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string& d = dir_->path();
        write_file(d + "/stub.c", stub);
        const std::string cc = std::string("arm-none-eabi-g++ ") + cpu_flags +
                               " -std=c++20 -O2 -fno-exceptions -fno-rtti -I" WAVEGEN_SOURCE_DIR " -c " WAVEGEN_SOURCE_DIR
                               "/Core/Startup/startup_stm32f072cbtx.cpp -o " + d + "/startup.o && arm-none-eabi-gcc " +
                               cpu_flags + " -c " + d + "/stub.c -o " + d + "/stub.o";
        // The && chain succeeds only if both the start-up file and the stub compile.
        compiled_ = std::system((cc + " 2> " + d + "/cc.log").c_str()) == 0;
    }
    static void TearDownTestSuite() {
        delete dir_;
    }
    void SetUp() override {
        // A machine without the cross compiler skips the test instead of failing it.
        if (!compiled_) GTEST_SKIP() << "cannot compile for the chip: " << read_file(*dir_ / "cc.log");
    }
    // Links the reset path with `script`; returns the linker's exit status and output.
    static int link(const std::string& script, std::string& output) {
        const std::string& d = dir_->path();
        write_file(d + "/test.ld", script);
        // -nostartfiles leaves out the toolchain's own start-up objects, so the reset code under
        // test is the only one in the image.
        const std::string cmd = std::string("arm-none-eabi-g++ ") + cpu_flags + " --specs=nano.specs -nostartfiles -T " +
                                d + "/test.ld " + d + "/startup.o " + d + "/stub.o -o " + d +
                                "/test.elf > " + d + "/link.log 2>&1";
        const int status = std::system(cmd.c_str());
        output = read_file(d + "/link.log");
        return status;
    }
    // These are static because the set-up for the suite runs before any fixture object exists, and
    // gtest makes a new object for each test.
    static TempDir* dir_;
    static bool compiled_;
};
TempDir* ResetPathLink::dir_ = nullptr;
bool ResetPathLink::compiled_ = false;

TEST_F(ResetPathLink, FailsWhenTheScriptLacksAnyBoundOfTheDataTheResetPathCopiesOrClears) {
    const std::string script = read_file(WAVEGEN_SOURCE_DIR "/cmake/stm32f072cb.ld");
    ASSERT_FALSE(script.empty());
    std::string out;
    ASSERT_EQ(link(script, out), 0) << "the project's own script must link: " << out;
    for (const char* sym : {"_sidata", "_sdata", "_edata", "_sbss", "_ebss", "_estack", "__preinit_array_start",
                            "__preinit_array_end", "__init_array_start", "__init_array_end"}) {
        // Drop the symbol's definition (a plain or a PROVIDE_HIDDEN assignment).
        const std::regex def("(PROVIDE_HIDDEN\\(\\s*)?\\b" + std::string(sym) + "\\s*=[^;]*;");
        // The match runs through the next semicolon, so "_edata = .;" goes as a whole, and a
        // PROVIDE_HIDDEN form loses its closing bracket too. The word boundary keeps the name from
        // matching at the end of a longer one.
        const std::string broken = std::regex_replace(script, def, "");
        // regex_replace returns its input unchanged when nothing matches; the link would then
        // succeed and blame the wrong thing.
        ASSERT_NE(broken, script) << sym << " is not defined by the script";
        EXPECT_NE(link(broken, out), 0) << "linked without " << sym;
        // The linker has to name the symbol, which rules out a failure from a script that the
        // removal left malformed.
        EXPECT_NE(out.find(sym), std::string::npos) << out;
    }
}

}  // namespace
