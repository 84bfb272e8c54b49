// The waveform dump of the emulated image's start-up, read back by sigrok-cli:
// the panel's and the EEPROM's bytes as their models received them; and
// wavegen-emu's --vcd command line.
#include <gtest/gtest.h>

#include "emu/engine.hpp"
#include "tests/image/fixture_runs.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/vcd_cli.hpp"
#include "tests/support/vcd_tools.hpp"

namespace {

using vcd_tools::Store;

std::unique_ptr<emu::EmuEngine> image_engine() {
    std::string error;
    auto image = emu::ElfImage::load(testing_support::chip_image, error);
    EXPECT_TRUE(image) << error;
    return image ? std::make_unique<emu::EmuEngine>(std::move(*image)) : nullptr;
}

TEST(VcdEmulated, SigrokReadsThePanelBytesTheModelReceived) {
    auto engine = image_engine();
    ASSERT_TRUE(engine);
    const testing_support::TempDir dir;
    vcd_tools::expect_panel_bytes_decoded(*engine, image_test::emulated_board(), dir / "panel.vcd");
}

class VcdEmulatedStore : public ::testing::TestWithParam<Store> {};

TEST_P(VcdEmulatedStore, SigrokReadsTheTransfersTheModelLogged) {
    auto engine = image_engine();
    ASSERT_TRUE(engine);
    const testing_support::TempDir dir;
    vcd_tools::expect_store_traffic_decoded(*engine, image_test::emulated_board(), GetParam(),
                                            testing_support::emu_program, dir / "store.vcd");
}

INSTANTIATE_TEST_SUITE_P(StartUp, VcdEmulatedStore, ::testing::Values(Store::blank, Store::stored, Store::absent),
                         vcd_tools::store_name);

}  // namespace

// The command line of wavegen-emu: the same refusals and file as wavegen-sim's.
namespace vcd_cli {

std::string vcd_runner() { return testing_support::emu_program; }

INSTANTIATE_TEST_SUITE_P(Emu, VcdRefused, vcd_refusals(), refusal_name);
INSTANTIATE_TEST_SUITE_P(Emu, VcdFile, ::testing::Values(0));

}  // namespace vcd_cli
