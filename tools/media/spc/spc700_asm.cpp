/*
 * Assembles SPC700 code and data into a zeroed 64 KiB image, advancing m_pc as each byte goes
 * through put, the only write path, which enforces the $FFC0 limit. Labels are indices into
 * m_labels whose address stays -1 until bound. An operand naming a label is written as zero
 * placeholder bytes and recorded as a fixup at that position. link() later patches each fixup from
 * the label's bound address, so a label may be used before it is bound, but every used label must
 * be bound before link().
 */
#include "spc700_asm.h"

#include <stdexcept>

namespace spcgen {

// The image always covers all 64 KiB whatever the origin, so org() can move m_pc anywhere below
// the limit.
Assembler::Assembler(uint16_t origin) : m_image(0x10000, 0), m_pc(origin) {}

Label Assembler::new_label(std::string name) {
    m_labels.push_back({std::move(name), -1});
    return Label{static_cast<int>(m_labels.size() - 1)};
}

const Assembler::LabelInfo& Assembler::info(Label l) const {
    if (l.id < 0 || l.id >= static_cast<int>(m_labels.size()))
        throw std::runtime_error("spc700 asm: invalid label");
    return m_labels[l.id];
}

void Assembler::bind(Label l) {
    // Called only for its range check, so the index on the next line is valid.
    info(l);
    LabelInfo& li = m_labels[l.id];
    // A second bind is refused because fixups already recorded could resolve to only one address.
    if (li.address >= 0) throw std::runtime_error("spc700 asm: label bound twice: " + li.name);
    li.address = static_cast<int32_t>(m_pc);
}

uint16_t Assembler::address(Label l) const {
    const LabelInfo& li = info(l);
    if (li.address < 0) throw std::runtime_error("spc700 asm: unbound label: " + li.name);
    return static_cast<uint16_t>(li.address);
}

// Pads with zero bytes, e.g. pc $0305 with boundary $100 puts $FB zeros and ends at $0400.
void Assembler::align(unsigned boundary) {
    while (m_pc % boundary != 0) put(0);
}

void Assembler::put(uint8_t b) {
    // Checked before the write, so the image is never written at or past $FFC0 and m_pc never
    // wraps.
    if (m_pc >= k_ram_limit) throw std::runtime_error("spc700 asm: image overflows $FFC0");
    m_image[m_pc++] = b;
}

void Assembler::db(uint8_t b) { put(b); }

void Assembler::db(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) put(b);
}

void Assembler::put_abs(Addr a) {
    // Label id -1, the default in an Addr built from a number, means a fixed address.
    if (a.label.id >= 0) {
        info(a.label);
        m_fixups.push_back({FixKind::abs16, static_cast<uint16_t>(m_pc), 0, a.label, a.offset});
        put(0);
        put(0);
    } else {
        // Little-endian: low byte first.
        put(static_cast<uint8_t>(a.value & 0xFF));
        put(static_cast<uint8_t>(a.value >> 8));
    }
}

void Assembler::dw(Addr a) { put_abs(a); }

void Assembler::put_byte_of(Addr a, FixKind kind) {
    if (a.label.id >= 0) {
        info(a.label);
        m_fixups.push_back({kind, static_cast<uint16_t>(m_pc), 0, a.label, a.offset});
        put(0);
    } else {
        // E.g. value $1234 gives $34 for lo8 and $12 for hi8.
        put(static_cast<uint8_t>(kind == FixKind::lo8 ? a.value & 0xFF : a.value >> 8));
    }
}

void Assembler::db_lo(Addr a) { put_byte_of(a, FixKind::lo8); }
void Assembler::db_hi(Addr a) { put_byte_of(a, FixKind::hi8); }

void Assembler::op_abs(uint8_t opcode, Addr a) {
    put(opcode);
    put_abs(a);
}

void Assembler::branch(uint8_t opcode, Label l) {
    info(l);
    put(opcode);
    // The operand sits right after the opcode, and next_pc is one past it because the offset
    // counts from the end of the instruction.
    m_fixups.push_back(
        {FixKind::rel8, static_cast<uint16_t>(m_pc), static_cast<uint16_t>(m_pc + 1), l, 0});
    put(0);
}

void Assembler::branch_dp(uint8_t opcode, uint8_t d, Label l) {
    info(l);
    put(opcode);
    put(d);
    // Recorded after the direct-page byte, so next_pc is the end of the three-byte instruction.
    m_fixups.push_back(
        {FixKind::rel8, static_cast<uint16_t>(m_pc), static_cast<uint16_t>(m_pc + 1), l, 0});
    put(0);
}

void Assembler::link() {
    for (const Fixup& f : m_fixups) {
        const uint16_t target = address(f.label);
        if (f.kind == FixKind::rel8) {
            // E.g. operand at $0201, next_pc $0202, target $01F0: delta -18, stored as $EE.
            const int delta = static_cast<int>(target) - static_cast<int>(f.next_pc);
            if (delta < -128 || delta > 127)
                throw std::runtime_error("spc700 asm: branch to " + info(f.label).name +
                                         " out of range (" + std::to_string(delta) + ")");
            m_image[f.at] = static_cast<uint8_t>(static_cast<int8_t>(delta));
        } else {
            // The offset is added in 16 bits, so a sum past $FFFF wraps.
            const uint16_t v = static_cast<uint16_t>(target + f.offset);
            if (f.kind == FixKind::hi8) {
                m_image[f.at] = static_cast<uint8_t>(v >> 8);
            } else {
                m_image[f.at] = static_cast<uint8_t>(v & 0xFF);
                // lo8 writes only this byte; abs16 also writes the high byte after it.
                if (f.kind == FixKind::abs16) m_image[f.at + 1] = static_cast<uint8_t>(v >> 8);
            }
        }
    }
}

}  // namespace spcgen
