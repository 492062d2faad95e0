/*
 * Exercises the SPC700 Assembler by emitting instructions, binding labels, linking and comparing
 * the resulting image bytes. The tests cover relative branch offsets and their range, label
 * misuse, operand order in direct-page forms, and little-endian absolute fixups. Each case builds
 * a fresh Assembler at an origin and reads bytes only after link(), which is where forward
 * references get filled in and range errors are thrown.
 */
#include "spc700_asm.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace spcgen {
namespace {

// Copies the half-open address range [from, to) of the image.
std::vector<uint8_t> bytes_at(const Assembler& as, uint16_t from, uint16_t to) {
    return {as.image().begin() + from, as.image().begin() + to};
}

struct BranchCase {
    const char* name;
    std::function<void(Assembler&, Label)> emit;
    // Decides whether bind() runs before the gap and the branch or after them.
    bool target_before;  // label bound before the branch (backward) or after it
    int gap;             // NOP bytes between branch and label
    std::vector<uint8_t> expected;
};

// Offsets count from the byte after the whole instruction, also for the 3-byte forms.
TEST(Spc700Asm, BranchOffsetsCountFromTheEndOfTheInstruction) {
    // Offsets are target minus the address after the branch: bra at its own label gives -2 = 0xFE;
    // one NOP then the 2-byte dbnz y gives -3 = 0xFD; the 3-byte dbnz dp alone is also -3; cbne
    // then one NOP gives +1.
    const BranchCase cases[] = {
        {"bra back over itself", [](Assembler& a, Label l) { a.bra(l); }, true, 0, {0x2F, 0xFE}},
        {"beq forward 2",
         [](Assembler& a, Label l) { a.beq(l); },
         false,
         2,
         {0xF0, 0x02, 0x00, 0x00}},
        {"bne forward 0", [](Assembler& a, Label l) { a.bne(l); }, false, 0, {0xD0, 0x00}},
        {"dbnz y back", [](Assembler& a, Label l) { a.dbnz_y(l); }, true, 1, {0x00, 0xFE, 0xFD}},
        {"dbnz dp back",
         [](Assembler& a, Label l) { a.dbnz_dp(0x10, l); },
         true,
         0,
         {0x6E, 0x10, 0xFD}},
        {"cbne forward 1",
         [](Assembler& a, Label l) { a.cbne(0x20, l); },
         false,
         1,
         {0x2E, 0x20, 0x01, 0x00}},
    };
    for (const BranchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Assembler as(0x0300);
        const Label l = as.new_label("target");
        if (c.target_before) {
            as.bind(l);
            for (int i = 0; i < c.gap; ++i) as.nop();
            c.emit(as, l);
        } else {
            c.emit(as, l);
            for (int i = 0; i < c.gap; ++i) as.nop();
            as.bind(l);
        }
        as.link();
        EXPECT_EQ(bytes_at(as, 0x0300, as.pc()), c.expected);
    }
}

TEST(Spc700Asm, BranchRangeIsChecked) {
    struct Case {
        int gap;
        bool forward;
        bool ok;
        uint8_t offset;
    };
    // Forward: offset = gap. Backward over `gap` bytes plus the 2-byte branch itself.
    const Case cases[] = {{127, true, true, 0x7F},
                          {128, true, false, 0},
                          {126, false, true, 0x80},
                          {127, false, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gap " << c.gap << (c.forward ? " fwd" : " back"));
        Assembler as(0x0200);
        const Label l = as.new_label("far");
        if (!c.forward) as.bind(l);
        for (int i = 0; i < c.gap; ++i) as.nop();
        const uint16_t at = as.pc();
        // For forward cases the NOPs advance pc first, org rewinds so bra overwrites the first two
        // bytes, and the label is bound at 0x0202 + gap, making the offset exactly gap.
        if (c.forward) {
            as.org(0x0200);
            as.bra(l);
            as.org(static_cast<uint16_t>(0x0202 + c.gap));
            as.bind(l);
        } else {
            as.bra(l);
        }
        if (c.ok) {
            as.link();
            EXPECT_EQ(as.image()[c.forward ? 0x0201 : at + 1], c.offset);
        } else {
            EXPECT_THROW(as.link(), std::runtime_error);
        }
    }
}

TEST(Spc700Asm, LabelMisuseIsRejected) {
    Assembler unbound(0x0200);
    unbound.jmp(unbound.new_label("nowhere"));
    EXPECT_THROW(unbound.link(), std::runtime_error);

    Assembler twice(0x0200);
    const Label l = twice.new_label("twice");
    twice.bind(l);
    EXPECT_THROW(twice.bind(l), std::runtime_error);

    // The two NOPs fill $FFBE and $FFBF, so the third would land on $FFC0.
    Assembler full(0xFFBE);
    full.nop();
    full.nop();
    EXPECT_THROW(full.nop(), std::runtime_error);  // $FFC0 and up may be the IPL ROM
}

// The direct-page two-operand forms put the source byte first.
TEST(Spc700Asm, SourceOperandComesFirst) {
    Assembler as(0x0200);
    as.mov_dp_imm(0xF2, 0x6C);  // MOV $F2,#$6C
    as.mov_dp_dp(0x10, 0x20);   // MOV $10,$20
    as.or_dp_imm(0x05, 0x04);   // OR $05,#$04
    as.cmp_dp_imm(0x06, 0x07);  // CMP $06,#$07
    as.link();
    // Each pair is opcode, then source, then destination, e.g. MOV $F2,#$6C encodes as 8F 6C F2.
    EXPECT_EQ(bytes_at(as, 0x0200, as.pc()),
              (std::vector<uint8_t>{0x8F, 0x6C, 0xF2, 0xFA, 0x20, 0x10, 0x18, 0x04, 0x05, 0x78,
                                    0x07, 0x06}));
}

TEST(Spc700Asm, AbsoluteReferencesResolveLittleEndian) {
    Assembler as(0x0200);
    const Label data = as.new_label("data");
    as.call(data);             // forward reference
    // data + 3 resolves to $1237, stored as 37 12 after the F6 opcode.
    as.mov_a_abs_y(data + 3);  // label plus offset
    as.mov_a_imm_lo(data);
    as.mov_y_imm_hi(data);
    as.org(0x1234);
    as.bind(data);
    // Stores the label's own address, so the image holds 34 12 at $1234.
    as.dw(data);
    as.link();
    EXPECT_EQ(bytes_at(as, 0x0200, 0x020A),
              (std::vector<uint8_t>{0x3F, 0x34, 0x12, 0xF6, 0x37, 0x12, 0xE8, 0x34, 0x8D, 0x12}));
    EXPECT_EQ(bytes_at(as, 0x1234, 0x1236), (std::vector<uint8_t>{0x34, 0x12}));
}

}  // namespace
}  // namespace spcgen
