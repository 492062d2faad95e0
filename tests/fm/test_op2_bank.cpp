// OP2 bank parsing: damaged files, field decoding, the freedoom bank and the
// built-in default bank.
#include <gtest/gtest.h>

#include <set>

#include "fm/fm_music.h"
#include "fm/op2_bank.h"
#include "fm_fixtures.h"

using namespace fm_fixtures;
using tavrel::fm::Bank;
using tavrel::fm::load_op2_bank;

namespace {

// One input for the loader check, with whether load_op2_bank should return a bank for it.
struct BankCase {
    const char* name;
    Bytes data;
    bool valid;
};

// Every case derives from a bank of default records, so each refusal comes from the one damage
// made to it. The trailing case passes, so only a file shorter than a full bank is refused.
std::vector<BankCase> bank_cases() {
    const Bytes good = op2_bank(Op2Record{});
    Bytes wrong_magic = good;
    wrong_magic[7] = '!';
    Bytes trailing = good;
    trailing.resize(good.size() + 100, 0xAA);
    return {
        {"complete", good, true},
        {"trailing_bytes_ignored", trailing, true},
        {"empty", {}, false},
        {"magic_only", Bytes(good.begin(), good.begin() + 8), false},
        {"wrong_magic", wrong_magic, false},
        {"lowercase_magic",
         [&] {
             Bytes b = good;
             b[1] = 'o';
             return b;
         }(),
         false},
        {"last_byte_missing", Bytes(good.begin(), good.end() - 1), false},
        {"records_without_names", Bytes(good.begin(), good.begin() + 8 + 175 * 36), false},
        {"half_a_record", Bytes(good.begin(), good.begin() + 8 + 18), false},
    };
}

}  // namespace

TEST(Op2Bank, AcceptsCompleteFilesAndRefusesDamagedOnes) {
    for (const BankCase& c : bank_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_op2_bank(c.data.data(), c.data.size()) != nullptr, c.valid);
    }
    // A null pointer is refused even when the size claims a full bank.
    EXPECT_EQ(load_op2_bank(nullptr, op2_size), nullptr);
}

TEST(Op2Bank, DecodesEveryField) {
    Op2Record r;
    r.flags = 0x0005;  // fixed pitch + double voice
    r.fine_tune = 140;
    r.fixed_note = 50;
    r.v1.mod = {0x21, 0xF2, 0x53, 0x02, 0x80, 0x1A};
    // Only the low four bits survive decoding: 0x3B becomes 0x0B.
    r.v1.feedback = 0x3B;  // stray output bits 5-4 set, as in real banks
    r.v1.car = {0x61, 0x74, 0x16, 0x01, 0x40, 0x05};
    r.v1.offset = -12;
    r.v2.offset = 7;
    // Only record 130 differs from the defaults, so fields read from the wrong record would show
    // default values.
    const Bytes data = op2_bank(Op2Record{}, {{130, r}});
    const auto bank = load_op2_bank(data.data(), data.size());
    ASSERT_NE(bank, nullptr);

    const tavrel::fm::Instrument* drum = bank->drum(37);  // record 128 + 37 - 35
    ASSERT_NE(drum, nullptr);
    EXPECT_TRUE(drum->fixed_pitch());
    EXPECT_TRUE(drum->double_voice());
    EXPECT_EQ(drum->fine_tune, 140);
    EXPECT_EQ(drum->fixed_note, 50);
    const auto& v = drum->voice[0];
    EXPECT_EQ(v.op[0].character, 0x21);
    EXPECT_EQ(v.op[0].attack_decay, 0xF2);
    EXPECT_EQ(v.op[0].sustain_release, 0x53);
    EXPECT_EQ(v.op[0].waveform, 0x02);
    EXPECT_EQ(v.op[0].ksl, 0x80);
    EXPECT_EQ(v.op[0].level, 0x1A);
    EXPECT_EQ(v.feedback, 0x0B);
    EXPECT_TRUE(v.additive());
    EXPECT_EQ(v.op[1].character, 0x61);
    EXPECT_EQ(v.op[1].attack_decay, 0x74);
    EXPECT_EQ(v.op[1].sustain_release, 0x16);
    EXPECT_EQ(v.op[1].waveform, 0x01);
    EXPECT_EQ(v.op[1].ksl, 0x40);
    EXPECT_EQ(v.op[1].level, 0x05);
    EXPECT_EQ(v.note_offset, -12);
    EXPECT_EQ(drum->voice[1].note_offset, 7);

    EXPECT_FALSE(bank->program(0).fixed_pitch());
    // Drum notes 35 to 81 map onto records 128 to 174. Notes 34 and 82 fall outside that range and
    // give null rather than a neighbouring record.
    EXPECT_EQ(bank->drum(34), nullptr);
    EXPECT_EQ(bank->drum(82), nullptr);
    EXPECT_EQ(bank->drum(81), &bank->record(174));
}

#ifdef FREEDOOM_WAD
TEST(Op2Bank, ReadsFreedoomGenmidi) {
    const Bytes lump = wad_lump(read_file(FREEDOOM_WAD), "GENMIDI");
    // 11908 = 8 + 175 * 36 + 175 * 32, so the lump is exactly a header, 175 records and 175 names
    // of 32 bytes.
    ASSERT_EQ(lump.size(), 11908u);
    const auto bank = load_op2_bank(lump.data(), lump.size());
    ASSERT_NE(bank, nullptr);
    int fixed = 0, dual = 0, plain = 0;
    std::set<int> offsets;
    for (int i = 0; i < Bank::k_instrument_count; ++i) {
        const auto& ins = bank->record(i);
        fixed += ins.fixed_pitch();
        dual += ins.double_voice();
        plain += !ins.fixed_pitch() && !ins.double_voice();
        EXPECT_EQ(ins.fine_tune, 128);
        offsets.insert(ins.voice[0].note_offset);
    }
    // 139 + 34 + 2 = 175, so no instrument in this bank has both flags set.
    EXPECT_EQ(plain, 139);
    EXPECT_EQ(fixed, 34);
    EXPECT_EQ(dual, 2);
    EXPECT_TRUE(bank->drum(45)->fixed_pitch());  // Low Tom
    EXPECT_EQ(bank->drum(45)->fixed_note, 36);
    EXPECT_TRUE(bank->program(3).double_voice());
    EXPECT_TRUE(bank->program(4).double_voice());
    EXPECT_EQ(offsets, (std::set<int>{-12, 0}));
}
#endif

TEST(Op2Bank, DefaultBankCoversEveryProgramAndDrum) {
    const auto bank = tavrel::fm::default_bank();
    ASSERT_NE(bank, nullptr);
    // A second call must return the same pointer, not a fresh bank.
    EXPECT_EQ(bank, tavrel::fm::default_bank());  // one shared instance
    for (int p = 0; p < 128; ++p) {
        EXPECT_FALSE(bank->program(p).fixed_pitch()) << p;
        EXPECT_LT(bank->program(p).voice[0].op[1].level, 63) << p;
    }
    // The loop runs over every drum note the bank maps, so none may be missing or pitched.
    for (int n = Bank::k_first_drum_note; n <= Bank::k_last_drum_note; ++n) {
        ASSERT_NE(bank->drum(n), nullptr);
        EXPECT_TRUE(bank->drum(n)->fixed_pitch()) << n;
    }
}
