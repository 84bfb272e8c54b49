// The DAC stream and TIM2's PWM run ahead of the clock
// (BoardOptions::stream_ahead) against the same as events: two boards get
// the same accesses, waits, table changes and clock-watching events, and
// must agree on everything they show after each of them.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "sim/wiretap.hpp"
#include "tests/model/board_bench.hpp"

using modeltest::Bench;
namespace d = reg::dac;
namespace m = reg::dma;
namespace t = reg::tim;

namespace {

constexpr std::uint32_t ch3 = m::ch3_base;

sim::BoardOptions options(bool ahead, unsigned access_cycles) {
    sim::BoardOptions o = modeltest::exact_options();
    o.access_cycles = access_cycles;
    o.stream_ahead = ahead;
    return o;
}

// One board and the table its DMA reads.
struct Side {
    Side(bool ahead, unsigned access_cycles) : k(options(ahead, access_cycles)) {}
    explicit Side(const sim::BoardOptions& o) : k(o) {}
    Bench k;
    std::array<std::uint16_t, 10> table{{5, 400, 800, 1200, 1600, 2000, 2400, 2800, 3200, 4095}};
    std::vector<std::string> seen;  // what the clock-watching events saw

    void start(std::uint32_t arr, std::uint32_t samples) {
        k.to_48mhz();
        modeltest::start_dac_stream(k, table.data(), samples, arr);
    }

    // Everything the stream leaves where the core or a runner can see it.
    std::string view() const {
        const sim::Board& b = k.b;
        std::string s = "t=" + std::to_string(b.now());
        for (std::uint32_t a : {t::tim3_base + t::CNT, t::tim3_base + t::SR, d::base + d::DOR1, d::base + d::DHR12R1,
                                d::base + d::SR, m::base + m::ISR, ch3 + m::CNDTR, ch3 + m::CCR})
            s += " " + std::to_string(b.peek(a));
        const sim::Board::DacOut out = b.dac_out();
        s += " hz=" + std::to_string(out.out_hz) + " udr=" + std::to_string(out.underruns);
        for (const sim::ProbeSample& p : b.probe_pa4()) s += " " + std::to_string(p.t) + ":" + std::to_string(p.value);
        for (const std::string& e : seen) s += " [" + e + "]";
        return s;
    }
};

struct StreamAhead : ::testing::Test {
    // The two boards, with the same action on each.
    void both(const std::function<void(Side&)>& f) {
        f(events);
        f(ahead);
    }
    void expect_same(const std::string& what) { ASSERT_EQ(events.view(), ahead.view()) << what; }
    Side events{false, 16}, ahead{true, 16};
};

// Waits of every length from 1 tick past a period, with core reads of the
// stream's registers between them.
TEST_F(StreamAhead, WaitsAndReadsSeeTheEventsStream) {
    both([](Side& s) { s.start(20, 7); });  // 21 ticks a sample
    for (sim::Ticks wait = 1; wait < 60; ++wait) {
        both([wait](Side& s) {
            s.k.b.cpu_cycles(wait);
            const std::uint32_t cndtr = s.k.r(ch3 + m::CNDTR), cnt = s.k.r(t::tim3_base + t::CNT);
            s.seen.push_back(std::to_string(cndtr) + "," + std::to_string(cnt) + "," +
                             std::to_string(s.k.r(d::base + d::DOR1)));
        });
        expect_same("after a wait of " + std::to_string(wait));
    }
    both([](Side& s) { s.k.run_for(5 * sim::ticks_per_ms); });
    expect_same("after a long idle wait");
    EXPECT_EQ(events.k.b.stream_ahead_starts(), 0u);
    EXPECT_GT(ahead.k.b.stream_ahead_starts(), 0u);
}

// A write to the stream's models at every offset within a sample (between a
// trigger and its DMA service too) goes back to events from there; the stream
// then takes over again.
TEST_F(StreamAhead, WritesAtEveryOffsetGoBackToEvents) {
    struct Write {
        const char* what;
        std::function<void(Bench&)> f;
    };
    const std::vector<Write> writes = {
        {"DAC off and on", [](Bench& k) {
             const std::uint32_t cr = k.r(d::base + d::CR);
             k.w(d::base + d::CR, cr & ~d::CR_DMAEN1);
             k.w(d::base + d::CR, cr);
         }},
        {"DMA restarted",
         [](Bench& k) {
             const std::uint32_t ccr = k.r(ch3 + m::CCR);
             k.w(ch3 + m::CCR, ccr & ~m::CCR_EN);
             k.w(ch3 + m::CNDTR, 9);
             k.w(ch3 + m::CCR, ccr);
         }},
        {"flags cleared", [](Bench& k) { k.w(m::base + m::IFCR, m::ISR_GIF(3)); }},
        {"timer flags cleared", [](Bench& k) { k.w(t::tim3_base + t::SR, 0); }},
        {"timer restarted", [](Bench& k) { k.w(t::tim3_base + t::EGR, t::EGR_UG); }},
        // Down to 20 past count 20, the counter runs on to its wrap first: no samples for a while.
        {"new period", [](Bench& k) { k.w(t::tim3_base + t::ARR, k.r(t::tim3_base + t::ARR) == 20 ? 33 : 20); }},
    };
    // Each kind on a fresh pair: a DMA stopped between a trigger and its
    // service leaves an underrun, which ends the stream.
    for (const Write& w : writes) {
        for (sim::Ticks offset = 0; offset < 40; ++offset) {
            Side e(false, 16), a(true, 16);
            for (Side* s : {&e, &a}) {
                s->start(20, 10);
                s->k.b.cpu_cycles(200 + offset);
                w.f(s->k);
                s->k.b.cpu_cycles(200);
            }
            ASSERT_EQ(e.view(), a.view()) << w.what << " at offset " << offset;
            EXPECT_GE(a.k.b.stream_ahead_starts(), 1u) << w.what << " at offset " << offset;
        }
    }
}

// The table rewritten between the board's calls: each sample reads it as the
// events would have, at its own time.
TEST_F(StreamAhead, TableChangesBetweenCallsAreSeenAtTheirTime) {
    both([](Side& s) { s.start(20, 10); });
    for (unsigned i = 0; i < 200; ++i) {
        both([i](Side& s) {
            s.table[i % 10] = static_cast<std::uint16_t>((i * 37) % 4096);
            s.k.b.cpu_cycles(1 + (i * 7) % 45);
        });
        expect_same("after change " + std::to_string(i));
    }
}

// Events that watch the stream, due at every tick: each sees the stream as
// of its own time, and at a trigger or a service in registration order
// (the runner's events registered before the stream's, or after).
TEST_F(StreamAhead, EventsSeeTheStreamAsOfTheirTime) {
    for (bool registered_first : {true, false}) {
        Side e(false, 16), a(true, 16);
        for (Side* s : {&e, &a}) {
            sim::Board& b = s->k.b;
            if (registered_first) b.schedule_at(1, [] {});
            s->start(20, 10);
            const sim::Ticks t0 = b.now();
            for (sim::Ticks k = 0; k < 90; ++k)
                b.schedule_at(t0 + k, [s, &b] {
                    s->seen.push_back(std::to_string(b.now()) + ":" + std::to_string(b.peek(d::base + d::DOR1)) + "," +
                                      std::to_string(b.peek(ch3 + m::CNDTR)) + "," +
                                      std::to_string(b.dac_out().out_hz));
                });
            s->k.run_for(300);
        }
        EXPECT_EQ(e.view(), a.view()) << (registered_first ? "registered first" : "registered after");
        EXPECT_GT(a.k.b.stream_ahead_starts(), 0u);
    }
}

// Core waits that relax land on the stream's steps as on its events.
TEST_F(StreamAhead, RelaxesLandOnTheStreamsSteps) {
    both([](Side& s) { s.start(20, 10); });
    for (unsigned i = 0; i < 300; ++i) {
        both([](Side& s) { s.k.b.relax(); });
        ASSERT_EQ(events.k.b.now(), ahead.k.b.now()) << "relax " << i;
    }
    expect_same("after the relaxes");
}

// Not where the samples would need their events: with faults planned, and
// with the stream's DMA interrupt enabled.
TEST_F(StreamAhead, StaysWithEventsWhereItMust) {
    sim::BoardOptions o = options(true, 16);
    o.faults.spi_stall_at = 1;
    Side faulty(o);
    faulty.start(20, 10);
    faulty.k.run_for(1000);
    EXPECT_GT(faulty.k.b.dac_out().out_hz, 0.0) << "the stream runs, on events";
    EXPECT_EQ(faulty.k.b.stream_ahead_starts(), 0u);

    both([](Side& s) {
        s.start(20, 10);
        s.k.w(ch3 + m::CCR, s.k.r(ch3 + m::CCR) | m::CCR_TCIE);
    });
    const std::uint64_t before = ahead.k.b.stream_ahead_starts();
    both([](Side& s) { s.k.run_for(2000); });
    expect_same("with the transfer-complete interrupt");
    EXPECT_EQ(ahead.k.b.stream_ahead_starts(), before);
}

// TIM2's PWM on PB10, run ahead: its edges, the pin and the probe as with
// the timer's events, through waits, writes at every offset of a period,
// events that watch the pin, and a wire tap, which hears every edge on time.
struct Pwm {
    explicit Pwm(bool ahead) : k(options(ahead, 16)) {}
    Bench k;
    std::vector<std::string> seen;
    void start(std::uint32_t arr, std::uint32_t ccr) {
        k.to_48mhz();
        modeltest::start_pwm(k, arr, ccr);
    }
    std::string view() const {
        const sim::Board& b = k.b;
        std::string s = "t=" + std::to_string(b.now()) + " pin=" + std::to_string(b.pin_level('B', 10));
        for (std::uint32_t a : {t::tim2_base + t::CNT, t::tim2_base + t::SR, reg::gpio::b_base + reg::gpio::IDR})
            s += " " + std::to_string(b.peek(a));
        const sim::Board::PwmOut out = b.pwm_out();
        s += " hz=" + std::to_string(out.out_hz) + " duty=" + std::to_string(out.duty_pct);
        for (const sim::ProbeSample& p : b.probe_pb10()) s += " " + std::to_string(p.t) + ":" + std::to_string(p.value);
        for (const std::string& e : seen) s += " [" + e + "]";
        return s;
    }
};

TEST(PwmAhead, EdgesPinAndProbeAsWithEvents) {
    Pwm e(false), a(true);
    for (Pwm* p : {&e, &a}) p->start(30, 12);  // 31 ticks a period, high for 12
    for (sim::Ticks wait = 1; wait < 70; ++wait) {
        for (Pwm* p : {&e, &a}) {
            p->k.b.cpu_cycles(wait);
            p->seen.push_back(std::to_string(p->k.r(t::tim2_base + t::CNT)) + "," +
                              std::to_string(p->k.r(reg::gpio::b_base + reg::gpio::IDR)));
        }
        ASSERT_EQ(e.view(), a.view()) << "after a wait of " << wait;
    }
    for (Pwm* p : {&e, &a}) {
        sim::Board& b = p->k.b;
        const sim::Ticks t0 = b.now();
        for (sim::Ticks k = 0; k < 80; ++k)
            b.schedule_at(t0 + k, [p, &b] { p->seen.push_back(std::to_string(b.pin_level('B', 10))); });
        for (int i = 0; i < 40; ++i) b.relax();
        p->k.run_for(200);
    }
    EXPECT_EQ(e.view(), a.view()) << "with events watching the pin, and relaxes";
    EXPECT_EQ(e.k.b.pwm_ahead_starts(), 0u);
    EXPECT_GT(a.k.b.pwm_ahead_starts(), 0u);
}

TEST(PwmAhead, WritesAtEveryOffsetGoBackToEvents) {
    const std::vector<std::pair<const char*, std::function<void(Bench&)>>> writes = {
        {"duty", [](Bench& k) { k.w(t::tim2_base + t::CCR3, k.r(t::tim2_base + t::CCR3) == 12 ? 20 : 12); }},
        {"period", [](Bench& k) { k.w(t::tim2_base + t::ARR, k.r(t::tim2_base + t::ARR) == 30 ? 44 : 30); }},
        {"restart", [](Bench& k) { k.w(t::tim2_base + t::EGR, t::EGR_UG); }},
        {"pin to input and back",
         [](Bench& k) {
             namespace g = reg::gpio;
             const std::uint32_t moder = k.r(g::b_base + g::MODER);
             k.w(g::b_base + g::MODER, moder & ~(3u << 20));
             k.b.cpu_cycles(5);
             k.w(g::b_base + g::MODER, moder);
         }},
    };
    for (const auto& [what, f] : writes) {
        for (sim::Ticks offset = 0; offset < 50; ++offset) {
            Pwm e(false), a(true);
            for (Pwm* p : {&e, &a}) {
                p->start(30, 12);
                p->k.b.cpu_cycles(300 + offset);
                f(p->k);
                p->k.b.cpu_cycles(300);
            }
            ASSERT_EQ(e.view(), a.view()) << what << " at offset " << offset;
            // A write to the timer goes back to events, and it runs ahead again after;
            // the pin's own changes need no events.
            if (std::string(what) != "pin to input and back")
                EXPECT_GE(a.k.b.pwm_ahead_starts(), 2u) << what << " at offset " << offset;
            else
                EXPECT_EQ(a.k.b.pwm_ahead_starts(), 1u) << what << " at offset " << offset;
        }
    }
}

// A wire tap hears the edges at their times, as with the events.
class EdgeTap final : public sim::WireTap {
public:
    void pin(sim::PinId p, bool level, sim::Ticks t) override {
        if (p == sim::PinId{'B', 10}) edges.push_back(std::to_string(t) + ":" + std::to_string(level));
    }
    void voltage(sim::PinId, double, sim::Ticks) override {}
    void spi_frame(sim::Ticks, sim::Ticks, unsigned, std::uint16_t, bool, bool) override {}
    void spi_idle(sim::Ticks, bool) override {}
    void i2c_start(sim::Ticks, const I2cBit&) override {}
    void i2c_byte(sim::Ticks, const I2cBit&, std::uint8_t, bool) override {}
    void i2c_stop(sim::Ticks, const I2cBit&) override {}
    void i2c_release(sim::Ticks) override {}
    std::vector<std::string> edges;
};

TEST(PwmAhead, AWireTapHearsEveryEdgeOnTime) {
    Pwm e(false), a(true);
    EdgeTap te, ta;
    for (Pwm* p : {&e, &a}) {
        p->start(30, 12);
        p->k.b.cpu_cycles(500);
    }
    EXPECT_GT(a.k.b.pwm_ahead_starts(), 0u);
    e.k.b.set_wire_tap(&te);
    a.k.b.set_wire_tap(&ta);
    const std::uint64_t starts = a.k.b.pwm_ahead_starts();
    for (Pwm* p : {&e, &a}) p->k.b.cpu_cycles(500);
    EXPECT_EQ(a.k.b.pwm_ahead_starts(), starts) << "not ahead while a tap listens";
    EXPECT_EQ(te.edges, ta.edges);
    EXPECT_GT(ta.edges.size(), 20u);
    e.k.b.set_wire_tap(nullptr);
    a.k.b.set_wire_tap(nullptr);
    EXPECT_EQ(e.view(), a.view());
}

}  // namespace
