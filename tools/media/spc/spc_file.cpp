#include "spc_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include "brr.h"
#include "spc700_asm.h"

namespace spcgen {

namespace {

// I/O registers.
constexpr uint8_t k_control = 0xF1;
constexpr uint8_t k_dspaddr = 0xF2;
constexpr uint8_t k_dspdata = 0xF3;
constexpr uint8_t k_t0div = 0xFA;
constexpr uint8_t k_t0out = 0xFD;

// DSP registers.
constexpr uint8_t k_mvoll = 0x0C, k_mvolr = 0x1C, k_evoll = 0x2C, k_evolr = 0x3C;
constexpr uint8_t k_kon = 0x4C, k_koff = 0x5C, k_flg = 0x6C, k_efb = 0x0D, k_pmon = 0x2D;
constexpr uint8_t k_non = 0x3D, k_eon = 0x4D, k_dir = 0x5D, k_esa = 0x6D, k_edl = 0x7D;
constexpr uint8_t k_flg_echo_off = 0x20;  // echo writes disabled; no reset, no mute

// Direct-page variables of the player.
constexpr uint8_t k_row_ptr = 0x00;     // word: current row of note data
constexpr uint8_t k_rows_left = 0x02;   // word: rows until the loop point
constexpr uint8_t k_kon_bits = 0x04;    // voices to key on at the end of this row
constexpr uint8_t k_koff_bits = 0x05;   // voices to release
constexpr uint8_t k_ticks_left = 0x06;  // timer ticks until the next row

constexpr int k_voices = 8;
constexpr uint8_t k_stack_top = 0xEF;

// Row data byte per voice: 0 = nothing, 1 = release, 2.. = event number.
constexpr uint8_t k_row_hold = 0;
constexpr uint8_t k_row_release = 1;
constexpr int k_first_event = 2;

struct Event {
    uint8_t vol_l, vol_r, pitch_l, pitch_h, srcn, adsr1, adsr2;
};

void put_text(std::vector<uint8_t>& file, size_t offset, size_t size, const std::string& text) {
    if (text.size() > size) throw std::runtime_error("tag text too long: " + text);
    std::memcpy(file.data() + offset, text.data(), text.size());
}

}  // namespace

int dsp_pitch(int midi, int cycle_len) {
    return static_cast<int>(std::lround(note_frequency(midi) * cycle_len * 4096.0 / 32000.0));
}

std::vector<uint8_t> build_spc(const Song& song) {
    // --- Events: every distinct (instrument, note, volume) the song uses gets a number. ---
    std::map<std::tuple<int, int, int, int>, int> event_ids;
    std::vector<Event> events;
    std::vector<std::vector<uint8_t>> voice_rows(k_voices,
                                                 std::vector<uint8_t>(song.rows, k_row_hold));
    uint8_t noise_voices = 0;
    for (const Track& t : song.tracks) {
        if (t.voice < 0 || t.voice >= k_voices || static_cast<int>(t.steps.size()) != song.rows)
            throw std::runtime_error("bad track: " + t.name);
        if (t.noise) noise_voices |= static_cast<uint8_t>(1 << t.voice);
        for (int r = 0; r < song.rows; ++r) {
            const Step& s = t.steps[r];
            if (s.kind == Step::hold) continue;
            if (s.kind == Step::release) {
                voice_rows[t.voice][r] = k_row_release;
                continue;
            }
            const auto key = std::make_tuple(s.instrument, s.midi, s.vol_l, s.vol_r);
            auto it = event_ids.find(key);
            if (it == event_ids.end()) {
                const InstrumentDef& inst = song.instruments.at(s.instrument);
                const SampleDef& smp = song.samples.at(inst.sample);
                const int pitch = smp.cycle_len > 0 ? dsp_pitch(s.midi, smp.cycle_len) : 0x1000;
                if (pitch <= 0 || pitch > 0x3FFF)
                    throw std::runtime_error("pitch out of range in " + t.name);
                events.push_back({static_cast<uint8_t>(s.vol_l), static_cast<uint8_t>(s.vol_r),
                                  static_cast<uint8_t>(pitch & 0xFF),
                                  static_cast<uint8_t>(pitch >> 8),
                                  static_cast<uint8_t>(inst.sample), inst.adsr1, inst.adsr2});
                const int id = k_first_event + static_cast<int>(events.size()) - 1;
                if (id > 0xFF) throw std::runtime_error("too many distinct notes");
                it = event_ids.emplace(key, id).first;
            }
            voice_rows[t.voice][r] = static_cast<uint8_t>(it->second);
        }
    }

    // --- DSP set-up, written by the program and mirrored in the file's DSP block. ---
    Assembler as(k_program_start);
    const Label dir = as.new_label("dir");
    std::vector<std::pair<uint8_t, uint8_t>> dsp_init = {
        {k_flg, static_cast<uint8_t>(k_flg_echo_off | (song.noise_clock & 0x1F))},
        {k_mvoll, static_cast<uint8_t>(song.master_volume)},
        {k_mvolr, static_cast<uint8_t>(song.master_volume)},
        {k_evoll, 0},
        {k_evolr, 0},
        {k_efb, 0},
        {k_eon, 0},
        {k_pmon, 0},
        {k_non, noise_voices},
        {k_esa, 0xFF},
        {k_edl, 0},
        {k_koff, 0},
    };
    for (int i = 0; i < 8; ++i) dsp_init.push_back({static_cast<uint8_t>(i << 4 | 0x0F), 0});
    for (int v = 0; v < k_voices; ++v)
        for (uint8_t reg : {0, 1, 5, 7})
            dsp_init.push_back({static_cast<uint8_t>(v << 4 | reg), 0});
    // DIR follows the code; its value is known only after linking.
    const size_t dir_entry = dsp_init.size();
    dsp_init.push_back({k_dir, 0});
    // The set-up loop indexes the table with X.
    if (dsp_init.size() * 2 + 1 > 0x100) throw std::runtime_error("DSP set-up table too long");
    if (song.rows < 1 || song.rows > 0xFFFF || song.ticks_per_row < 1 ||
        song.ticks_per_row > 0xFF || song.timer_div < 1 || song.timer_div > 0x100)
        throw std::runtime_error("bad song timing");

    // --- The player. ---
    const Label init_table = as.new_label("init_table");
    const Label init_loop = as.new_label("init_loop");
    const Label init_done = as.new_label("init_done");
    const Label wait = as.new_label("wait");
    const Label tick = as.new_label("tick");
    const Label next_tick = as.new_label("next_tick");
    const Label play_row = as.new_label("play_row");
    const Label song_start = as.new_label("song_start");
    const Label restart = as.new_label("restart");
    struct Table {
        uint8_t reg;
        Label label;
    };
    const Table tables[] = {
        {0x00, as.new_label("ev_vol_l")},   {0x01, as.new_label("ev_vol_r")},
        {0x02, as.new_label("ev_pitch_l")}, {0x03, as.new_label("ev_pitch_h")},
        {0x04, as.new_label("ev_srcn")},    {0x05, as.new_label("ev_adsr1")},
        {0x06, as.new_label("ev_adsr2")},
    };
    const int rows = song.rows;
    const int row_bytes = k_voices;

    as.mov_x_imm(k_stack_top);
    as.mov_sp_x();
    // Write the DSP set-up table: (register, value) pairs ended by $FF.
    as.mov_x_imm(0);
    as.bind(init_loop);
    as.mov_a_abs_x(init_table);
    as.cmp_a_imm(0xFF);
    as.beq(init_done);
    as.mov_dp_a(k_dspaddr);
    as.inc_x();
    as.mov_a_abs_x(init_table);
    as.mov_dp_a(k_dspdata);
    as.inc_x();
    as.bra(init_loop);
    as.bind(init_done);
    // Player state.
    as.mov_dp_imm(k_kon_bits, 0);
    as.mov_dp_imm(k_koff_bits, 0);
    as.mov_dp_imm(k_ticks_left, 1);  // the first row plays on the first tick
    as.call(restart);                // row pointer and row count to the song start
    // Timer 0 drives the rows.
    as.mov_dp_imm(k_t0div, static_cast<uint8_t>(song.timer_div & 0xFF));
    as.mov_dp_imm(k_control, 0x01);

    // Main loop: wait for timer ticks (reading T0OUT clears it), play a row every
    // ticks_per_row ticks. Y counts the ticks that elapsed while the last row was played.
    as.bind(wait);
    as.mov_a_dp(k_t0out);
    as.beq(wait);
    as.mov_y_a();
    as.bind(tick);
    as.dec_dp(k_ticks_left);
    as.bne(next_tick);
    as.mov_dp_imm(k_ticks_left, static_cast<uint8_t>(song.ticks_per_row));
    as.push_y();
    as.call(play_row);
    as.pop_y();
    as.bind(next_tick);
    as.dbnz_y(tick);
    as.bra(wait);

    // play_row: one byte per voice. Events load the voice registers from the event tables
    // and mark the voice for key-on; all voices of the row are keyed on by a single KON
    // write, after a KOFF write that holds only this row's releases.
    as.bind(play_row);
    for (int v = 0; v < k_voices; ++v) {
        const uint8_t bit = static_cast<uint8_t>(1 << v);
        const Label note = as.new_label("note_v" + std::to_string(v));
        const Label next = as.new_label("next_v" + std::to_string(v));
        as.mov_y_imm(static_cast<uint8_t>(v));
        as.mov_a_ind_y(k_row_ptr);
        as.beq(next);
        as.cmp_a_imm(k_row_release);
        as.bne(note);
        as.or_dp_imm(k_koff_bits, bit);
        as.bra(next);
        as.bind(note);
        as.mov_y_a();
        for (const Table& t : tables) {
            as.mov_dp_imm(k_dspaddr, static_cast<uint8_t>(v << 4 | t.reg));
            as.mov_a_abs_y(t.label);
            as.mov_dp_a(k_dspdata);
        }
        as.or_dp_imm(k_kon_bits, bit);
        as.bind(next);
    }
    as.mov_dp_imm(k_dspaddr, k_koff);
    as.mov_a_dp(k_koff_bits);
    as.mov_dp_a(k_dspdata);
    as.mov_dp_imm(k_dspaddr, k_kon);
    as.mov_a_dp(k_kon_bits);
    as.mov_dp_a(k_dspdata);
    as.mov_dp_imm(k_kon_bits, 0);
    as.mov_dp_imm(k_koff_bits, 0);
    // Advance to the next row; after the last one, back to the start.
    as.mov_a_imm(static_cast<uint8_t>(row_bytes));
    as.mov_y_imm(0);
    as.addw_ya_dp(k_row_ptr);
    as.movw_dp_ya(k_row_ptr);
    as.decw_dp(k_rows_left);
    const Label still_playing = as.new_label("still_playing");
    as.bne(still_playing);
    // Also called at start-up: row pointer := song start, rows left := rows.
    as.bind(restart);
    as.mov_a_imm_lo(song_start);
    as.mov_y_imm_hi(song_start);
    as.movw_dp_ya(k_row_ptr);
    as.mov_a_imm(static_cast<uint8_t>(rows & 0xFF));
    as.mov_y_imm(static_cast<uint8_t>(rows >> 8));
    as.movw_dp_ya(k_rows_left);
    as.bind(still_playing);
    as.ret();

    // --- Data ---
    as.bind(init_table);
    for (size_t i = 0; i < dsp_init.size(); ++i) {
        as.db(dsp_init[i].first);
        if (i == dir_entry)
            as.db_hi(dir);
        else
            as.db(dsp_init[i].second);
    }
    as.db(0xFF);
    for (const Table& t : tables) {
        as.bind(t.label);
        for (int i = 0; i < k_first_event; ++i) as.db(0);
        for (const Event& e : events) {
            const uint8_t fields[] = {e.vol_l, e.vol_r, e.pitch_l, e.pitch_h,
                                      e.srcn,  e.adsr1, e.adsr2};
            as.db(fields[t.reg]);
        }
    }
    as.align(0x100);
    as.bind(dir);
    std::vector<Label> sample_labels;
    for (const SampleDef& s : song.samples) {
        sample_labels.push_back(as.new_label("sample_" + s.name));
        as.dw(sample_labels.back());  // start
        as.dw(sample_labels.back());  // loop: every looping sample loops from its start
    }
    as.bind(song_start);
    for (int r = 0; r < rows; ++r)
        for (int v = 0; v < k_voices; ++v) as.db(voice_rows[v][r]);
    for (size_t i = 0; i < song.samples.size(); ++i) {
        const SampleDef& s = song.samples[i];
        if (s.pcm.size() % k_brr_block_samples != 0)
            throw std::runtime_error("sample length not a whole block: " + s.name);
        as.bind(sample_labels[i]);
        as.db(brr_encode(s.pcm, s.loop));
    }
    as.link();

    std::vector<uint8_t> ram = as.image();
    dsp_init[dir_entry].second = static_cast<uint8_t>(as.address(dir) >> 8);
    // I/O registers as the loader takes them: TEST at its normal value, timers off, ROM off.
    std::fill(ram.begin() + 0xF0, ram.begin() + 0x100, 0);
    ram[0xF0] = 0x0A;

    // --- File ---
    std::vector<uint8_t> file(k_spc_file_size, 0);
    put_text(file, 0x00, 33, "SNES-SPC700 Sound File Data v0.30");
    file[0x21] = 26;
    file[0x22] = 26;
    file[0x23] = 26;  // ID666 tag present
    file[0x24] = 30;
    file[0x25] = static_cast<uint8_t>(k_program_start & 0xFF);
    file[0x26] = static_cast<uint8_t>(k_program_start >> 8);
    file[0x2B] = k_stack_top;
    // ID666, text form. Play time and fade stay zero: the tune loops for ever.
    put_text(file, 0x2E, 32, song.title);
    put_text(file, 0x4E, 32, song.author + " example media");
    put_text(file, 0x6E, 16, song.author);
    put_text(file, 0x7E, 32, "Original tune, generated");
    put_text(file, 0xB1, 32, song.author);
    std::copy(ram.begin(), ram.end(), file.begin() + 0x100);
    for (const auto& [reg, val] : dsp_init) file[0x10100 + reg] = val;
    std::copy(ram.begin() + 0xFFC0, ram.end(), file.begin() + 0x101C0);
    return file;
}

}  // namespace spcgen
