// The Thumb decoder (ARMv6-M): one instruction into the operation the
// interpreter runs, with its operands worked out, its cycles in the core's
// table and what the block accounting asks of it. The interpreter
// (thumb_core), the cycle table (cycles) and the loop fast-forward (loop_sim)
// all decode through here.
#pragma once
#include <cstdint>

namespace emu {

// Operations. Register fields: a (destination / first operand), b, c; imm an
// immediate, a worked-out address, a register list, or what a branch leaves in
// PC or LR.
#define THUMB_OPS(X)                                                                                        \
    X(nop) X(movs_i) X(mov_i) X(movs_r) X(mov_r) X(lsl_i) X(lsr_i) X(lsr_32) X(asr_i) X(asr_32) X(add_rrr)  \
    X(sub_rrr) X(add_rri) X(sub_rri) X(cmp_ri) X(cmp_ir) X(cmp_rr) X(cmn_rr) X(add_ri_nf) X(add_rr_nf)      \
    X(and_r) X(eor_r) X(orr_r) X(bic_r) X(mvn_r) X(tst_r) X(lsl_r) X(lsr_r) X(asr_r) X(ror_r) X(adc_r)      \
    X(sbc_r) X(rsb_r) X(mul_r) X(sxth) X(sxtb) X(uxth) X(uxtb) X(rev) X(rev16) X(revsh) X(ldr_ri) X(ldr_rr) \
    X(ldrh_ri) X(ldrh_rr) X(ldrb_ri) X(ldrb_rr) X(ldrsb_rr) X(ldrsh_rr) X(ldr_lit) X(str_ri) X(str_rr)     \
    X(strh_ri) X(strh_rr) X(strb_ri) X(strb_rr) X(push) X(pop) X(stm) X(ldm) X(cps) X(msr) X(mrs) X(setlr) \
    X(sev)                                                                                                  \
    /* the last of a block, but b<cond> (in condition order): a next follows for the way not taken */       \
    X(b) X(beq) X(bne) X(bcs) X(bcc) X(bmi) X(bpl) X(bvs) X(bvc) X(bhi) X(bls) X(bge) X(blt) X(bgt) X(ble)   \
    X(bx) X(blx) X(bx_i) X(mov_pc) X(add_pc) X(pop_pc) X(svc) X(bkpt) X(udf) X(wfi)                         \
    /* the rest of an instruction, not one of its own */                                                    \
    X(next) X(interwork_i)                                                                                  \
    /* a breakpoint before the instruction at imm (the interpreter's run loop without Debug) */            \
    X(break)

enum Kind : std::uint8_t {
#define THUMB_KIND(name) k_##name,
    THUMB_OPS(THUMB_KIND)
#undef THUMB_KIND
};

// b<cond>'s condition (0 eq .. 13 le).
constexpr unsigned condition_of(Kind k) { return static_cast<unsigned>(k - k_beq); }
constexpr bool is_cond_branch(Kind k) { return k >= k_beq && k <= k_ble; }
// A load or store whose address comes from registers (a literal load reads flash).
constexpr bool accesses_memory(Kind k) { return k >= k_ldr_ri && k <= k_ldm && k != k_ldr_lit; }

struct Insn {
    // The operation. An instruction is one, or two: bl is setlr then next,
    // b<cond> the taken branch then next (the way not taken), an instruction
    // after which the block ends without a branch (msr, isb, cps, yield) itself
    // then next.
    Kind k = k_udf;
    std::uint8_t a = 0, b = 0, c = 0;
    std::uint32_t imm = 0;
    bool two = false;
    Kind then = k_next;
    std::uint32_t then_imm = 0;

    std::uint8_t len = 2;   // bytes
    bool ends = false;      // the last of its block

    // The core's cycle table.
    enum : std::uint8_t {
        branch = 1,       // a taken branch: the refetch meets the flash wait state
        literal = 2,      // a literal load: from flash it meets the wait state
        impure = 4,       // not only a load, register operation or branch (see BlockCost::pure)
        sp_set = 8,       // writes SP from a register (mov / add sp, msr msp / psp)
        masks = 16,       // cps, msr primask / control
        wfi = 32,         // wfi / wfe
        cond = 64,        // b<cond>
        pc_operand = 128, // a high-register form with PC as its second operand
    };
    std::uint8_t cycles = 0;  // at zero wait states, a b<cond> not taken
    std::uint8_t flags = 0;
    std::int16_t sp = 0;      // what it adds to SP, known from the encoding (push, pop, add / sub sp)
};

// A halfword that starts a 32-bit instruction.
constexpr bool is_32bit(std::uint16_t hw) { return hw >= 0xE800; }

// The instruction at pc: hw (a 16-bit one), or hw1 hw2 (a 32-bit one).
Insn decode16(std::uint16_t hw, std::uint32_t pc);
Insn decode32(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc);

// Where a block of code ends, the same on both engines: after an instruction
// that ends it (Insn::ends: a branch or other write to PC, one that stops the
// engine or after which pending exceptions are looked at), at a page edge (a
// 32-bit instruction across it starts a block of its own), or after
// block_insns instructions.
constexpr std::uint32_t block_page = 1024;
constexpr unsigned block_insns = 512;
// The size of the block at pc, its code at code[0, avail); 0 when its end
// lies beyond avail.
std::uint32_t block_size(const std::uint8_t* code, std::uint32_t avail, std::uint32_t pc);

}  // namespace emu
