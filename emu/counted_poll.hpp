// The counted status poll, as the panel's pixel wait: found among the
// interpreter's decoded blocks, and its turns counted instead of run while
// the status word it tests is kept and nothing falls due.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "emu/core.hpp"
#include "emu/cycles.hpp"
#include "emu/thumb_alu.hpp"
#include "emu/thumb_decode.hpp"

namespace emu {

// An operation as the interpreter holds it: the decoder's, with its handler.
struct Op {
    const void* h;  // its handler, in the run loop it was decoded for
    std::uint32_t imm;
    std::uint8_t a, b, c;
    Kind k;
};


// A counted status poll, as the panel's pixel wait: `blocks - 1` tests
//   ldr rv, [ra, #imm]; tst rv, rm; b<eq|ne> out
// one after the other, then the count `subs rc, #1; bne <first test>`. While
// the status word is kept and nothing falls due, a turn changes only rv, rc
// and the flags, so whole turns are counted instead of run (count_turns).
// Each block of it holds a copy, with its own place in the turn.
struct PollRing {
    static constexpr unsigned most = 5;  // four tests and the count
    unsigned blocks = 0;
    unsigned pos = 0;  // the block that holds it: a turn starts here
    std::uint32_t addr[most] = {};
    std::uint16_t size[most] = {};
    const BlockCharge* charge[most] = {};
    std::uint32_t gen = 0;  // the interpreter's code generation when it was found
    // Worked out from the charges at BlockClock::charges_changed == seen (valid):
    // for the j-th block of a turn from here, its settled start (start[blocks]:
    // the turn's cycles) and where it reads (a test's read comes at the end of
    // its load; the count's: its start); count: the count's place in the turn.
    mutable std::uint16_t start[most + 1] = {}, need[most] = {};
    mutable std::uint32_t seen = 0;
    mutable unsigned count = 0;
    mutable std::uint16_t span[most] = {};  // the offset of its last cycle: below the budget for it to run whole
    Cycles read_after[most] = {};           // a test's load: cycles_after
    mutable bool valid = false;
    std::uint32_t imm = 0;
    std::uint8_t bytes = 4, rv = 0, ra = 0, rm = 0, rc = 0;
    bool on_while_set = true;  // `beq out`: the wait goes on while (word & rm) != 0
};


// What finding one asks of the interpreter: the operations of the block at
// pc and its size (false after a bad fetch), and the core's charge for a
// block at addr in flash or its alias (else nullptr).
class PollCode {
public:
    virtual bool ops_at(std::uint32_t pc, std::vector<Op>& ops, std::uint16_t& size) = 0;
    virtual const BlockCharge* charge_of(std::uint32_t addr) const = 0;
    // cycles_after of the instruction at pc.
    virtual Cycles after_of(std::uint32_t pc) const = 0;

protected:
    ~PollCode() = default;
};

// The counted poll the block at pc (decoded as ops) belongs to, if any; gen:
// the code generation now.
std::unique_ptr<PollRing> find_ring(std::uint32_t pc, const std::vector<Op>& ops, std::uint32_t gen, PollCode& code);

// At the start of a block of the counted poll g, pend settled: what the
// engine would run of the poll with nothing to do but charge its blocks and
// answer the kept word (in words), counted at once: whole turns, then the
// blocks up to the first that must run (its start or its read due, or the
// count running out). True when it moved: PC (r[15]), pend (settled there),
// the registers r, the flags f and the loop-try state are then those at the
// start of that block.
bool count_turns(const PollRing& g, BlockClock& k, const KeptWords& words, std::uint64_t pend, std::uint32_t* r,
                 Flags& f);

}  // namespace emu
