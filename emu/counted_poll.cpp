#include "emu/counted_poll.hpp"

#include <algorithm>

namespace emu {

namespace {

// A block of a counted poll, as decoded: a test or the count.
struct RingPart {
    bool test = false;
    std::uint32_t next = 0;  // where it falls through to
    std::uint32_t back = 0;  // the count: the first test
    Kind load = k_nop, branch = k_nop;
    std::uint32_t imm = 0;
    std::uint8_t rv = 0, ra = 0, rm = 0, rc = 0;
};
bool ring_part(const std::vector<Op>& ops, RingPart& p) {
    if (ops.size() == 4 && (ops[0].k == k_ldr_ri || ops[0].k == k_ldrh_ri || ops[0].k == k_ldrb_ri) &&
        ops[1].k == k_tst_r && (ops[2].k == k_beq || ops[2].k == k_bne) && ops[3].k == k_next) {
        const std::uint8_t rv = ops[0].a;
        if (ops[1].a != rv && ops[1].b != rv) return false;
        p.test = true;
        p.load = ops[0].k;
        p.ra = ops[0].b;
        p.imm = ops[0].imm;
        p.rv = rv;
        p.rm = ops[1].a == rv ? ops[1].b : ops[1].a;
        p.branch = ops[2].k;
        p.back = ops[2].imm;  // where the wait ends
        p.next = ops[3].imm;
        return p.rm != rv && p.ra != rv;
    }
    if (ops.size() == 3 && ops[0].k == k_sub_rri && ops[0].a == ops[0].b && ops[0].imm == 1 &&
        ops[1].k == k_bne && ops[2].k == k_next) {
        p.test = false;
        p.rc = ops[0].a;
        p.back = ops[1].imm;
        p.next = ops[2].imm;
        return true;
    }
    return false;
}
bool ring_part_at(PollCode& code, std::uint32_t pc, RingPart& p, std::uint16_t& size) {
    std::vector<Op> ops;
    return code.ops_at(pc, ops, size) && ring_part(ops, p);
}
// The ring's offsets from the charges now; false while one of its blocks
// goes to the hook (marked, not yet decoded by the core, or lowering SP).
bool work_out(const PollRing& g, const BlockClock& k) {
    g.valid = false;
    std::uint32_t off = 0;
    for (unsigned j = 0, q = g.pos; j < g.blocks; ++j, q = q + 1 == g.blocks ? 0 : q + 1) {
        const BlockCharge& c = *g.charge[q];
        if (c.size != g.size[q] || (c.flags & BlockCharge::lowers_sp)) return false;
        const bool test = q + 1 < g.blocks;
        if (!test) g.count = j;
        g.start[j] = static_cast<std::uint16_t>(off);
        // A test's read falls at the end of its load, the test and the branch after it.
        const std::uint32_t after = std::min<std::uint32_t>(c.cycles, g.read_after[q].at(k.taken - 2u));
        g.need[j] = static_cast<std::uint16_t>(test ? off + c.cycles - after : off);
        g.span[j] = static_cast<std::uint16_t>(off + c.cycles - 1);
        off += c.cycles + (test ? 0 : k.taken);  // the count branches back
    }
    g.start[g.blocks] = static_cast<std::uint16_t>(off);
    g.seen = k.charges_changed;
    g.valid = true;
    return true;
}

}  // namespace

std::unique_ptr<PollRing> find_ring(std::uint32_t pc, const std::vector<Op>& ops, std::uint32_t gen, PollCode& code) {
    RingPart p;
    if (!ring_part(ops, p)) return nullptr;
    std::uint16_t size = 0;
    // The first test: the count's branch back, from the count or from a test before it.
    for (unsigned i = 0; p.test; ++i)
        if (i == PollRing::most || !ring_part_at(code, p.next, p, size)) return nullptr;
    const std::uint32_t first = p.back;
    if (first > pc || pc - first > 8 * PollRing::most) return nullptr;
    auto g = std::make_unique<PollRing>();
    g->gen = gen;
    RingPart t;
    std::uint32_t at = first;
    for (;;) {
        RingPart q;
        if (g->blocks == PollRing::most || !ring_part_at(code, at, q, size)) return nullptr;
        if (at == pc) g->pos = g->blocks;
        g->addr[g->blocks] = at;
        g->size[g->blocks] = size;
        g->charge[g->blocks] = code.charge_of(at);
        g->read_after[g->blocks] = code.after_of(at);
        if (!g->charge[g->blocks]) return nullptr;
        ++g->blocks;
        if (!q.test) {
            if (q.back != first || g->blocks < 2 || q.rc == t.rv || q.rc == t.ra || q.rc == t.rm) return nullptr;
            g->rc = q.rc;
            break;
        }
        if (g->blocks == 1) {
            t = q;
        } else if (q.load != t.load || q.ra != t.ra || q.imm != t.imm || q.rv != t.rv || q.rm != t.rm ||
                   q.branch != t.branch || q.back != t.back) {
            return nullptr;
        }
        at = q.next;
    }
    if (g->addr[g->pos] != pc) return nullptr;
    g->imm = t.imm;
    g->bytes = t.load == k_ldr_ri ? 4 : t.load == k_ldrh_ri ? 2 : 1;
    g->rv = t.rv;
    g->ra = t.ra;
    g->rm = t.rm;
    g->on_while_set = t.branch == k_beq;
    return g;
}

bool count_turns(const PollRing& g, BlockClock& k, const KeptWords& words, std::uint64_t pend, std::uint32_t* r,
                 Flags& f) {
    // Every block start on the way must be one the engine charges itself:
    // nothing to look for, no loop to try (pend only grows), nothing due.
    if (!k.try_loops || pend < k.loop_below || k.look_first() || pend >= k.budget) return false;
    const std::uint32_t at = r[g.ra] + g.imm;
    const unsigned kept = words.slot(at, g.bytes);
    if (kept == KeptWords::size) return false;
    if (!g.valid || g.seen != k.charges_changed) {
        if (!work_out(g, k)) return false;
    }
    // The word the next read sees (the first block's, or the second's when
    // the count comes first), and the words quiet events leave after it
    // while the wait goes on: counted up to the budget or to where the wait
    // would end.
    const std::uint32_t rm = r[g.rm];
    const auto tested_in = [&](unsigned p) { return narrow(words.word[kept][p], at, g.bytes) & rm; };
    const unsigned phase = words.phase(kept, pend + g.need[g.count == 0 ? 1 : 0]);
    if (phase == KeptWords::phases || (tested_in(phase) != 0) != g.on_while_set) return false;
    unsigned last = phase;
    while (last + 1 < KeptWords::phases && words.until[kept][last + 1] > words.until[kept][last] &&
           (tested_in(last + 1) != 0) == g.on_while_set)
        ++last;
    const std::uint64_t budget = std::min(k.budget, words.until[kept][last]);
    // A read counted at p: it leaves the word of its phase in rv, and its test in the flags.
    const auto read_at = [&](std::uint64_t p) {
        const std::uint32_t w = narrow(words.word[kept][words.phase(kept, p)], at, g.bytes);
        r[g.rv] = w;
        return w & rm;
    };
    // Where the last test of the first j blocks of a turn reads (not the
    // count alone).
    const auto last_read = [&](unsigned j) { return j - 1 == g.count ? g.need[j - 2] : g.need[j - 1]; };
    const std::uint64_t from = pend;
    const unsigned m = g.blocks;
    std::uint32_t x = r[g.rc];
    // Whole turns, the count's branch back taken in each.
    // A block runs whole only if it ends by the budget (else it goes to the hook).
    const auto span = [&](unsigned j) { return std::uint64_t{g.span[j]}; };
    const auto fits = [&](unsigned j) { return pend + span(j) < budget; };
    if (fits(m - 1)) {
        // pend is within FastForward::min_room of the budget here.
        std::uint32_t n = static_cast<std::uint32_t>(budget - 1 - span(m - 1) - pend) / g.start[m] + 1;
        n = std::min(n, x - 1u);
        if (n) {
            const std::uint32_t y = x - (n - 1);  // before the last count
            x = y - 1;
            alu::sub(f, y, 1);  // subs rc, #1
            const std::uint32_t tested = read_at(pend + std::uint64_t{n - 1} * g.start[m] + last_read(m));
            if (g.count != m - 1) alu::nz(f, tested);  // a test comes last in the turn
            pend += std::uint64_t{n} * g.start[m];
            k.poll_turns += n;
        }
    }
    // Then the blocks of the next turn that fit.
    unsigned j = 0;
    while (j < m && fits(j) && !(j == g.count && x == 1)) ++j;
    if (j) {
        if (j > g.count) alu::sub(f, x--, 1);  // subs rc, #1
        if (j > 1 || g.count != 0) {
            const std::uint32_t tested = read_at(pend + last_read(j));
            if (j - 1 != g.count) alu::nz(f, tested);  // a test comes last
        }
        pend += g.start[j];
    }
    if (pend == from) return false;
    const unsigned q = g.pos + j >= m ? g.pos + j - m : g.pos + j;
    const unsigned before = q == 0 ? m - 1 : q - 1;
    r[g.rc] = x;
    r[15] = g.addr[q];
    k.pend = pend;
    k.cond_pending = false;
    k.prev_pure = g.charge[before]->flags & BlockCharge::pure;
    k.prev_addr = g.addr[before];
    k.poll_cycles += pend - from;
    return true;
}

}  // namespace emu
