// Tiny SPC700 assembler: emits machine code and data into a 64 KiB RAM image, with labels
// that may be used before they are bound. link() resolves every reference and rejects a
// relative branch whose target lies outside -128..127 bytes, so a program that grew too
// long fails the build instead of jumping somewhere wrong.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace spcgen {

struct Label {
    int id = -1;
};

// An absolute 16-bit operand: a fixed address or a label resolved at link time.
struct Addr {
    Addr(uint16_t a) : value(a) {}
    Addr(Label l) : label(l) {}
    uint16_t value = 0;
    Label label{};
    uint16_t offset = 0;  // added to the label's address
};

// Label plus a constant byte offset, e.g. a table entry or the high byte of a word.
inline Addr operator+(Label l, int off) {
    Addr a(l);
    a.offset = static_cast<uint16_t>(off);
    return a;
}

class Assembler {
  public:
    // Code and data must stay below the IPL ROM area, which players may map over the RAM.
    static constexpr uint32_t k_ram_limit = 0xFFC0;

    explicit Assembler(uint16_t origin);

    Label new_label(std::string name);
    void bind(Label l);  // binds to the current address
    uint16_t address(Label l) const;
    uint16_t pc() const { return m_pc; }
    void org(uint16_t address) { m_pc = address; }
    void align(unsigned boundary);

    void db(uint8_t b);
    void db(std::span<const uint8_t> bytes);
    void dw(Addr a);
    void db_lo(Addr a);  // low / high byte of an address
    void db_hi(Addr a);

    // Resolves all label references; throws std::runtime_error naming the label when one is
    // unbound or a branch is out of range.
    void link();
    // The RAM image (valid after link()).
    const std::vector<uint8_t>& image() const { return m_image; }

    // --- Instructions (operands in assembler order: destination, source) ---
    void nop() { op(0x00); }
    void ret() { op(0x6F); }
    void clrc() { op(0x60); }
    void setc() { op(0x80); }

    void mov_a_imm(uint8_t i) { op(0xE8, i); }
    void mov_a_imm_lo(Addr a) {  // MOV A,#<a
        put(0xE8);
        db_lo(a);
    }
    void mov_y_imm_hi(Addr a) {  // MOV Y,#>a
        put(0x8D);
        db_hi(a);
    }
    void mov_x_imm(uint8_t i) { op(0xCD, i); }
    void mov_y_imm(uint8_t i) { op(0x8D, i); }
    void mov_a_dp(uint8_t d) { op(0xE4, d); }
    void mov_x_dp(uint8_t d) { op(0xF8, d); }
    void mov_y_dp(uint8_t d) { op(0xEB, d); }
    void mov_a_abs(Addr a) { op_abs(0xE5, a); }
    void mov_a_abs_x(Addr a) { op_abs(0xF5, a); }
    void mov_a_abs_y(Addr a) { op_abs(0xF6, a); }
    void mov_a_ind_y(uint8_t d) { op(0xF7, d); }  // MOV A,[d]+Y
    void mov_dp_a(uint8_t d) { op(0xC4, d); }
    void mov_dp_x(uint8_t d) { op(0xD8, d); }
    void mov_dp_y(uint8_t d) { op(0xCB, d); }
    void mov_abs_a(Addr a) { op_abs(0xC5, a); }
    // The hardware encodes the source byte first: 8F imm dst, FA src dst.
    void mov_dp_imm(uint8_t d, uint8_t i) { op(0x8F, i, d); }
    void mov_dp_dp(uint8_t dst, uint8_t src) { op(0xFA, src, dst); }
    void mov_a_x() { op(0x7D); }
    void mov_a_y() { op(0xDD); }
    void mov_x_a() { op(0x5D); }
    void mov_y_a() { op(0xFD); }
    void mov_x_sp() { op(0x9D); }
    void mov_sp_x() { op(0xBD); }

    void cmp_a_imm(uint8_t i) { op(0x68, i); }
    void cmp_x_imm(uint8_t i) { op(0xC8, i); }
    void cmp_y_imm(uint8_t i) { op(0xAD, i); }
    void cmp_dp_imm(uint8_t d, uint8_t i) { op(0x78, i, d); }
    void or_a_imm(uint8_t i) { op(0x08, i); }
    void or_dp_imm(uint8_t d, uint8_t i) { op(0x18, i, d); }
    void and_dp_imm(uint8_t d, uint8_t i) { op(0x38, i, d); }
    void adc_a_imm(uint8_t i) { op(0x88, i); }

    void inc_x() { op(0x3D); }
    void inc_y() { op(0xFC); }
    void dec_dp(uint8_t d) { op(0x8B, d); }
    void inc_dp(uint8_t d) { op(0xAB, d); }
    void movw_ya_dp(uint8_t d) { op(0xBA, d); }
    void movw_dp_ya(uint8_t d) { op(0xDA, d); }
    void addw_ya_dp(uint8_t d) { op(0x7A, d); }
    void decw_dp(uint8_t d) { op(0x1A, d); }
    void push_y() { op(0x6D); }
    void pop_y() { op(0xEE); }

    void jmp(Addr a) { op_abs(0x5F, a); }
    void call(Addr a) { op_abs(0x3F, a); }

    void bra(Label l) { branch(0x2F, l); }
    void beq(Label l) { branch(0xF0, l); }
    void bne(Label l) { branch(0xD0, l); }
    void bcs(Label l) { branch(0xB0, l); }
    void bcc(Label l) { branch(0x90, l); }
    void bmi(Label l) { branch(0x30, l); }
    void bpl(Label l) { branch(0x10, l); }
    void dbnz_y(Label l) { branch(0xFE, l); }
    // Three-byte branches: the offset still counts from the end of the instruction.
    void dbnz_dp(uint8_t d, Label l) { branch_dp(0x6E, d, l); }
    void cbne(uint8_t d, Label l) { branch_dp(0x2E, d, l); }

  private:
    enum class FixKind { rel8, abs16, lo8, hi8 };
    struct Fixup {
        FixKind kind;
        uint16_t at;       // where the operand byte(s) live
        uint16_t next_pc;  // address after the instruction (rel8 only)
        Label label;
        uint16_t offset;  // abs16: added to the label address
    };
    struct LabelInfo {
        std::string name;
        int32_t address = -1;
    };

    void put(uint8_t b);
    void op(uint8_t opcode) { put(opcode); }
    void op(uint8_t opcode, uint8_t a) {
        put(opcode);
        put(a);
    }
    void op(uint8_t opcode, uint8_t a, uint8_t b) {
        put(opcode);
        put(a);
        put(b);
    }
    void op_abs(uint8_t opcode, Addr a);
    void put_abs(Addr a);
    void put_byte_of(Addr a, FixKind kind);
    void branch(uint8_t opcode, Label l);
    void branch_dp(uint8_t opcode, uint8_t d, Label l);
    const LabelInfo& info(Label l) const;

    std::vector<uint8_t> m_image;
    uint32_t m_pc;
    std::vector<LabelInfo> m_labels;
    std::vector<Fixup> m_fixups;
};

}  // namespace spcgen
