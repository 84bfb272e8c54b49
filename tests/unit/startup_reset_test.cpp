// Reset path steps and the vector table.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "Core/Startup/vectors.hpp"
#include "board/peripherals.hpp"

namespace {

// Runs the start-up helpers on ordinary arrays and checks the vector table slot by slot.
// copy_words, zero_words and run_all take a range whose end pointer is excluded, so the tests use
// ranges shorter than their arrays, to catch an overrun, and equal pointers for an empty range.
// The initialiser test sees the call order through a shared list that each function appends to.
TEST(ResetPath, CopiesDataAndZeroesBssExactlyOverTheirRanges) {
    const std::array<std::uint32_t, 4> image{0x11111111, 0x22222222, 0x33333333, 0x44444444};
    std::array<std::uint32_t, 4> data{0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    startup::copy_words(image.data(), data.data(), data.data() + 3);
    EXPECT_EQ(data, (std::array<std::uint32_t, 4>{0x11111111, 0x22222222, 0x33333333, 0xAAAAAAAA}));

    std::array<std::uint32_t, 4> bss{5, 6, 7, 8};
    // Clears elements 1 and 2 only; the 5 and 8 on either side show that neither end is overrun.
    startup::zero_words(bss.data() + 1, bss.data() + 3);
    EXPECT_EQ(bss, (std::array<std::uint32_t, 4>{5, 0, 0, 8}));

    // Empty sections: nothing touched.
    startup::copy_words(image.data(), data.data(), data.data());
    startup::zero_words(bss.data(), bss.data());
    EXPECT_EQ(data[0], 0x11111111u);
    EXPECT_EQ(bss[0], 5u);
}

std::vector<int> calls;
void first() { calls.push_back(1); }
void second() { calls.push_back(2); }
void third() { calls.push_back(3); }

TEST(ResetPath, RunsStaticInitialisersInTableOrder) {
    const startup::InitFunction table[] = {first, second, third};
    calls.clear();
    startup::run_all(table, table + 3);
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    // An empty table calls nothing, so the list keeps its three entries.
    startup::run_all(table, table);
    EXPECT_EQ(calls.size(), 3u);
}

TEST(VectorTable, HasTheSystemEntriesAndOnlyTim3AndTim6DacOwnHandlers) {
    EXPECT_EQ(vector_table[1], &Reset_Handler);
    EXPECT_EQ(vector_table[2], &NMI_Handler);
    EXPECT_EQ(vector_table[3], &HardFault_Handler);
    for (int n = 4; n <= 10; ++n) EXPECT_EQ(vector_table[n], nullptr) << n;
    EXPECT_EQ(vector_table[11], &SVC_Handler);
    EXPECT_EQ(vector_table[12], nullptr);
    EXPECT_EQ(vector_table[13], nullptr);
    EXPECT_EQ(vector_table[14], &PendSV_Handler);
    EXPECT_EQ(vector_table[15], &SysTick_Handler);
    // Interrupt n sits at slot 16 + n, after the system entries, so TIM3 (16) is at slot 32 and
    // TIM6_DAC (17) at 33.
    for (int irq = 0; irq < 32; ++irq) {
        const VectorEntry want = irq == 16   ? &TIM3_IRQHandler
                                 : irq == 17 ? &TIM6_DAC_IRQHandler
                                             : &Default_Handler;
        EXPECT_EQ(vector_table[16 + irq], want) << "IRQ " << irq;
    }
}

}  // namespace
