// A wait that makes no register access between its relaxes (HAL_Delay on the
// tick) jumps to the next event in one relax. It must end where the capped
// steps end: the board with the engine's filtered hook against the same board
// with a hook called at every step, which keeps every step capped.
#include <gtest/gtest.h>

#include "sim/core.hpp"
#include "tests/model/board_bench.hpp"

namespace {

struct Case {
    const char* name;
    std::uint32_t reload;  // SysTick period in core cycles - 1
    unsigned waits;        // ticks waited for
    sim::Ticks end_after;  // the run ends this long after the wait starts (0: never)
    bool read_each;        // a register read before each relax (the wait's steps stay capped)
};

struct Outcome {
    sim::Ticks t = 0;
    unsigned ticks = 0;
    bool time_up = false;
    unsigned relaxes = 0;
};

Outcome run(const Case& c, bool filtered) {
    sim::BoardOptions o;  // the host run's access and relax costs
    modeltest::Bench k(o);
    k.to_48mhz();
    namespace st = reg::systick;
    k.w(st::base + st::RVR, c.reload);
    k.w(st::base + st::CVR, 0);
    k.w(st::base + st::CSR, st::CSR_ENABLE | st::CSR_TICKINT | st::CSR_CLKSOURCE);
    k.b.idle_until(k.b.now() + 37);  // the wait starts off the steps' grid

    Outcome out;
    const sim::Ticks end = c.end_after != 0 ? k.b.now() + c.end_after : sim::never;
    const auto hook = [&] {
        if (k.b.now() >= end) throw sim::TimeUp{};
        const int n = k.b.pending_exception(false);
        if (n == 0) return;
        k.b.exception_entered(n);
        ++out.ticks;  // the handler counts the tick in memory
        k.b.exception_returned(n);
    };
    if (filtered)
        k.b.set_after_access(hook, end);
    else
        k.b.set_after_access(hook);
    try {
        while (out.ticks < c.waits) {
            if (c.read_each) (void)k.r(st::base + st::CVR);
            k.b.relax();
            ++out.relaxes;
        }
    } catch (const sim::TimeUp&) {
        out.time_up = true;
    }
    k.b.set_after_access(nullptr);
    out.t = k.b.now();
    return out;
}

class RelaxJump : public ::testing::TestWithParam<Case> {};

TEST_P(RelaxJump, EndsWhereTheCappedStepsEnd) {
    const Case& c = GetParam();
    const Outcome jump = run(c, true);
    const Outcome capped = run(c, false);
    EXPECT_EQ(jump.t, capped.t);
    EXPECT_EQ(jump.ticks, capped.ticks);
    EXPECT_EQ(jump.time_up, capped.time_up);
    EXPECT_EQ(capped.time_up, c.end_after != 0) << "the case's end comes before its last tick";
    if (c.read_each)
        EXPECT_EQ(jump.relaxes, capped.relaxes) << "a read keeps every step capped";
    else
        EXPECT_LT(jump.relaxes, capped.relaxes) << "the wait jumped";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, RelaxJump,
                         ::testing::Values(Case{"OneMillisecond", 47999, 1, 0, false},
                                           Case{"ThreeTicks", 47999, 3, 0, false},
                                           Case{"ShortPeriodOffTheGrid", 1000, 5, 0, false},
                                           Case{"EndBeforeTheTick", 47999, 2, 30001, false},
                                           Case{"EndAfterATick", 47999, 3, 60007, false},
                                           Case{"ReadsKeepTheStepsCapped", 4799, 2, 0, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Nothing scheduled and no end: a relax is one capped step, not a jump into
// the far future.
TEST(RelaxJumpAlone, WithNothingAheadIsOneStep) {
    sim::BoardOptions o;
    modeltest::Bench k(o);
    k.b.set_after_access([] {}, sim::never);
    ASSERT_EQ(k.b.next_event(), sim::never) << "nothing scheduled";
    const sim::Ticks t0 = k.b.now();
    k.b.relax();  // capped: the look at the clock just before
    k.b.relax();  // nothing since: it would jump, but there is nowhere to go
    EXPECT_EQ(k.b.now(), t0 + 2 * o.relax_jump_ticks);
    k.b.set_after_access(nullptr);
}

}  // namespace
