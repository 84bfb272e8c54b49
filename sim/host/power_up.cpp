#include "sim/host/power_up.hpp"

#include "app/key.hpp"
#include "app/main.hpp"
#include "app/menu.hpp"
#include "app/wave.hpp"
#include "board/peripherals.hpp"
#include "hal/hal.hpp"
#include "store/setstore.hpp"

namespace host {

// Every static the firmware writes (nm of the firmware archive: its .bss and
// .data); those in .data back at their initial values.
void reset_firmware() {
    hdac = {};
    hdma_dac_ch1 = {};
    hi2c1 = {};
    hspi1 = {};
    htim2 = {};
    htim3 = {};
    htim6 = {};
    uwTick = 0;
    uwTickPrio = 0;
    SystemCoreClock = 8'000'000;
    for (volatile KeyState& k : Key) {
        k.state = 0;
        k.level = 0;
        k.holdCnt = 0;
        k.releaseCnt = 0;
        k.handled = 0;
    }
    atcworkflag = 0;
    changeflag2 = 1;
    for (std::uint8_t& m : menuSwitch) m = 0;
    waveData = {};
    pwmData = {};
    switchWaveFlag = 0;
    waveDataBack = {};
    pwmDataBack = {};
    switchWaveFlagBack = 0;
}

std::unique_ptr<sim::Board> power_up(const sim::BoardOptions& options) {
    reset_firmware();
    return std::make_unique<sim::Board>(options);
}

}  // namespace host
