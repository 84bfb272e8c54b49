// The waveform dump of the host run's start-up, read back by sigrok-cli: the
// panel's and the EEPROM's bytes as their models received them. One run per
// test process: the firmware's globals start fresh only once.
#include <gtest/gtest.h>

#include "sim/host/host_engine.hpp"
#include "tests/support/vcd_tools.hpp"
#include "tests/support/run_process.hpp"

namespace {

using vcd_tools::Store;

TEST(VcdHost, SigrokReadsThePanelBytesTheModelReceived) {
    host::HostEngine engine;
    const testing_support::TempDir dir;
    vcd_tools::expect_panel_bytes_decoded(engine, sim::BoardOptions{}, dir / "panel.vcd");
}

class VcdHostStore : public ::testing::TestWithParam<Store> {};

TEST_P(VcdHostStore, SigrokReadsTheTransfersTheModelLogged) {
    host::HostEngine engine;
    const testing_support::TempDir dir;
    vcd_tools::expect_store_traffic_decoded(engine, sim::BoardOptions{}, GetParam(), testing_support::sim_program,
                                            dir / "store.vcd");
}

INSTANTIATE_TEST_SUITE_P(StartUp, VcdHostStore, ::testing::Values(Store::blank, Store::stored, Store::absent),
                         vcd_tools::store_name);

}  // namespace
