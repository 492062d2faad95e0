#include "streamed_music.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "sources/decode.h"
#include "sources/decoder_ring.h"
#include "util/error.h"
#include "util/text.h"
#include "util/vorbis_comment.h"

namespace tavrel {

namespace {

// Bytes of the file's start vetted before libsndfile sees it (Ogg Vorbis headers).
constexpr std::int64_t k_header_probe_bytes = 1 << 20;

// The music type of a file libsndfile opened, by its container.
MusicType type_of(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_OGG:
            return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? MusicType::opus
                                                                  : MusicType::ogg;
        case SF_FORMAT_FLAC:
            return MusicType::flac;
        case SF_FORMAT_MPEG:
            return MusicType::mp3;
        default:
            return MusicType::wav;  // WAV and the other PCM containers
    }
}

// The most frames `bytes` of a file in `format` can hold. Uncompressed samples
// take their size; the compressed formats take at least a byte per 8192 frames
// (FLAC's smallest frame, ten bytes or so for up to 65536 frames; a Vorbis or Opus
// packet and its lacing byte for at most 4096 or 5760). A header's frame count
// beyond this is not to be believed.
std::int64_t most_frames(int format, int file_channels, std::int64_t bytes) {
    int sample_bytes = 0;
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            sample_bytes = 1;
            break;
        case SF_FORMAT_PCM_16:
            sample_bytes = 2;
            break;
        case SF_FORMAT_PCM_24:
            sample_bytes = 3;
            break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            sample_bytes = 4;
            break;
        case SF_FORMAT_DOUBLE:
            sample_bytes = 8;
            break;
        default:
            break;
    }
    // FLAC names its sample size as a PCM subtype.
    if (sample_bytes > 0 && (format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC)
        return bytes / (std::int64_t{sample_bytes} * file_channels);
    constexpr std::int64_t k_frames_per_byte = 8192;
    return bytes > std::numeric_limits<std::int64_t>::max() / k_frames_per_byte
               ? std::numeric_limits<std::int64_t>::max()
               : bytes * k_frames_per_byte;
}

std::string tag(SNDFILE* snd, int which) {
    const char* text = sf_get_string(snd, which);
    return text ? tag_text(text) : "";
}

// The stream. The decoder thread fills the ring (sources/decoder_ring.h) from
// libsndfile through libsoxr; the reader is read() on the audio thread, start() and
// seek() on the caller's thread.
//
// The first m_head_len frames of the piece are decoded at open and kept: every
// pass starts from them, while the decoder thread makes the rest. A rewind asks
// the decoder to start over and skip the head, and the ring's frames from before it
// are dropped unread. A seek past the head is the same request with another
// starting frame; the caller waits for the answer and for the ring to fill, and the
// play skips the head.
class StreamedMusic final : public PassStream, private DecoderRing::Producer {
  public:
    StreamedMusic(std::unique_ptr<ByteSource> source, Timing timing)
        : m_source(std::move(source)), m_input{m_source.get()}, m_timing(timing), m_ring(timing) {}

    ~StreamedMusic() override {
        m_ring.stop();
        if (m_snd) sf_close(m_snd);
    }

    // Caller's thread: opens the data, decodes the head and starts the decoder.
    bool open(int rate, std::size_t device_frames) {
        std::vector<std::uint8_t> probe(
            static_cast<std::size_t>(std::min(m_source->size(), k_header_probe_bytes)));
        const std::int64_t got =
            m_source->read_at(probe.data(), static_cast<std::int64_t>(probe.size()), 0);
        if (got <= 0) return set_error("Couldn't read the sound data");
        probe.resize(static_cast<std::size_t>(got));
        SF_INFO info{};
        m_snd = open_sound(m_input, probe.data(), probe.size(), info);
        if (!m_snd) return false;
        m_type = type_of(info.format);
        m_tags = {tag(m_snd, SF_STR_TITLE), tag(m_snd, SF_STR_ARTIST), tag(m_snd, SF_STR_ALBUM),
                  tag(m_snd, SF_STR_COPYRIGHT)};
        m_seekable = info.seekable != 0;
        const int major = info.format & SF_FORMAT_TYPEMASK;
        m_read_to_seek = major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG;
        m_in_frames = info.frames > 0 && info.frames < SF_COUNT_MAX ? info.frames : SF_COUNT_MAX;
        // MPEG's frame count may be an estimate from the bit rate; any header may
        // claim more than the file holds.
        m_frames_exact = major != SF_FORMAT_MPEG && m_in_frames != SF_COUNT_MAX &&
                         m_in_frames <= most_frames(info.format, info.channels, m_source->size());
        m_in_rate = info.samplerate;
        m_out_rate = rate;
        m_in_channels = info.channels;
        if (major == SF_FORMAT_OGG || major == SF_FORMAT_FLAC) find_loop_tags(probe, info);
        std::vector<std::uint8_t>().swap(probe);
        if (info.samplerate != rate) {
            m_soxr = make_converter(info.samplerate, rate, 2);
            if (!m_soxr) return false;
        }
        m_decoded.resize(static_cast<std::size_t>(k_decode_block) * m_in_channels);
        m_stereo.resize(k_decode_block * 2);
        m_converted.resize(k_convert_block * 2);

        // Half a second (or two device buffers) in the head, as much in the ring.
        const std::size_t depth = std::max({k_decode_block, static_cast<std::size_t>(rate) / 2,
                                            2 * std::min<std::size_t>(device_frames, 1 << 20)});
        // With a loop section the head ends before the converter sees the loop's end,
        // so it is the same whichever the number of passes round the loop.
        std::size_t head_depth = depth;
        if (m_loop) {
            const std::int64_t safe = m_loop_in.end - (m_soxr ? k_seek_preroll : 0);
            const double out =
                safe > 0 ? std::floor(static_cast<double>(safe) * rate / m_in_rate) : 0;
            head_depth = out < static_cast<double>(depth) ? static_cast<std::size_t>(out) : depth;
        }
        m_head.resize(depth * 2);
        while (m_head_len < head_depth) {
            if (m_conv_pos == m_conv_len && !convert_next()) break;
            m_head_len += take(m_head.data() + m_head_len * 2, head_depth - m_head_len);
        }
        if (m_head_len == 0 && !m_loop) return set_error("No sound in the data");
        if (m_head_len < depth && !m_loop) {
            // The whole piece fits in the head: no decoder needed.
            m_head.resize(m_head_len * 2);
            m_head.shrink_to_fit();
            sf_close(std::exchange(m_snd, nullptr));
            return true;
        }
        m_ring.allocate(depth);
        return m_ring.start(*this, "tavrel-decode", true);
    }

    // Also back to the top after a seek that was not followed by a read. A piece with
    // a loop section plays as one pass that goes round the section (loops - 1 times,
    // or for ever): the decoder follows it. Its head may be short (it ends before the
    // section does), so in realtime timing a play whose ring had to be made again
    // starts once the ring is full.
    void start(int loops) override {
        if (m_loop) {
            m_want_jumps = loops < 0 ? -1 : std::max(loops, 1) - 1;
            loops = 1;
        }
        const bool remake = !ring_follows_head();
        to_top();
        PassStream::start(loops);
        if (m_loop && remake && m_timing == Timing::realtime) m_ring.wait_until_filled();
    }

    bool seek(double seconds) override {
        if (!(seconds >= 0.0)) return false;
        if (m_ring.frames() > 0 && !m_seekable) return false;
        const double frame = std::floor(seconds * m_out_rate + 0.5);
        const std::size_t target = frame < static_cast<double>(k_max_target)
                                       ? static_cast<std::size_t>(frame)
                                       : k_max_target;
        m_over = false;
        if (target < m_head_len) {
            // The head has it; the ring must go on from the head's end, and be ready
            // when a play in realtime timing gets there.
            if (!ring_follows_head()) rewind();
            if (m_ring.frames() > 0) m_ring.wait_until_filled();
            m_pos = target;
            return true;
        }
        if (m_ring.frames() == 0) {
            m_over = true;  // past the end of a piece held whole in the head
            return true;
        }
        ask_decoder(target);
        m_ring_fresh = false;
        m_pos = target;
        m_ring.wait_until_filled();
        // Nothing after the seek point: the play is over, whatever passes were left.
        m_over = m_ring.at_end();
        return true;
    }

    bool loop_span(double& begin, double& end) const override {
        if (m_loop) {
            begin = static_cast<double>(m_loop_in.start) / m_in_rate;
            end = static_cast<double>(m_loop_in.end) / m_in_rate;
            return true;
        }
        const std::int64_t pass = pass_length();
        if (pass <= 0) return false;
        begin = 0.0;
        end = static_cast<double>(pass) / m_out_rate;
        return true;
    }

    MusicType type() const override { return m_type; }
    MusicTags tags() const override { return m_tags; }

    std::size_t read_pass(float* out, std::size_t frames) override {
        if (m_over) return 0;
        m_ring.sync();
        std::size_t done = 0;
        if (m_pos < m_head_len) {
            done = std::min(frames, m_head_len - m_pos);
            std::memcpy(out, m_head.data() + m_pos * 2, done * 2 * sizeof(float));
            m_pos += done;
        }
        if (done == frames || m_ring.frames() == 0) return done;
        std::size_t taken = 0;
        done += m_ring.read(out + done * 2, frames - done, taken);
        m_pos += taken;
        if (taken > 0) m_ring_fresh = false;
        return done;
    }

    // A piece held whole is its head; else the file's frames, converted to the output
    // rate as libsoxr makes them (it is drained at the end).
    std::int64_t pass_length() const override {
        if (m_ring.frames() == 0) return static_cast<std::int64_t>(m_head_len);
        if (!m_frames_exact) return -1;
        return to_output(m_in_frames);
    }

    // With a loop section: the file, and the section again for every pass after the
    // first.
    std::int64_t length(int loops) const override {
        if (!m_loop) return PassStream::length(loops);
        if (loops < 0 || !m_frames_exact) return -1;
        return to_output(
            repeated_length(m_loop_in.end - m_loop_in.start, std::max(loops, 1) - 1, m_in_frames));
    }

    // Input frames fed to the converter in one go, and drained: the output frames.
    std::int64_t to_output(std::int64_t in) const {
        if (m_in_rate == m_out_rate) return in;
        const double frames = std::round(static_cast<double>(in) * m_out_rate / m_in_rate);
        // 2^63 as a double; anything from there on saturates.
        constexpr double k_too_many = 9223372036854775808.0;
        return frames < k_too_many ? static_cast<std::int64_t>(frames)
                                   : std::numeric_limits<std::int64_t>::max();
    }

    void next_pass() override {
        if (m_over) return;
        m_pos = 0;
        rewind();
    }

    // A ring that has given nothing since its rewind already follows the head.
    void to_top() override {
        m_pos = 0;
        m_over = false;
        if (!ring_follows_head()) rewind();
    }

  private:
    static constexpr std::size_t k_decode_block = 4096;   // frames per libsndfile read
    static constexpr std::size_t k_convert_block = 8192;  // frames per libsoxr call
    // Seek targets are capped here (months of sound), which keeps the frame
    // arithmetic of a seek far from overflowing.
    static constexpr std::size_t k_max_target = std::size_t{1} << 40;
    // Input frames decoded before a seek point so that the converter's filter is full
    // when the wanted frames come out (libsoxr's high quality filter spans well under
    // a thousand input frames at the ratios music uses).
    static constexpr std::size_t k_seek_preroll = 2048;
    // A loop section up to this many frames (at the file's rate) is kept decoded once
    // it has played, so going round it costs no seek: 24 s at 44100 Hz, 8 MiB.
    static constexpr std::int64_t k_loop_cache_frames = std::int64_t{1} << 20;

    // Caller's thread, at open: the loop section of the file's comments, if any. Opus
    // counts its loop in frames at 48 kHz, whatever rate libsndfile decodes it at.
    void find_loop_tags(const std::vector<std::uint8_t>& probe, const SF_INFO& info) {
        bool opus = false;
        const std::vector<std::string> comments =
            read_vorbis_comments(probe.data(), probe.size(), &opus);
        if (comments.empty() || !m_frames_exact || info.samplerate <= 0) return;
        constexpr std::int64_t k_opus_rate = 48000;
        const bool rescale = opus && info.samplerate != k_opus_rate;
        const auto scale = [&](std::int64_t v, std::int64_t from, std::int64_t to) {
            return static_cast<std::int64_t>(
                std::round(static_cast<double>(v) * static_cast<double>(to) / from));
        };
        const std::int64_t frames =
            rescale ? scale(m_in_frames, info.samplerate, k_opus_rate) : m_in_frames;
        LoopSection loop;
        if (!find_loop(comments, frames, loop)) return;
        if (rescale) {
            loop.start = scale(loop.start, k_opus_rate, info.samplerate);
            loop.end =
                std::min<std::int64_t>(scale(loop.end, k_opus_rate, info.samplerate), m_in_frames);
            if (loop.start >= loop.end) return;
        }
        m_loop = true;
        m_loop_in = loop;
        if (loop.end - loop.start <= k_loop_cache_frames)
            m_cache.resize(static_cast<std::size_t>(loop.end - loop.start) * 2);
    }

    std::size_t loop_frames() const {
        return static_cast<std::size_t>(m_loop_in.end - m_loop_in.start);
    }

    // --- Decoder side (the caller's thread while opening, then the decoder thread) ---

    // Decodes and converts the next frames into m_converted; false at the end.
    bool convert_next() {
        m_conv_pos = m_conv_len = 0;
        for (;;) {
            if (m_stereo_pos == m_stereo_len && !m_file_ended) {
                const std::size_t got = fetch();
                if (got == 0) {
                    m_file_ended = true;
                } else {
                    m_stereo_len = got;
                    m_stereo_pos = 0;
                }
            }
            if (!m_soxr) {
                if (m_stereo_pos == m_stereo_len) return false;  // only at the end
                std::copy(m_stereo.begin(), m_stereo.begin() + m_stereo_len * 2,
                          m_converted.begin());
                m_conv_len = m_stereo_len;
                m_stereo_pos = m_stereo_len;
                return true;
            }
            std::size_t used = 0, made = 0;
            if (m_stereo_pos < m_stereo_len) {
                soxr_process(m_soxr.get(), m_stereo.data() + m_stereo_pos * 2,
                             m_stereo_len - m_stereo_pos, &used, m_converted.data(),
                             k_convert_block, &made);
                m_stereo_pos += used;
            } else {
                // End of the file: drain what the converter still holds.
                soxr_process(m_soxr.get(), nullptr, 0, nullptr, m_converted.data(), k_convert_block,
                             &made);
                if (made == 0) return false;
            }
            if (made > 0) {
                m_conv_len = made;
                return true;
            }
        }
    }

    // Decodes the next input frames into m_stereo; 0 at the end of the file. At the
    // end of a loop section, while passes round it remain, the input goes on from
    // its start: out of m_cache when that holds the whole section (the file waits at
    // the section's end meanwhile), else by a seek. The converter sees one unbroken
    // stream, so the joint is seamless.
    std::size_t fetch() {
        for (;;) {
            if (m_from_cache) {
                if (m_cache_pos < loop_frames()) {
                    const std::size_t n = std::min(k_decode_block, loop_frames() - m_cache_pos);
                    std::copy_n(m_cache.data() + m_cache_pos * 2, n * 2, m_stereo.data());
                    m_cache_pos += n;
                    return n;
                }
                if (m_jumps != 0) {
                    if (m_jumps > 0) --m_jumps;
                    m_cache_pos = 0;
                } else {
                    m_from_cache = false;
                }
                continue;
            }
            sf_count_t want = static_cast<sf_count_t>(k_decode_block);
            if (m_loop && m_in_pos == m_loop_in.end && m_jumps != 0) {
                if (m_jumps > 0) --m_jumps;
                if (m_cache_full) {
                    m_from_cache = true;
                    m_cache_pos = 0;
                    continue;
                }
                if (!seek_input(m_loop_in.start)) return 0;
                m_in_pos = m_loop_in.start;
                m_cache_fill = 0;
            }
            if (m_loop && m_in_pos < m_loop_in.end)
                want = std::min<sf_count_t>(want, m_loop_in.end - m_in_pos);
            const sf_count_t got = sf_readf_float(m_snd, m_decoded.data(), want);
            if (got <= 0) return 0;
            const auto n = static_cast<std::size_t>(got);
            remap_channels(m_decoded.data(), m_in_channels, m_stereo.data(), 2, n);
            keep_loop_frames(n);
            m_in_pos += got;
            return n;
        }
    }

    // Copies the part of the `n` frames just decoded at m_in_pos that continues the
    // cached loop section.
    void keep_loop_frames(std::size_t n) {
        if (m_cache.empty() || m_cache_full) return;
        const std::int64_t next = m_loop_in.start + static_cast<std::int64_t>(m_cache_fill);
        if (next < m_in_pos || next >= m_in_pos + static_cast<std::int64_t>(n)) return;
        const auto skip = static_cast<std::size_t>(next - m_in_pos);
        const std::size_t count = std::min(n - skip, loop_frames() - m_cache_fill);
        std::copy_n(m_stereo.data() + skip * 2, count * 2, m_cache.data() + m_cache_fill * 2);
        m_cache_fill += count;
        m_cache_full = m_cache_fill == loop_frames();
    }

    // Moves up to `frames` converted frames to `dst`; returns how many.
    std::size_t take(float* dst, std::size_t frames) {
        const std::size_t n = std::min(frames, m_conv_len - m_conv_pos);
        std::memcpy(dst, m_converted.data() + m_conv_pos * 2, n * 2 * sizeof(float));
        m_conv_pos += n;
        return n;
    }

    // Readies the decoder to convert output frame `target` next. The head's end (a
    // rewind) is reached by decoding from the top, so the ring joins the head frame
    // for frame. Elsewhere decoding starts shortly before the target, on an input
    // frame that is also an output frame (output frame n lies at input frame
    // n * in / out), so what comes out lies on the same grid as a play from the top.
    // False at the end of the file (or when it cannot seek).
    bool restart(std::size_t target, int jumps) override {
        m_file_ended = false;
        m_stereo_pos = m_stereo_len = 0;
        m_conv_pos = m_conv_len = 0;
        if (m_soxr) soxr_clear(m_soxr.get());
        sf_count_t from = 0;
        std::size_t skip = target;
        if (target != m_head_len && !m_soxr) {
            from = static_cast<sf_count_t>(target);
            skip = 0;
        } else if (target != m_head_len) {
            const auto g = static_cast<std::uint64_t>(std::gcd(m_in_rate, m_out_rate));
            const std::uint64_t in_step = static_cast<std::uint64_t>(m_in_rate) / g;
            const std::uint64_t out_step = static_cast<std::uint64_t>(m_out_rate) / g;
            const std::uint64_t at = target * in_step / out_step;
            const std::uint64_t steps = at > k_seek_preroll ? (at - k_seek_preroll) / in_step : 0;
            from = static_cast<sf_count_t>(steps * in_step);
            skip = target - static_cast<std::size_t>(steps * out_step);
        }
        m_from_cache = false;
        if (!m_cache_full) m_cache_fill = 0;
        m_jumps = jumps;
        if (from >= m_in_frames || !seek_input(from)) return false;
        m_in_pos = from;
        while (skip > 0) {
            if (!convert_next()) return false;
            const std::size_t n = std::min(skip, m_conv_len);
            m_conv_pos = n;
            skip -= n;
        }
        return true;
    }

    // Moves libsndfile to input frame `from`. libsndfile 1.2.0 misplaces Ogg Vorbis
    // seeks (forwards from where it is, and into the last pages, by thousands of
    // frames), so Ogg, and MPEG with it, is decoded from the top up to the frame;
    // the other formats seek exactly.
    bool seek_input(sf_count_t from) {
        if (!m_read_to_seek) return sf_seek(m_snd, from, SEEK_SET) == from;
        if (sf_seek(m_snd, 0, SEEK_SET) != 0) return false;
        while (from > 0) {
            const sf_count_t n = std::min(from, static_cast<sf_count_t>(k_decode_block));
            if (sf_readf_float(m_snd, m_decoded.data(), n) != n) return false;
            from -= n;
        }
        return true;
    }

    // The converted frames into the ring; the end of the file is the end of them.
    std::size_t produce(float* dst, std::size_t frames, bool& last) override {
        if (m_conv_pos == m_conv_len && !convert_next()) {
            last = true;
            return 0;
        }
        return take(dst, frames);
    }

    // --- Reader side (the audio thread; start() and seek() on the caller's thread) ---

    // Asks the decoder to start its frames over at output frame `target`.
    void ask_decoder(std::size_t target) {
        m_ring_jumps = m_want_jumps;
        m_ring.ask(target, m_want_jumps);
    }

    // Whether the ring goes on from the head's end, as the current play wants it.
    bool ring_follows_head() const { return m_ring_fresh && m_ring_jumps == m_want_jumps; }

    // The ring over from the head's end, for a new pass.
    void rewind() {
        if (m_ring.frames() == 0) return;
        ask_decoder(m_head_len);
        m_ring_fresh = true;
    }

    std::unique_ptr<ByteSource> m_source;
    SoundInput m_input;
    const Timing m_timing;

    // Fixed at open.
    MusicType m_type = MusicType::none;
    MusicTags m_tags;
    bool m_seekable = false;
    bool m_read_to_seek = false;            // seeks decode up to the frame (see seek_input)
    sf_count_t m_in_frames = SF_COUNT_MAX;  // frames in the file, where it says
    bool m_frames_exact = false;            // m_in_frames is exact
    int m_in_rate = 0;
    int m_out_rate = 0;
    bool m_loop = false;    // the comments give a loop section
    LoopSection m_loop_in;  // in frames of the file

    // Decoder state: the caller's thread in open(), then the decoder thread alone.
    SNDFILE* m_snd = nullptr;
    Converter m_soxr;
    int m_in_channels = 0;
    std::vector<float> m_decoded;  // as the file has it
    std::vector<float> m_stereo;   // in stereo, at the file's rate
    std::size_t m_stereo_pos = 0, m_stereo_len = 0;
    std::vector<float> m_converted;  // in stereo, at the output rate
    std::size_t m_conv_pos = 0, m_conv_len = 0;
    bool m_file_ended = false;
    std::int64_t m_in_pos = 0;   // the file's next frame
    int m_jumps = 0;             // passes round the loop section still to go; -1 for ever
    std::vector<float> m_cache;  // the loop section, in stereo at the file's rate
    std::size_t m_cache_fill = 0;
    bool m_cache_full = false;
    bool m_from_cache = false;  // the input comes from the cache
    std::size_t m_cache_pos = 0;

    // Fixed after open().
    std::vector<float> m_head;
    std::size_t m_head_len = 0;

    // Reader state.
    std::size_t m_pos = 0;     // frames into the current pass
    bool m_ring_fresh = true;  // the ring follows the head and has given nothing
    bool m_over = false;       // seeked past the end: the play is over
    int m_want_jumps = 0;      // passes round the loop section this play wants
    int m_ring_jumps = 0;      // those the ring's frames were made for

    // The ring and the decoder thread (0 frames: the head is the whole piece).
    DecoderRing m_ring;
};

}  // namespace

std::unique_ptr<MusicStream> open_streamed_music(std::unique_ptr<ByteSource> source, int rate,
                                                 Timing timing, std::size_t device_frames) {
    if (!source || source->size() <= 0) return set_error("Empty sound data"), nullptr;
    if (rate <= 0) return set_error("Bad output format"), nullptr;
    auto stream = std::make_unique<StreamedMusic>(std::move(source), timing);
    if (!stream->open(rate, device_frames)) return nullptr;
    return stream;
}

}  // namespace tavrel
