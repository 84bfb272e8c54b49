// DAC channel 1 fed by circular DMA on TIM3 triggers, and its underrun.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/peripherals/dac.hpp"
#include "tests/model/board_bench.hpp"

using modeltest::Bench;
namespace rc = reg::rcc;
namespace d = reg::dac;
namespace m = reg::dma;
namespace t = reg::tim;

namespace {

struct DacStream : ::testing::Test {
    Bench k;
    std::array<std::uint16_t, 8> table{{100, 600, 1100, 1600, 2100, 2600, 3100, 4095}};

    void SetUp() override {
        k.to_48mhz();
        k.clock_on(rc::AHBENR, rc::AHBENR_DMA1EN | rc::AHBENR_IOPAEN);
        k.clock_on(rc::APB1ENR, rc::APB1ENR_DACEN | rc::APB1ENR_TIM3EN);
        k.w(reg::gpio::a_base + reg::gpio::MODER, k.r(reg::gpio::a_base + reg::gpio::MODER) | (3u << 8));
    }
    void arm_dma(std::uint32_t n) {
        const std::uint32_t ch = m::ch3_base;
        k.w(ch + m::CPAR, d::base + d::DHR12R1);
        k.w(ch + m::CMAR, k.b.map_host_buffer(table.data(), sizeof table));
        k.w(ch + m::CNDTR, n);
        k.w(ch + m::CCR, m::CCR_DIR | m::CCR_CIRC | m::CCR_MINC | (m::SIZE_32 << m::CCR_PSIZE_pos) |
                              (m::SIZE_16 << m::CCR_MSIZE_pos) | (2u << m::CCR_PL_pos) | m::CCR_EN);
    }
    void start_dac(std::uint32_t extra = 0) {
        k.w(d::base + d::CR, d::CR_EN1 | d::CR_TEN1 | (d::TSEL_TIM3 << d::CR_TSEL1_pos) | d::CR_DMAEN1 | extra);
    }
    void start_tim3(std::uint32_t arr) {
        k.w(t::tim3_base + t::ARR, arr);
        k.w(t::tim3_base + t::CR2, t::MMS_UPDATE << t::CR2_MMS_pos);
        k.w(t::tim3_base + t::CR1, t::CR1_CEN);
    }
    static std::uint32_t code(double volts) { return static_cast<std::uint32_t>(volts * 4095.0 / 3.3 + 0.5); }
    // Codes on PA4 after t0, the first (what DHR held from before) left out.
    std::vector<std::uint32_t> codes_after(sim::Ticks t0) {
        std::vector<std::uint32_t> codes;
        for (const auto& s : k.b.probe_pa4(t0))
            if (s.t > t0) codes.push_back(code(s.value));
        if (!codes.empty()) codes.erase(codes.begin());
        return codes;
    }
};

// Memory of 16-bit codes at one bus address, as another runner's port would give it.
class CodesPort final : public sim::MemoryPort {
public:
    CodesPort(std::uint32_t addr, std::vector<std::uint16_t> codes, bool gives)
        : MemoryPort(gives), addr_(addr), codes_(std::move(codes)) {}
    bool read(std::uint32_t addr, unsigned bytes, std::uint32_t& value) override {
        ++reads;
        const std::uint32_t off = addr - addr_;
        if (off >= size() || size() - off < bytes) return false;
        value = 0;
        std::memcpy(&value, bytes_() + off, bytes);
        return true;
    }
    sim::MemoryView view(std::uint32_t addr) override {
        ++views;
        if (addr - addr_ >= size()) return {};
        return sim::MemoryView{bytes_(), addr_, size()};
    }
    unsigned reads = 0, views = 0;

private:
    std::uint32_t size() const { return static_cast<std::uint32_t>(codes_.size() * 2); }
    const std::uint8_t* bytes_() const { return reinterpret_cast<const std::uint8_t*>(codes_.data()); }
    std::uint32_t addr_;
    std::vector<std::uint16_t> codes_;
};

// The codes follow a table in its order, from any entry on.
bool in_table_order(const std::vector<std::uint32_t>& codes, const std::vector<std::uint16_t>& table) {
    if (codes.empty()) return false;
    std::size_t at = 0;
    while (at < table.size() && table[at] != codes[0]) ++at;
    if (at == table.size()) return false;
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] != table[(at + i) % table.size()]) return false;
    return true;
}

}  // namespace

TEST_F(DacStream, CircularDmaReplaysTheTableOneEntryPerTrigger) {
    arm_dma(8);
    start_dac();
    start_tim3(374);
    const sim::Ticks t0 = k.b.now();
    k.run_for(3 * 8 * 375 + 10);
    // The first trigger outputs what DHR held (0); entry i appears at trigger i + 2.
    const auto pa4 = k.b.probe_pa4();
    std::vector<std::uint32_t> codes;
    for (const auto& s : pa4)
        if (s.t > t0) codes.push_back(code(s.value));
    ASSERT_GE(codes.size(), 17u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(codes[i], table[i % 8]) << i;
    // Samples change every 375 ticks.
    std::vector<sim::Ticks> times;
    for (const auto& s : pa4)
        if (s.t > t0) times.push_back(s.t);
    for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(times[i] - times[i - 1], 375u);

    const auto out = k.b.dac_out();
    EXPECT_TRUE(out.streaming);
    EXPECT_EQ(out.tim3_arr, 374u);
    EXPECT_EQ(out.samples, 8u);
    EXPECT_EQ(out.table, std::vector<std::uint16_t>(table.begin(), table.end()));
    EXPECT_DOUBLE_EQ(out.out_hz, 48e6 / 375.0 / 8.0);
    EXPECT_EQ(out.underruns, 0u);
    EXPECT_EQ(k.b.misuse_count(), 0u);
}

TEST_F(DacStream, ReplaysOnlyTheProgrammedCountOfEntries) {
    arm_dma(5);
    start_dac();
    start_tim3(61);
    k.run_for(4 * 5 * 62);
    const auto out = k.b.dac_out();
    EXPECT_EQ(out.samples, 5u);
    EXPECT_EQ(out.table, std::vector<std::uint16_t>(table.begin(), table.begin() + 5));
    EXPECT_NEAR(out.out_hz, 48e6 / 62.0 / 5.0, 1e-6);
    // Entries 5..7 never reach the pin.
    for (const auto& s : k.b.probe_pa4()) EXPECT_NE(code(s.value), table[6]);
}

TEST_F(DacStream, OutputVoltageIsVddaTimesDorOver4095OnlyWhileEnabled) {
    k.w(d::base + d::DHR12R1, 4095);
    EXPECT_EQ(k.r(d::base + d::DOR1), 4095u) << "no trigger: DHR goes to DOR at once";
    EXPECT_EQ(k.b.probe_pa4().back().value, 0.0) << "channel off";
    k.w(d::base + d::CR, d::CR_EN1);
    EXPECT_DOUBLE_EQ(k.b.probe_pa4().back().value, 3.3);
    k.w(d::base + d::DHR12L1, 0x8000);
    EXPECT_EQ(k.r(d::base + d::DOR1), 0x800u);
    k.w(d::base + d::DHR8R1, 0x80);
    EXPECT_EQ(k.r(d::base + d::DOR1), 0x800u);
    EXPECT_DOUBLE_EQ(k.b.probe_pa4().back().value, 3.3 * 2048 / 4095);
}

TEST_F(DacStream, UnservedRequestIsAnUnderrunThatStopsRequests) {
    // DMA channel not armed: the first request is never served.
    k.w(reg::nvic::base + reg::nvic::ISER, 1u << reg::irq::TIM6_DAC);
    start_dac(d::CR_DMAUDRIE1);
    start_tim3(99);
    k.run_for(100);
    EXPECT_FALSE(k.r(d::base + d::SR) & d::SR_DMAUDR1);
    k.run_for(100);
    EXPECT_TRUE(k.r(d::base + d::SR) & d::SR_DMAUDR1);
    EXPECT_EQ(k.b.pending_exception(false), 16 + reg::irq::TIM6_DAC);
    EXPECT_EQ(k.b.dac_out().underruns, 1u);
    EXPECT_FALSE(k.b.dac_out().streaming);
    // Arming the DMA now moves nothing: requests have stopped.
    arm_dma(8);
    k.run_for(1000);
    EXPECT_EQ(k.r(m::ch3_base + m::CNDTR), 8u);
    EXPECT_EQ(k.b.dac_out().underruns, 1u);
    // Write 1 to clear; the line drops.
    k.w(d::base + d::SR, d::SR_DMAUDR1);
    EXPECT_FALSE(k.r(d::base + d::SR) & d::SR_DMAUDR1);
    k.b.exception_entered(16 + reg::irq::TIM6_DAC);
    k.b.exception_returned(16 + reg::irq::TIM6_DAC);
    EXPECT_EQ(k.b.pending_exception(false), 0);
}

TEST_F(DacStream, TransferFlagsAndCircularReload) {
    arm_dma(4);
    start_dac();
    start_tim3(99);
    k.run_for(2 * 100 + 10);  // two transfers
    EXPECT_EQ(k.r(m::ch3_base + m::CNDTR), 2u);
    EXPECT_TRUE(k.r(m::base + m::ISR) & m::ISR_HTIF(3));
    EXPECT_FALSE(k.r(m::base + m::ISR) & m::ISR_TCIF(3));
    k.run_for(2 * 100);
    EXPECT_TRUE(k.r(m::base + m::ISR) & m::ISR_TCIF(3));
    EXPECT_EQ(k.r(m::ch3_base + m::CNDTR), 4u) << "circular: reloaded";
    k.w(m::base + m::IFCR, m::ISR_GIF(3));
    EXPECT_EQ(k.r(m::base + m::ISR) & m::IFCR_all(3), 0u);
}

TEST_F(DacStream, DisabledDmaClockMovesNothing) {
    arm_dma(8);
    start_dac();
    k.w(rc::base + rc::AHBENR, k.r(rc::base + rc::AHBENR) & ~rc::AHBENR_DMA1EN);
    start_tim3(99);
    k.run_for(300);
    EXPECT_TRUE(k.r(d::base + d::SR) & d::SR_DMAUDR1);
}

TEST_F(DacStream, ChannelRegistersAreLockedWhileEnabled) {
    arm_dma(8);
    const std::uint32_t cmar = k.r(m::ch3_base + m::CMAR);
    k.w(m::ch3_base + m::CNDTR, 3);
    k.w(m::ch3_base + m::CMAR, 0x2000'1000);
    EXPECT_EQ(k.r(m::ch3_base + m::CNDTR), 8u);
    EXPECT_EQ(k.r(m::ch3_base + m::CMAR), cmar);
    EXPECT_EQ(k.b.misuse_count(), 2u);
    // Disabled, they take new values.
    k.w(m::ch3_base + m::CCR, 0);
    k.w(m::ch3_base + m::CNDTR, 3);
    EXPECT_EQ(k.r(m::ch3_base + m::CNDTR), 3u);
    EXPECT_EQ(k.b.misuse_count(), 2u);
}

TEST_F(DacStream, UnreadableMemoryIsATransferErrorThatDisablesTheChannel) {
    arm_dma(8);
    k.w(m::ch3_base + m::CCR, 0);
    k.w(m::ch3_base + m::CMAR, 0x2000'3F00);  // nothing mapped there
    k.w(m::ch3_base + m::CCR, m::CCR_DIR | m::CCR_MINC | (m::SIZE_32 << m::CCR_PSIZE_pos) |
                                  (m::SIZE_16 << m::CCR_MSIZE_pos) | m::CCR_EN);
    start_dac();
    start_tim3(99);
    k.run_for(150);
    EXPECT_TRUE(k.r(m::base + m::ISR) & m::ISR_TEIF(3));
    EXPECT_FALSE(k.r(m::ch3_base + m::CCR) & m::CCR_EN);
    EXPECT_EQ(k.b.misuse_count(), 1u);
}

// The memory the DMA reads remembers the buffer of its last hit: a stream that
// runs from one mapped buffer into the next one and back must still read each
// entry from its own buffer, and a buffer mapped later must be found.
TEST_F(DacStream, CircularStreamAcrossTwoMappedBuffersReadsEachEntryFromItsOwn) {
    std::array<std::uint16_t, 4> low{{10, 20, 30, 40}};
    std::array<std::uint16_t, 4> high{{1010, 1020, 1030, 1040}};
    const std::uint32_t a = k.b.map_host_buffer(low.data(), sizeof low);
    const std::uint32_t b = k.b.map_host_buffer(high.data(), sizeof high);
    ASSERT_EQ(b, a + sizeof low) << "the two buffers sit side by side on the bus";
    const std::uint32_t ch = m::ch3_base;
    k.w(ch + m::CPAR, d::base + d::DHR12R1);
    k.w(ch + m::CMAR, a);
    k.w(ch + m::CNDTR, 8);
    k.w(ch + m::CCR, m::CCR_DIR | m::CCR_CIRC | m::CCR_MINC | (m::SIZE_32 << m::CCR_PSIZE_pos) |
                          (m::SIZE_16 << m::CCR_MSIZE_pos) | m::CCR_EN);
    start_dac();
    start_tim3(99);
    const sim::Ticks t0 = k.b.now();
    k.run_for(3 * 8 * 100 + 10);
    std::vector<std::uint32_t> codes;
    for (const auto& s : k.b.probe_pa4(t0))
        if (s.t > t0) codes.push_back(code(s.value));
    ASSERT_GE(codes.size(), 17u);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(codes[i], i % 8 < 4 ? low[i % 4] : high[i % 4]) << i;
    EXPECT_EQ(k.b.dac_out().table, (std::vector<std::uint16_t>{10, 20, 30, 40, 1010, 1020, 1030, 1040}));
    // A buffer mapped after the look-ups began is found too.
    std::array<std::uint16_t, 2> late{{7, 8}};
    const std::uint32_t c = k.b.map_host_buffer(late.data(), sizeof late);
    EXPECT_EQ(c, b + sizeof high);
    k.w(ch + m::CCR, 0);
    k.w(ch + m::CMAR, c);
    k.w(ch + m::CNDTR, 2);
    k.w(ch + m::CCR, m::CCR_DIR | m::CCR_CIRC | m::CCR_MINC | (m::SIZE_32 << m::CCR_PSIZE_pos) |
                          (m::SIZE_16 << m::CCR_MSIZE_pos) | m::CCR_EN);
    EXPECT_EQ(k.b.dac_out().table, (std::vector<std::uint16_t>{7, 8}));
    const sim::Ticks t1 = k.b.now();
    k.run_for(4 * 100 + 10);
    std::vector<std::uint32_t> later;
    for (const auto& s : k.b.probe_pa4(t1))
        if (s.t > t1) later.push_back(code(s.value));
    // The first trigger outputs what DHR still held from the old stream.
    ASSERT_GE(later.size(), 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(later.begin() + 1, later.begin() + 4), (std::vector<std::uint32_t>{7, 8, 7}));
    EXPECT_EQ(k.b.misuse_count(), 0u);
}

// The output's volts come from a table; each code gives what the formula gives.
TEST(DacVolts, TableMatchesTheFormulaForEveryCode) {
    for (std::uint32_t i = 0; i < 4096; ++i) {
        volatile std::uint32_t c = i;  // the formula at run time, not folded
        ASSERT_EQ(sim::Dac::table_volts(i), sim::Dac::volts_of(c)) << i;
    }
}

// Channel 1 data writes of each width (the DMA's half-word and word writes take
// a short path): what reaches DOR, from a register holding other bits before.
TEST_F(DacStream, DataWritesOfEveryWidthLoadTheirBitsOnly) {
    struct Case {
        std::uint32_t reg;
        unsigned bytes, lane;
        std::uint32_t value, dor;
    };
    const Case cases[] = {
        {d::DHR12R1, 4, 0, 0x1234ABCDu, 0xBCDu}, {d::DHR12R1, 2, 0, 0x1234ABCDu, 0xBCDu},
        {d::DHR12R1, 2, 2, 0xABCDu, 0xFFFu},     {d::DHR12R1, 1, 0, 0xCDu, 0xFCDu},
        {d::DHR12R1, 1, 1, 0xCDu, 0xDFFu},       {d::DHR12L1, 4, 0, 0x1234ABCDu, 0xABCu},
        {d::DHR12L1, 2, 0, 0x1234ABCDu, 0xABCu}, {d::DHR12L1, 1, 0, 0xCDu, 0xFFCu},
        {d::DHR12L1, 1, 1, 0xABu, 0xABFu},       {d::DHR8R1, 4, 0, 0x1234ABCDu, 0xCD0u},
        {d::DHR8R1, 2, 0, 0xAB12u, 0x120u},      {d::DHR8R1, 1, 0, 0x5Au, 0x5A0u},
    };
    for (const Case& c : cases) {
        k.w(d::base + d::DHR12R1, 0xFFF);  // every data bit set before
        ASSERT_EQ(k.r(d::base + d::DOR1), 0xFFFu);
        k.b.write(d::base + c.reg + c.lane, c.value, c.bytes);
        EXPECT_EQ(k.r(d::base + d::DOR1), c.dor) << "register 0x" << std::hex << c.reg << ", " << std::dec << c.bytes
                                                 << " bytes at lane " << c.lane;
    }
    EXPECT_EQ(k.b.misuse_count(), 0u);
}

// The channel decodes CCR when it is written: a channel disabled mid-stream and
// set up again with other sizes and another table feeds the new entries, and a
// direction it does not model is a transfer error at the next request.
TEST_F(DacStream, ReprogrammedChannelFollowsItsNewCcr) {
    arm_dma(8);
    start_dac();
    start_tim3(374);
    k.run_for(20 * 375);
    const std::array<std::uint32_t, 3> words{{4000, 5, 2222}};
    const std::uint32_t ch = m::ch3_base;
    k.w(ch + m::CCR, 0);
    k.w(ch + m::CMAR, k.b.map_host_buffer(words.data(), sizeof words));
    k.w(ch + m::CNDTR, 3);
    k.w(ch + m::CCR, m::CCR_DIR | m::CCR_CIRC | m::CCR_MINC | (m::SIZE_16 << m::CCR_PSIZE_pos) |
                         (m::SIZE_32 << m::CCR_MSIZE_pos) | m::CCR_EN);
    const sim::Ticks t0 = k.b.now();
    k.run_for(7 * 375);
    std::vector<std::uint32_t> codes;
    for (const auto& s : k.b.probe_pa4(t0))
        if (s.t > t0) codes.push_back(code(s.value));
    // The first trigger may still output an entry of the old table; then 4000, 5, 2222 in turn.
    ASSERT_GE(codes.size(), 5u);
    const std::size_t at = codes[0] == 4000 ? 0 : 1;
    for (std::size_t i = 0; i + at < codes.size() && i < 6; ++i) EXPECT_EQ(codes[at + i], words[i % 3]) << i;
    EXPECT_EQ(k.b.misuse_count(), 0u);

    k.w(ch + m::CCR, 0);
    k.w(ch + m::CCR, m::CCR_CIRC | m::CCR_MINC | (m::SIZE_16 << m::CCR_MSIZE_pos) | m::CCR_EN);  // DIR = 0
    k.run_for(2 * 375);
    EXPECT_TRUE(k.r(m::base + m::ISR) & m::ISR_TEIF(3));
    EXPECT_FALSE(k.r(ch + m::CCR) & m::CCR_EN);
    EXPECT_GE(k.b.misuse_count(), 1u);
}

// --fault dac-underrun:MS, given out of order and twice for one time: each
// planned time misses the first request at or after it, and only that one;
// a time far into the stream is still met.
TEST(PlannedUnderrun, EachPlannedTimeMissesTheFirstRequestFromThenOn) {
    constexpr sim::Ticks ms = sim::ticks_per_ms;
    sim::BoardOptions o = modeltest::exact_options();
    o.faults.dac_underrun_at = {60 * ms, 10 * ms, 10 * ms};
    Bench k(o);
    k.to_48mhz();
    k.clock_on(rc::AHBENR, rc::AHBENR_DMA1EN);
    k.clock_on(rc::APB1ENR, rc::APB1ENR_DACEN | rc::APB1ENR_TIM3EN);
    std::array<std::uint16_t, 4> table{{1, 2, 3, 4}};
    const std::uint32_t ch = m::ch3_base;
    k.w(ch + m::CPAR, d::base + d::DHR12R1);
    k.w(ch + m::CMAR, k.b.map_host_buffer(table.data(), sizeof table));
    k.w(ch + m::CNDTR, 4);
    k.w(ch + m::CCR, m::CCR_DIR | m::CCR_CIRC | m::CCR_MINC | (m::SIZE_32 << m::CCR_PSIZE_pos) |
                         (m::SIZE_16 << m::CCR_MSIZE_pos) | m::CCR_EN);
    k.w(d::base + d::CR, d::CR_EN1 | d::CR_TEN1 | (d::TSEL_TIM3 << d::CR_TSEL1_pos) | d::CR_DMAEN1);
    k.w(t::tim3_base + t::ARR, 99);  // a trigger every 100 ticks
    k.w(t::tim3_base + t::CR2, t::MMS_UPDATE << t::CR2_MMS_pos);
    k.w(t::tim3_base + t::CR1, t::CR1_CEN);

    const auto underrun = [&k] { return (k.r(d::base + d::SR) & d::SR_DMAUDR1) != 0; };
    // Runs tick by tick up to `to`; the time the underrun flag is first seen.
    const auto underrun_seen = [&](sim::Ticks to) -> sim::Ticks {
        while (k.b.now() < to) {
            k.run_for(1);
            if (underrun()) return k.b.now();
        }
        return sim::never;
    };
    const auto served = [&k] { return k.b.peek(ch + m::CNDTR); };
    const auto clear = [&k] { k.w(d::base + d::SR, d::SR_DMAUDR1); };

    // Served up to the planned time; the request raised at the first trigger
    // from then on is missed, and the trigger after it sees the underrun.
    k.b.idle_until(10 * ms - 1);
    EXPECT_FALSE(underrun());
    const sim::Ticks first = underrun_seen(10 * ms + 400);
    EXPECT_GE(first, 10 * ms + 100);
    EXPECT_LT(first, 10 * ms + 200);
    // The second plan of that time misses the first request after the flag is cleared.
    k.run_for(1000);
    clear();
    const sim::Ticks cleared = k.b.now();
    const sim::Ticks second = underrun_seen(cleared + 400);
    EXPECT_GE(second, cleared + 100);
    EXPECT_LE(second, cleared + 200);
    // Then the stream runs until the last planned time, some 24 000 samples on.
    clear();
    k.run_for(1000);
    const std::uint32_t before = served();
    k.run_for(100);
    EXPECT_NE(served(), before) << "streaming again";
    k.b.idle_until(60 * ms - 1);
    EXPECT_FALSE(underrun());
    const sim::Ticks third = underrun_seen(60 * ms + 400);
    EXPECT_GE(third, 60 * ms + 100);
    EXPECT_LT(third, 60 * ms + 200);
    // Nothing planned is left.
    clear();
    k.run_for(20 * ms);
    EXPECT_FALSE(underrun());
    EXPECT_EQ(k.b.dac_out().underruns, 3u);
    EXPECT_TRUE(k.b.dac_out().streaming);
    EXPECT_EQ(k.b.misuse_count(), 0u);
}

// The DMA reads the table where it lies: entries the core rewrites between two
// transfers are what the next transfers feed.
TEST_F(DacStream, EntriesRewrittenMidStreamAreFedFromTheNextTransferOn) {
    arm_dma(8);
    start_dac();
    start_tim3(374);
    k.run_for(20 * 375 + 100);
    const std::vector<std::uint16_t> renewed{4000, 3500, 3000, 2500, 2000, 1500, 1000, 500};
    std::copy(renewed.begin(), renewed.end(), table.begin());
    const sim::Ticks t0 = k.b.now();
    k.run_for(12 * 375);
    const auto codes = codes_after(t0);
    ASSERT_GE(codes.size(), 10u);
    EXPECT_TRUE(in_table_order(codes, renewed)) << ::testing::PrintToString(codes);
    // One entry alone, between two of its reads.
    table[5] = 42;
    const sim::Ticks t1 = k.b.now();
    k.run_for(12 * 375);
    auto expect = renewed;
    expect[5] = 42;
    EXPECT_TRUE(in_table_order(codes_after(t1), expect)) << ::testing::PrintToString(codes_after(t1));
}

// The memory port changes under a running stream (the emulator's port comes and
// goes with its core): each transfer reads through the port in place, also
// when a new port is built where the old one lived, and the host's buffers
// again once the board's own port is back.
TEST_F(DacStream, StreamReadsThroughThePortInPlaceAtEachTransfer) {
    arm_dma(8);
    start_dac();
    start_tim3(374);
    k.run_for(10 * 375);
    const std::uint32_t at = k.r(m::ch3_base + m::CMAR);
    const std::vector<std::uint16_t> host(table.begin(), table.end());
    const std::vector<std::uint16_t> one{11, 12, 13, 14, 15, 16, 17, 18}, two{21, 22, 23, 24, 25, 26, 27, 28},
        three{31, 32, 33, 34, 35, 36, 37, 38};
    const auto runs_from = [this](const std::vector<std::uint16_t>& expect) {
        const sim::Ticks t0 = k.b.now();
        k.run_for(12 * 375);
        const auto codes = codes_after(t0);
        EXPECT_GE(codes.size(), 10u);
        EXPECT_TRUE(in_table_order(codes, expect)) << ::testing::PrintToString(codes);
    };
    std::optional<CodesPort> port;
    port.emplace(at, one, true);
    k.b.set_memory_port(&*port);
    runs_from(one);
    EXPECT_GE(port->views, 1u);
    EXPECT_EQ(port->reads, 0u) << "the view serves every read";
    // A new port in the same place.
    k.b.set_memory_port(nullptr);
    port.reset();
    port.emplace(at, two, true);
    k.b.set_memory_port(&*port);
    runs_from(two);
    // One without views: each transfer goes through read().
    port.reset();
    port.emplace(at, three, false);
    k.b.set_memory_port(&*port);
    runs_from(three);
    EXPECT_EQ(port->views, 0u);
    EXPECT_GE(port->reads, 12u);
    // Back to the host's buffers, rewritten meanwhile.
    k.b.set_memory_port(nullptr);
    port.reset();
    table[0] = 99;
    auto now_host = host;
    now_host[0] = 99;
    runs_from(now_host);
    EXPECT_EQ(k.b.misuse_count(), 0u);
}

// Reads that run past the end of a buffer fail, in each size, even after reads
// inside it served by the same buffer.
TEST_F(DacStream, ReadPastTheEndOfABufferIsATransferError) {
    struct Case {
        std::uint32_t msize;   // CCR size code
        std::uint32_t bytes;   // of the buffer mapped
        std::uint32_t served;  // transfers before the error
    };
    const Case cases[] = {{m::SIZE_32, 6, 1}, {m::SIZE_32, 10, 2}, {m::SIZE_16, 5, 2}, {m::SIZE_16, 3, 1}};
    std::array<std::array<std::uint8_t, 16>, std::size(cases)> store{};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(::testing::Message() << "size code " << c.msize << ", " << c.bytes << " bytes");
        const std::uint32_t ch = m::ch3_base;
        k.w(d::base + d::CR, 0);
        k.w(d::base + d::SR, d::SR_DMAUDR1);  // the last case's stream ended in an underrun
        k.w(ch + m::CCR, 0);
        k.w(m::base + m::IFCR, m::ISR_GIF(3));
        k.w(ch + m::CPAR, d::base + d::DHR12R1);
        // A buffer of its own each time, mapped after the others.
        k.w(ch + m::CMAR, k.b.map_host_buffer(store[i].data(), c.bytes));
        k.w(ch + m::CNDTR, 8);
        k.w(ch + m::CCR, m::CCR_DIR | m::CCR_MINC | (m::SIZE_32 << m::CCR_PSIZE_pos) | (c.msize << m::CCR_MSIZE_pos) |
                             m::CCR_EN);
        const std::uint32_t misuse = k.b.misuse_count();
        start_dac();
        start_tim3(99);
        k.run_for(12 * 100);
        EXPECT_TRUE(k.r(m::base + m::ISR) & m::ISR_TEIF(3));
        EXPECT_FALSE(k.r(ch + m::CCR) & m::CCR_EN);
        EXPECT_EQ(k.r(ch + m::CNDTR), 8 - c.served);
        EXPECT_EQ(k.b.misuse_count(), misuse + 1);
    }
}
