#include "adlib_music.h"

#include <adplug/adplug.h>
#include <adplug/vgm.h>
#include <binio.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fm/dc_blocker.h"
#include "fm/opl_chip.h"
#include "fm/soft_limiter.h"
#include "sources/decoder_ring.h"
#include "sources/sound_source.h"
#include "util/error.h"

namespace tavrel {

namespace {

constexpr int k_min_rate = 8000;
constexpr int k_max_rate = 192000;
// Files read whole; a companion file (a bank beside a ROL) as well.
constexpr std::int64_t k_max_companion_bytes = 16 << 20;
// Ticks a player may ask for per second, and the longest tick: beyond them a file
// asks for work or silence no music needs.
constexpr double k_max_refresh = 100000.0;
constexpr double k_min_refresh = 0.05;
// Ticks looked at for a pass's length; a pass longer than that (in ticks) ends there.
constexpr std::size_t k_max_pass_ticks = 20'000'000;
// Seeks render from the top; this bounds their work.
constexpr std::size_t k_max_seek_seconds = k_max_adlib_pass_seconds;

// libadplug's players that read MIDI-like data (our own sequencer plays those), and
// those whose formats other decoders here read (tracker modules go to libopenmpt,
// VGM is chosen by its chips).
bool excluded_player(const std::string& filetype) {
    static const char* const k_excluded[] = {"MIDI", "AdLib MIDI/IMS Format", "AdLib MIDIPlay File",
                                             "Scream Tracker 3", "Video Game Music"};
    return std::any_of(std::begin(k_excluded), std::end(k_excluded),
                       [&](const char* name) { return filetype == name; });
}

// The players whose readers were tried on damaged and random files without a crash
// or a hang. The others (A2M's, CMF's, MAD's, BAM's and SNG's readers crash or spin
// on such files; the XAD players of Hybrid, Hypnosis, PSI, Flash and rat songs, and
// the Surprise! Adlib Tracker's, follow pointers read from uninitialised memory or
// outside the file) are not used: a file they alone read is refused.
bool vetted_player(const std::string& filetype) {
    static const char* const k_vetted[] = {"DOSBox Raw OPL v0.1",
                                           "DOSBox Raw OPL v2.0",
                                           "Reality Adlib Tracker",
                                           "Packed EdLib",
                                           "Raw AdLib Capture",
                                           "BMF Adlib Tracker",
                                           "DeFy Adlib Tracker",
                                           "Boomtracker",
                                           "eXtra Simple Music",
                                           "Digital-FM",
                                           "MKJamz",
                                           "Note Sequencer by sopepos",
                                           "Apogee IMF",
                                           "HSC-Tracker",
                                           "Adlib Visual Composer"};
    return std::any_of(std::begin(k_vetted), std::end(k_vetted),
                       [&](const char* name) { return filetype == name; });
}

// Signatures, and the extension libadplug's players know the format by.
struct Signature {
    std::size_t at;
    const char* tag;
    std::size_t length;
    const char* extension;
};
#define SIG(at, tag, ext) \
    { at, tag, sizeof(tag) - 1, ext }
constexpr Signature k_signatures[] = {
    SIG(0, "DBRAWOPL", ".dro"),
    SIG(0, "RAD by REALiTY!!", ".rad"),
    SIG(0, "_A2module_", ".a2m"),
    SIG(0, "CTMF", ".cmf"),
    SIG(0, "JCH\x26\x02\x66", ".d00"),
    SIG(0, "RAWADATA", ".raw"),
    SIG(0, "SAdT", ".sa2"),
    SIG(0, "XAD!", ".xad"),
    SIG(0, "DeFy DTM ", ".dtm"),
    SIG(0, "<CUD-FM-File>", ".cff"),
    SIG(0, "MAD+", ".mad"),
    SIG(0, "CBMF", ".bam"),
    SIG(0, "ofTAZ!", ".xsm"),
    SIG(0, "DFM\x1a", ".dfm"),
    SIG(0, "ObsM", ".sng"),
    SIG(0, "MKJamz", ".mkj"),
    SIG(4, "\\roll\\default", ".rol"),
    SIG(0, "sopepos", ".sop"),
};
#undef SIG

const char* signature_extension(const std::uint8_t* start, std::size_t size) {
    for (const Signature& s : k_signatures)
        if (size >= s.at + s.length && std::memcmp(start + s.at, s.tag, s.length) == 0)
            return s.extension;
    return nullptr;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The extension of `path` (".dro"), lower case; "" when it has none.
std::string extension_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(path.substr(dot));
}

// The vetted players (MIDI-like ones and others' formats excluded) that know
// `extension`.
std::vector<const CPlayerDesc*> players_for(const std::string& extension) {
    std::vector<const CPlayerDesc*> found;
    for (const CPlayerDesc* desc : CAdPlug::players) {
        if (excluded_player(desc->filetype) || !vetted_player(desc->filetype)) continue;
        for (unsigned i = 0; const char* ext = desc->get_extension(i); ++i)
            if (extension == lower(ext)) {
                found.push_back(desc);
                break;
            }
    }
    return found;
}

// Bytes in memory as libadplug's players read a file. (libbinio's own memory
// stream puts the end one byte early, so players would see files a byte short.)
class MemoryStream final : public binistream {
  public:
    MemoryStream(const std::uint8_t* data, std::size_t size)
        : m_data(data), m_size(static_cast<long>(size)) {}

    void seek(long p, Offset offs) override {
        const long base = offs == Set ? 0 : offs == Add ? m_pos : m_size;
        long to = 0;
        if (__builtin_add_overflow(base, p, &to)) to = p < 0 ? -1 : m_size + 1;
        if (to < 0 || to > m_size) {
            err |= Eof;
            to = to < 0 ? 0 : m_size;
        }
        m_pos = to;
    }
    long pos() override { return m_pos; }

  protected:
    Byte getByte() override {
        if (m_pos < m_size) return m_data[m_pos++];
        err |= Eof;
        return 0;
    }

  private:
    const std::uint8_t* const m_data;
    const long m_size;
    long m_pos = 0;
};

// Hands libadplug's players the file from memory; with a folder, the files they read
// beside it from there, read whole (a name matched whatever its case).
class MemoryProvider final : public CFileProvider {
  public:
    MemoryProvider(std::string name, const std::uint8_t* data, std::size_t size, bool disk)
        : m_name(std::move(name)), m_data(data), m_size(size), m_disk(disk) {}

    binistream* open(std::string name) const override {
        const std::uint8_t* data = m_data;
        std::size_t size = m_size;
        if (name != m_name) {
            const std::vector<std::uint8_t>* file = companion(name);
            if (!file) return nullptr;
            data = file->data();
            size = file->size();
        }
        auto* stream = new (std::nothrow) MemoryStream(data, size);
        if (!stream) return nullptr;
        // As libadplug's own file provider sets them.
        stream->setFlag(binio::BigEndian, false);
        stream->setFlag(binio::FloatIEEE);
        return stream;
    }

    void close(binistream* f) const override { delete f; }

    // The name (without its folder) of the last file beside it that a player asked
    // for and did not find.
    const std::string& missing() const { return m_missing; }

  private:
    const std::vector<std::uint8_t>* companion(const std::string& name) const {
        if (!m_disk) return nullptr;
        auto known = m_companions.find(name);
        if (known != m_companions.end()) return &known->second;
        std::vector<std::uint8_t> bytes;
        const std::string path = find_ignoring_case(name);
        if (path.empty() || !read_whole(path, bytes)) {
            m_missing = name.substr(name.find_last_of('/') + 1);
            return nullptr;
        }
        return &m_companions.emplace(name, std::move(bytes)).first->second;
    }

    // `name`, or the file in its folder whose name differs from it in case only.
    static std::string find_ignoring_case(const std::string& name) {
        if (auto exact = open_file_source(name)) return name;
        const std::size_t slash = name.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
        const std::string base = lower(slash == std::string::npos ? name : name.substr(slash + 1));
        DIR* d = ::opendir(dir.c_str());
        if (!d) return "";
        std::string found;
        while (const dirent* e = ::readdir(d)) {
            if (lower(e->d_name) == base) {
                found = (slash == std::string::npos ? "" : dir) + e->d_name;
                break;
            }
        }
        ::closedir(d);
        return found;
    }

    static bool read_whole(const std::string& path, std::vector<std::uint8_t>& out) {
        std::unique_ptr<ByteSource> source = open_file_source(path);
        if (!source || source->size() <= 0 || source->size() > k_max_companion_bytes) return false;
        out.resize(static_cast<std::size_t>(source->size()));
        return source->read_at(out.data(), source->size(), 0) == source->size();
    }

    const std::string m_name;
    const std::uint8_t* const m_data;
    const std::size_t m_size;
    const bool m_disk;
    mutable std::map<std::string, std::vector<std::uint8_t>> m_companions;
    mutable std::string m_missing;
};

// The dosbox core keeps working buffers process-wide: the decoder threads that
// render with it take turns.
std::mutex& dosbox_lock() {
    static std::mutex lock;
    return lock;
}

// The chip as the players see it: writes go to the emulator unless muted (while a
// pass is measured). An OPL3, so that players that can use its second half do.
class ChipProxy final : public Copl {
  public:
    ChipProxy(fm::Emulator emulator, int rate) : m_emulator(emulator) {
        std::unique_lock lock(dosbox_lock(), std::defer_lock);
        if (emulator == fm::Emulator::dosbox) lock.lock();
        m_chip = fm::make_chip(emulator, rate);
        currType = TYPE_OPL3;
    }

    void write(int reg, int val) override {
        if (!m_muted) m_chip->write(reg, val);
    }
    void setchip(int n) override {
        Copl::setchip(n);
        m_chip->setchip(n);
    }
    int getchip() override { return currChip; }
    void init() override {
        m_chip->init();
        m_chip->setchip(currChip);
    }

    void render(short* buf, int frames) {
        std::unique_lock lock(dosbox_lock(), std::defer_lock);
        if (m_emulator == fm::Emulator::dosbox) lock.lock();
        m_chip->update(buf, frames);
    }

    void mute(bool muted) { m_muted = muted; }

  private:
    const fm::Emulator m_emulator;
    std::unique_ptr<Copl> m_chip;
    bool m_muted = false;
};

// One loaded song: the player, its chip, and the ticks of its passes.
struct Song {
    std::unique_ptr<ChipProxy> chip;
    std::unique_ptr<CPlayer> player;  // plays on `chip`, so dies first
    // The player goes on from the song's own loop point at its end (a VGM with a
    // loop offset): the update that ends a pass runs the loop's first tick.
    bool continues = false;
    int subsong = 0;

    ~Song() { player.reset(); }
};

// How one pass runs, in ticks and output frames.
struct Pass {
    std::size_t ticks = 0;
    std::size_t frames = 0;
};

// The first pass, and the passes after it when the song goes on from its own loop
// point (no ticks when every pass starts from the top).
struct Passes {
    Pass first;
    Pass loop;
};

// The frames of the tick the player asks for now, with `clock` carrying the
// fractions from tick to tick.
std::size_t tick_frames(CPlayer& player, int rate, double& clock) {
    double refresh = player.getrefresh();
    if (!(refresh >= k_min_refresh)) refresh = k_min_refresh;
    refresh = std::min(refresh, k_max_refresh);
    clock += rate / refresh;
    const double whole = std::floor(clock);
    clock -= whole;
    return static_cast<std::size_t>(whole);
}

// Runs the player (muted) through a pass from where it is: up to its end, at most
// k_max_adlib_pass_seconds or k_max_pass_ticks. `ended` tells whether the player
// ended it.
Pass measure_pass(Song& song, int rate, Pass pass, bool& ended) {
    double clock = 0.0;
    const std::size_t most = static_cast<std::size_t>(k_max_adlib_pass_seconds) * rate;
    ended = false;
    while (pass.ticks < k_max_pass_ticks && pass.frames < most) {
        if (!song.player->update()) {
            ended = true;
            break;
        }
        ++pass.ticks;
        pass.frames += tick_frames(*song.player, rate, clock);
    }
    return pass;
}

// The song's passes, from the top. A song that goes on from its own loop point
// has its loop measured as well: its first tick is the one that ended the first
// pass.
Passes measure(Song& song, int rate) {
    Passes passes;
    bool ended = false;
    passes.first = measure_pass(song, rate, Pass{}, ended);
    if (!song.continues || !ended) return passes;
    double clock = 0.0;
    Pass loop{1, tick_frames(*song.player, rate, clock)};
    loop = measure_pass(song, rate, loop, ended);
    if (ended && loop.frames > 0 && loop.frames <= passes.first.frames) passes.loop = loop;
    return passes;
}

// The decoder's play: passes of ticks rendered frame by frame, through the FM
// player's output stage: its level (fm::k_output_gain), the chip's DC taken off
// (fm::DcBlocker) and its limiter. A play and a seek both render from the top, so
// the filter and the limiter go through the same samples either way.
class Renderer {
  public:
    Renderer(Song& song, int rate, Passes passes)
        : m_song(song), m_rate(rate), m_passes_of(passes), m_dc(rate), m_limiter(rate) {}

    // Back to the top for a play of `passes` (-1 for ever).
    void restart(int passes) {
        m_song.player->rewind(m_song.subsong);
        m_dc.reset();
        m_limiter.reset();
        m_passes = passes;
        m_whole = m_passes_of.first;
        m_ticks = 0;
        m_left = 0;
        m_clock = 0.0;
        m_pass_frames = 0;
        m_over = false;
    }

    // Up to `frames` frames into `out`; fewer at the end of the play.
    std::size_t render(float* out, std::size_t frames) {
        std::size_t done = 0;
        while (done < frames && !m_over) {
            if (m_left == 0) {
                if (m_ticks < m_whole.ticks && m_song.player->update()) {
                    ++m_ticks;
                    m_left = tick_frames(*m_song.player, m_rate, m_clock);
                    continue;
                }
                next_pass();
                continue;
            }
            const std::size_t n = std::min({frames - done, m_left, k_chunk});
            m_song.chip->render(m_buf, static_cast<int>(n));
            for (std::size_t i = 0; i < n * 2; ++i)
                out[done * 2 + i] = m_buf[i] * fm::k_output_gain;
            m_dc.process(out + done * 2, n);
            m_limiter.process(out + done * 2, n);
            done += n;
            m_left -= n;
            m_pass_frames += n;
        }
        return done;
    }

  private:
    static constexpr std::size_t k_chunk = 512;

    void next_pass() {
        // A pass that gave no sound would go round without end.
        if (m_passes == 1 || m_pass_frames == 0) {
            m_over = true;
            return;
        }
        if (m_passes > 1) --m_passes;
        m_clock = 0.0;
        m_pass_frames = 0;
        if (m_passes_of.loop.ticks > 0) {
            // On from the loop point: this update runs the loop's first tick.
            m_song.player->update();
            m_whole = m_passes_of.loop;
            m_ticks = 1;
            m_left = tick_frames(*m_song.player, m_rate, m_clock);
            return;
        }
        m_song.player->rewind(m_song.subsong);
        m_ticks = 0;
    }

    Song& m_song;
    const int m_rate;
    const Passes m_passes_of;
    Pass m_whole;  // the pass being played
    fm::DcBlocker m_dc;
    fm::SoftLimiter m_limiter;
    int m_passes = 1;
    std::size_t m_ticks = 0;  // ticks of this pass run
    std::size_t m_left = 0;   // frames left of the tick
    double m_clock = 0.0;
    std::size_t m_pass_frames = 0;
    bool m_over = true;
    short m_buf[k_chunk * 2] = {};
};

// The stream. The decoder thread owns the song and fills the ring (sources/
// decoder_ring.h); the reader is read() on the audio thread, start() and seek() on
// the caller's thread.
//
// A play, or a seek, is a request with the frame to start from and the loops: the
// decoder rewinds the player to the top of the subsong and renders up to the frame.
// A play of known length is cut at its end, with a ramp down to it.
class AdlibStream final : public MusicStream, private DecoderRing::Producer {
  public:
    AdlibStream(std::unique_ptr<Song> song, int rate, Timing timing, Passes passes, MusicTags tags,
                std::size_t depth)
        : m_song(std::move(song)),
          m_renderer(*m_song, rate, passes),
          m_rate(rate),
          m_pass(passes.first.frames),
          m_loop(passes.loop.ticks > 0 ? passes.loop.frames : passes.first.frames),
          m_tags(std::move(tags)),
          m_ramp(std::min<std::size_t>(passes.first.frames, static_cast<std::size_t>(rate) / 200)),
          m_scratch(k_block * 2),
          m_ring(timing) {
        m_ring.allocate(depth);
    }

    // The decoder thread stops before the song it renders goes.
    ~AdlibStream() override { m_ring.stop(); }

    bool start_decoder() { return m_ring.start(*this, "tavrel-adlib", false); }

    void start(int loops) override { m_reader.start(loops); }

    bool seek(double seconds) override {
        return m_reader.seek(
            seconds, m_rate,
            std::min(m_pass, k_max_seek_seconds * static_cast<std::size_t>(m_rate)));
    }

    std::int64_t length(int loops) const override {
        if (loops < 0) return -1;
        return repeated_length(static_cast<std::int64_t>(m_loop), std::max(loops, 1) - 1,
                               static_cast<std::int64_t>(m_pass));
    }

    bool loop_span(double& begin, double& end) const override {
        begin = static_cast<double>(m_pass - m_loop) / m_rate;
        end = static_cast<double>(m_pass) / m_rate;
        return true;
    }

    MusicType type() const override { return MusicType::adlib; }
    MusicTags tags() const override { return m_tags; }

    std::size_t read(float* out, std::size_t frames) override { return m_reader.read(out, frames); }

  private:
    static constexpr std::size_t k_block = 1024;
    static constexpr std::size_t k_no_end = std::numeric_limits<std::size_t>::max();

    // --- Decoder thread ---

    // Back to the top for a play of `loops`, then on to frame `target`. False when
    // the play ends before it, or a newer request or the destructor calls the
    // decoder away.
    bool restart(std::size_t target, int loops) override {
        m_pos = target;
        const std::int64_t frames = length(loops);
        m_total = frames < 0 ? k_no_end : static_cast<std::size_t>(frames);
        m_renderer.restart(loops < 0 ? -1 : std::max(loops, 1));
        while (target > 0) {
            if (m_ring.superseded()) return false;
            const std::size_t n = std::min(target, k_block);
            if (m_renderer.render(m_scratch.data(), n) != n) return false;
            target -= n;
        }
        return true;
    }

    std::size_t produce(float* dst, std::size_t frames, bool& last) override {
        std::size_t want = std::min(frames, k_block);
        if (m_total != k_no_end) want = std::min(want, m_total - m_pos);
        std::size_t got = m_renderer.render(dst, want);
        if (m_total != k_no_end) {
            // A play of known length is cut there, with a ramp down to it.
            got = cut_at_end(dst, got, want, m_pos, m_total, m_ramp, last);
        } else {
            last = got < want;
        }
        m_pos += got;
        return got;
    }

    // Fixed at open; the song and the renderer are the decoder thread's once it runs.
    const std::unique_ptr<Song> m_song;
    Renderer m_renderer;
    const int m_rate;
    const std::size_t m_pass;  // frames of the first pass
    const std::size_t m_loop;  // frames of each pass after it
    const MusicTags m_tags;
    const std::size_t m_ramp;  // frames of the ramp that ends a play of known length

    // Decoder thread.
    std::vector<float> m_scratch;  // for frames skipped
    std::size_t m_pos = 0;         // frames into the play
    std::size_t m_total = 0;       // frames of the play; k_no_end for ever

    DecoderRing m_ring;
    TopReader m_reader{m_ring};
};

bool rate_ok(int rate) {
    if (rate >= k_min_rate && rate <= k_max_rate) return true;
    return set_error("AdLib music: output rate " + std::to_string(rate) + " Hz not supported");
}

// Measures the song's passes and makes its stream.
std::unique_ptr<MusicStream> make_stream(std::unique_ptr<Song> song, int rate, Timing timing,
                                         std::size_t device_frames) {
    CPlayer& player = *song->player;
    song->chip->mute(true);
    player.rewind(song->subsong);
    const Passes passes = measure(*song, rate);
    song->chip->mute(false);
    if (passes.first.frames == 0)
        return set_error("AdLib music: the song plays for no time"), nullptr;
    MusicTags tags{player.gettitle(), player.getauthor(), "", player.getdesc()};
    const std::size_t depth = std::max({std::size_t{4096}, static_cast<std::size_t>(rate) / 2,
                                        2 * std::min<std::size_t>(device_frames, 1 << 20)});
    auto stream = std::make_unique<AdlibStream>(std::move(song), rate, timing, passes,
                                                std::move(tags), depth);
    if (!stream->start_decoder()) return nullptr;
    return stream;
}

// Loads `name` (served from `data`) with the first of `candidates` that takes it.
std::unique_ptr<CPlayer> load_with(const std::vector<const CPlayerDesc*>& candidates,
                                   ChipProxy& chip, const std::string& name,
                                   const MemoryProvider& provider, std::string& type) {
    for (const CPlayerDesc* desc : candidates) {
        try {
            std::unique_ptr<CPlayer> player(desc->factory(&chip));
            if (player && player->load(name, provider)) {
                type = desc->filetype;
                return player;
            }
        } catch (const std::exception&) {
            // A player that cannot allocate what the file asks for does not take it.
        }
    }
    return nullptr;
}

}  // namespace

bool looks_like_adlib(const std::uint8_t* start, std::size_t size) {
    return start && signature_extension(start, size) != nullptr;
}

bool has_adlib_extension(const std::string& path) {
    // Only formats that have no signature: a name alone does not make a file with a
    // sound file's content (a WAV called .raw, say) AdLib music.
    static const char* const k_by_name[] = {".imf", ".wlf", ".adlib", ".hsc", ".d00", ".bmf"};
    const std::string ext = extension_of(path);
    return std::any_of(std::begin(k_by_name), std::end(k_by_name),
                       [&](const char* e) { return ext == e; });
}

std::unique_ptr<MusicStream> open_adlib_music(const std::uint8_t* data, std::size_t size, int rate,
                                              Timing timing, std::size_t device_frames, int track,
                                              fm::Emulator emulator, const std::string& path,
                                              bool forced) {
    if (!data || size == 0) return set_error("Empty AdLib music data"), nullptr;
    if (!rate_ok(rate)) return nullptr;
    // The extension the players go by: the signature's, else the path's, else IMF's
    // (headerless register dumps) when the caller says this is AdLib music.
    std::string ext;
    if (const char* sig = signature_extension(data, size)) ext = sig;
    if (ext.empty() && has_adlib_extension(path)) ext = extension_of(path);
    if (ext.empty() && forced) ext = ".imf";
    if (ext.empty()) return set_error("Not AdLib music"), nullptr;
    // With a path, the name keeps its folder, so that files beside it are found.
    std::string name = "music" + ext;
    if (!path.empty()) {
        const std::size_t dot = path.find_last_of('.');
        const std::size_t slash = path.find_last_of('/');
        const bool has_dot =
            dot != std::string::npos && (slash == std::string::npos || dot > slash);
        name = (has_dot ? path.substr(0, dot) : path) + ext;
    }
    const MemoryProvider provider(name, data, size, !path.empty());
    auto song = std::make_unique<Song>();
    song->chip = std::make_unique<ChipProxy>(emulator, rate);
    // The XAD container names its player: only BMF songs (format 4) are played.
    if (ext == ".xad" && size >= 0x4E && (data[0x4C] | data[0x4D] << 8) != 4)
        return set_error(
                   "AdLib music: XAD files other than BMF songs are not played "
                   "(libadplug's players for them read outside the file on damaged "
                   "files)"),
               nullptr;
    std::string type;
    song->player = load_with(players_for(ext), *song->chip, name, provider, type);
    if (!song->player) {
        if (players_for(ext).empty())
            return set_error("AdLib music: " + ext.substr(1) +
                             " files are not played (libadplug's reader for them is not safe "
                             "on damaged files)"),
                   nullptr;
        if (!provider.missing().empty())
            return set_error("AdLib music: " + ext.substr(1) + " data needs " + provider.missing() +
                             " beside it, and it was not found"),
                   nullptr;
        return set_error("AdLib music: no player takes it as " + ext.substr(1) + " data"), nullptr;
    }
    const unsigned subsongs = song->player->getsubsongs();
    if (track < 0 || static_cast<unsigned>(track) >= std::max(subsongs, 1u))
        return set_error("AdLib music: no subsong " + std::to_string(track) + " (the file has " +
                         std::to_string(subsongs) + ")"),
               nullptr;
    song->subsong = track;
    return make_stream(std::move(song), rate, timing, device_frames);
}

namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& v, std::size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

struct VgmChip {
    std::size_t at;  // the clock's offset in the header
    const char* name;
    VgmChips kind;
};
// The chips whose clocks the header gives. libgme 0.6.3 emulates the SN76489, the
// YM2413 and the YM2612.
constexpr VgmChip k_vgm_chips[] = {
    {0x0C, "SN76489", VgmChips::gme},   {0x10, "YM2413", VgmChips::gme},
    {0x2C, "YM2612", VgmChips::gme},    {0x30, "YM2151", VgmChips::none},
    {0x38, "Sega PCM", VgmChips::none}, {0x40, "RF5C68", VgmChips::none},
    {0x44, "YM2203", VgmChips::none},   {0x48, "YM2608", VgmChips::none},
    {0x4C, "YM2610", VgmChips::none},   {0x50, "YM3812", VgmChips::opl},
    {0x54, "YM3526", VgmChips::opl},    {0x58, "Y8950", VgmChips::opl},
    {0x5C, "YMF262", VgmChips::opl},    {0x60, "YMF278B", VgmChips::none},
    {0x64, "YMF271", VgmChips::none},   {0x68, "YMZ280B", VgmChips::none},
    {0x6C, "RF5C164", VgmChips::none},  {0x70, "PWM", VgmChips::none},
    {0x74, "AY8910", VgmChips::none},   {0x80, "Game Boy DMG", VgmChips::none},
    {0x84, "NES APU", VgmChips::none},  {0x88, "MultiPCM", VgmChips::none},
    {0x8C, "uPD7759", VgmChips::none},  {0x90, "OKIM6258", VgmChips::none},
    {0x98, "OKIM6295", VgmChips::none}, {0x9C, "K051649", VgmChips::none},
    {0xA0, "K054539", VgmChips::none},  {0xA4, "HuC6280", VgmChips::none},
    {0xA8, "C140", VgmChips::none},     {0xAC, "K053260", VgmChips::none},
    {0xB0, "Pokey", VgmChips::none},    {0xB4, "QSound", VgmChips::none},
    {0xB8, "SCSP", VgmChips::none},     {0xC0, "WonderSwan", VgmChips::none},
    {0xC4, "VSU", VgmChips::none},      {0xC8, "SAA1099", VgmChips::none},
    {0xCC, "ES5503", VgmChips::none},   {0xD0, "ES5506", VgmChips::none},
    {0xD8, "X1-010", VgmChips::none},   {0xDC, "C352", VgmChips::none},
    {0xE0, "GA20", VgmChips::none},
};

// Where the commands start: the header's size.
std::size_t vgm_data_start(const std::vector<std::uint8_t>& v) {
    constexpr std::size_t k_old_header = 0x40;
    if (le32(v, 0x08) < 0x150 || le32(v, 0x34) == 0) return k_old_header;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(0x34 + static_cast<std::uint64_t>(le32(v, 0x34)), v.size()));
}

// The length of VGM command `c`, its data block's payload not counted; 0 for the end.
std::size_t vgm_command_length(std::uint8_t c) {
    if (c == 0x66) return 0;
    if (c == 0x61) return 3;
    if (c == 0x67) return 7;
    if (c == 0x68) return 12;
    if (c >= 0x30 && c <= 0x3F) return 2;
    if (c >= 0x40 && c <= 0x4E) return 3;
    if (c == 0x4F || c == 0x50) return 2;
    if (c >= 0x51 && c <= 0x5F) return 3;
    if (c >= 0x90 && c <= 0x95) {
        constexpr std::size_t k_lengths[] = {5, 5, 6, 11, 2, 5};
        return k_lengths[c - 0x90];
    }
    if (c >= 0xA0 && c <= 0xBF) return 3;
    if (c >= 0xC0 && c <= 0xDF) return 4;
    if (c >= 0xE0) return 5;
    return 1;
}

// A capture of a YM3526 or a Y8950 (whose FM part is the OPL2's without its
// waveforms) made a YM3812 capture for libadplug's player, which knows only that
// chip and the YMF262.
void as_ym3812(std::vector<std::uint8_t>& v) {
    std::uint32_t clock = le32(v, 0x54);
    if (clock == 0) clock = le32(v, 0x58);
    for (int i = 0; i < 4; ++i) v[0x50 + i] = static_cast<std::uint8_t>(clock >> (8 * i));
    for (std::size_t at = vgm_data_start(v); at < v.size();) {
        const std::uint8_t c = v[at];
        std::size_t len = vgm_command_length(c);
        if (len == 0 || len > v.size() - at) break;
        if (c == 0x67) {
            const std::uint64_t payload = le32(v, at + 3);
            if (payload > v.size() - at - len) break;
            len += static_cast<std::size_t>(payload);
        }
        if (c == 0x5B || c == 0x5C) v[at] = 0x5A;
        at += len;
    }
}

// True when the commands from `at` to the end command are OPL writes and waits
// only, and wait at least a sample: a loop section libadplug's player can go round.
bool loop_waits(const std::vector<std::uint8_t>& v, std::size_t at) {
    std::uint64_t waited = 0;
    while (at < v.size()) {
        const std::uint8_t c = v[at];
        if (c == 0x66) return waited > 0;
        std::size_t len = 1;
        if (c == 0x5A || c == 0x5E || c == 0x5F || c == 0xAA) {
            len = 3;
        } else if (c == 0x61) {
            len = 3;
            if (at + 3 <= v.size()) waited += v[at + 1] | v[at + 2] << 8;
        } else if (c == 0x62 || c == 0x63 || (c >= 0x70 && c <= 0x7F)) {
            waited += 1;
        } else {
            return false;
        }
        if (len > v.size() - at) return false;
        at += len;
    }
    return false;
}

}  // namespace

bool vgm_chips(const std::vector<std::uint8_t>& v, VgmChips& chips, std::string& names) {
    if (v.size() < 0x40 || std::memcmp(v.data(), "Vgm ", 4) != 0)
        return set_error("Not a VGM (too short or no 'Vgm ' tag)");
    const std::size_t header = vgm_data_start(v);
    bool gme = false, opl = false;
    names.clear();
    for (const VgmChip& chip : k_vgm_chips) {
        if (chip.at + 4 > header) continue;
        if ((le32(v, chip.at) & 0x3FFFFFFFu) == 0) continue;
        if (!names.empty()) names += ", ";
        names += chip.name;
        gme = gme || chip.kind == VgmChips::gme;
        opl = opl || chip.kind == VgmChips::opl;
    }
    chips = gme ? VgmChips::gme : opl ? VgmChips::opl : VgmChips::none;
    return true;
}

// libadplug's VGM player, whose end of song is told once a pass: the player
// keeps its end flag once the capture has ended, and goes on from the loop offset.
class LoopingVgm final : public CvgmPlayer {
  public:
    using CvgmPlayer::CvgmPlayer;
    bool update() override {
        const bool more = CvgmPlayer::update();
        songend = false;
        return more;
    }
};

std::unique_ptr<MusicStream> open_adlib_vgm(std::vector<std::uint8_t> vgm, int rate, Timing timing,
                                            std::size_t device_frames, fm::Emulator emulator) {
    if (!rate_ok(rate)) return nullptr;
    VgmChips chips = VgmChips::none;
    std::string names;
    if (!vgm_chips(vgm, chips, names)) return nullptr;
    if (chips != VgmChips::opl) return set_error("VGM: not for OPL chips only"), nullptr;
    const std::size_t header = vgm_data_start(vgm);
    if (header >= vgm.size()) return set_error("VGM: no commands after its header"), nullptr;
    if (header >= 0x60 && le32(vgm, 0x50) == 0 && le32(vgm, 0x5C) == 0) as_ym3812(vgm);
    // libadplug's player trusts the header: the end offset sizes its copy of the
    // commands, the loop offset is jumped to, the GD3 tag's strings are copied into
    // fixed arrays. Offsets outside the data are mended; the tag is not read.
    const std::uint64_t size = vgm.size();
    auto put = [&](std::size_t at, std::uint32_t x) {
        for (int i = 0; i < 4; ++i) vgm[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
    };
    if (0x04 + static_cast<std::uint64_t>(le32(vgm, 0x04)) != size)
        put(0x04, static_cast<std::uint32_t>(size - 0x04));
    put(0x14, 0);
    const std::uint64_t loop = 0x1C + static_cast<std::uint64_t>(le32(vgm, 0x1C));
    if (le32(vgm, 0x1C) != 0 && (loop < header || loop >= size)) put(0x1C, 0);
    // At the capture's end the player jumps to the loop offset and plays on to a
    // wait: a loop section without one would spin inside that update for ever. Such
    // a capture (or one whose loop holds what is not an OPL write or a wait) plays
    // from the top each pass instead.
    if (le32(vgm, 0x1C) != 0 && !loop_waits(vgm, static_cast<std::size_t>(loop))) put(0x1C, 0);
    const std::string name = "music.vgm";
    const MemoryProvider provider(name, vgm.data(), vgm.size(), false);
    auto song = std::make_unique<Song>();
    song->chip = std::make_unique<ChipProxy>(emulator, rate);
    try {
        song->player = std::make_unique<LoopingVgm>(song->chip.get());
        if (!song->player->load(name, provider)) song->player.reset();
    } catch (const std::exception&) {
        song->player.reset();
    }
    if (!song->player) return set_error("VGM: libadplug cannot read this OPL capture"), nullptr;
    // libadplug's VGM player goes on from the loop offset at the capture's end.
    song->continues = le32(vgm, 0x1C) != 0;
    return make_stream(std::move(song), rate, timing, device_frames);
}

}  // namespace tavrel
