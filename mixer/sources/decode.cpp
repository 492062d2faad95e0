#include "decode.h"

#include <ogg/ogg.h>
#include <sndfile.h>
#include <soxr.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "sound_source.h"
#include "util/error.h"
#include "util/files.h"

namespace tavrel {

namespace {

// Decoded sound bigger than this many samples (256 MiB of float, some 12 minutes
// of 44.1 kHz stereo) is refused: a small, highly compressed file must not make
// us allocate without bound.
constexpr sf_count_t k_max_samples = sf_count_t{64} * 1024 * 1024;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

}  // namespace

// libsndfile 1.2.0 leaks its Vorbis decoder set-up when an Ogg Vorbis stream's
// header packets are damaged. Such files are turned away here first, by feeding the
// three header packets to libvorbis ourselves (and freeing everything after).
// Data that is not Ogg Vorbis passes: libsndfile judges it.
bool vorbis_headers_usable(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || std::memcmp(data, "OggS", 4) != 0) return true;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    ogg_stream_state stream;
    bool have_stream = false;
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);

    std::size_t fed = 0;
    int headers = 0;
    bool ok = true, is_vorbis = true;
    while (ok && is_vorbis && headers < 3) {
        ogg_page page;
        int r = ogg_sync_pageout(&sync, &page);
        if (r == 0) {  // needs more data
            if (fed >= size) {
                ok = false;
                break;
            }
            std::size_t n = std::min<std::size_t>(4096, size - fed);
            char* buf = ogg_sync_buffer(&sync, static_cast<long>(n));
            if (!buf) {
                ok = false;
                break;
            }
            std::memcpy(buf, data + fed, n);
            ogg_sync_wrote(&sync, static_cast<long>(n));
            fed += n;
            continue;
        }
        if (r < 0) continue;  // skipped bytes that were no page
        if (!have_stream) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            have_stream = true;
        }
        if (ogg_page_serialno(&page) != stream.serialno) continue;
        if (ogg_stream_pagein(&stream, &page) < 0) {
            ok = false;
            break;
        }
        ogg_packet packet;
        while (ok && headers < 3) {
            int p = ogg_stream_packetout(&stream, &packet);
            if (p == 0) break;
            if (p < 0) {
                ok = false;
            } else if (headers == 0 &&
                       (packet.bytes < 7 || std::memcmp(packet.packet + 1, "vorbis", 6) != 0)) {
                is_vorbis = false;  // another codec in Ogg: not ours to judge
                break;
            } else if (vorbis_synthesis_headerin(&info, &comment, &packet) < 0) {
                ok = false;
            } else {
                ++headers;
            }
        }
    }
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    if (have_stream) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return !is_vorbis || (ok && headers == 3);
}

void ConverterDeleter::operator()(soxr* converter) const { soxr_delete(converter); }

Converter make_converter(int in_rate, int out_rate, int channels) {
    const soxr_io_spec_t spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    Converter converter(soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), &err, &spec,
                                    &quality, nullptr));
    if (!converter) set_error(std::string("Resampling failed: ") + (err ? err : "no converter"));
    return converter;
}

void remap_channels(const float* in, int in_channels, float* out, int out_channels,
                    std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        const float* src = in + i * static_cast<std::size_t>(in_channels);
        float* dst = out + i * static_cast<std::size_t>(out_channels);
        if (in_channels == out_channels) {
            std::copy(src, src + in_channels, dst);
        } else if (in_channels == 1) {
            std::fill(dst, dst + out_channels, src[0]);
        } else if (out_channels == 1) {
            float sum = 0.0f;
            for (int c = 0; c < in_channels; ++c) sum += src[c];
            dst[0] = sum / static_cast<float>(in_channels);
        } else {
            for (int c = 0; c < out_channels; ++c) dst[c] = c < in_channels ? src[c] : 0.0f;
        }
    }
}

namespace {

// Reads every frame of `snd` (`info` as it opened) into `out`, `frames` of them, in
// blocks rather than trusting the header's frame count. The cap holds for every
// buffer made on the way to `rate` Hz and `out_channels` channels: the decoded frames,
// the frames at the output's channel count (a mono file on an eight-channel device
// takes eight times its decoded size) and at its rate. It is checked as the decoded
// frames grow, so no buffer is ever made much beyond it. False with the reason set.
bool read_frames(SNDFILE* snd, const SF_INFO& info, int rate, int out_channels,
                 std::vector<float>& out, std::size_t& frames) {
    const int in_ch = info.channels;
    const double ratio = static_cast<double>(rate) / info.samplerate;
    auto within_cap = [&](sf_count_t n) {
        const auto f = static_cast<double>(n);
        const double most = std::max(f * std::max(in_ch, out_channels), f * ratio * out_channels);
        return most <= static_cast<double>(k_max_samples);
    };
    constexpr sf_count_t k_block = 4096;
    sf_count_t total = 0;
    for (;;) {
        const auto need = static_cast<std::size_t>((total + k_block) * in_ch);
        // Grown by doubling, but never past the cap and a block.
        if (need > out.capacity())
            out.reserve(std::min(std::max(need, 2 * out.capacity()),
                                 static_cast<std::size_t>(k_max_samples + k_block * in_ch)));
        out.resize(need);
        sf_count_t got = sf_readf_float(snd, out.data() + total * in_ch, k_block);
        if (got <= 0) break;
        total += got;
        if (!within_cap(total)) return set_error("Sound too long");
    }
    out.resize(static_cast<std::size_t>(total * in_ch));
    frames = static_cast<std::size_t>(total);
    if (total == 0) return set_error("No sound in the data");
    return true;
}

// `frames` frames of `in` (`out_channels` channels) converted from `in_rate` to
// `out_rate` Hz into `out`; false with the reason set.
bool convert_rate(const std::vector<float>& in, std::size_t frames, int out_channels, int in_rate,
                  int out_rate, Pcm& out) {
    const double ratio = static_cast<double>(out_rate) / in_rate;
    std::size_t out_frames = static_cast<std::size_t>(static_cast<double>(frames) * ratio + 0.5);
    if (out_frames == 0) out_frames = 1;
    if (static_cast<sf_count_t>(out_frames) * out_channels > k_max_samples)
        return set_error("Sound too long");
    out.samples.assign(out_frames * out_channels, 0.0f);
    const Converter resampler = make_converter(in_rate, out_rate, out_channels);
    if (!resampler) return false;
    // Fed a little input at a time: what one call makes then fits the output given to
    // it, so the converter's own buffers stay small (given everything at once, it grows
    // them to the whole output, copying as it goes).
    constexpr std::size_t k_out_step = 16384;
    const std::size_t in_step =
        std::max<std::size_t>(1, static_cast<std::size_t>(k_out_step / ratio / 2));
    std::size_t in_used = 0, out_done = 0;
    while (out_done < out_frames) {
        const std::size_t in_len = std::min(in_step, frames - in_used);
        // No input left: a null buffer tells the converter to give out what it holds.
        const float* src = in_len ? in.data() + in_used * out_channels : nullptr;
        std::size_t in_done = 0, made = 0;
        const soxr_error_t err = soxr_process(resampler.get(), src, in_len, &in_done,
                                              out.samples.data() + out_done * out_channels,
                                              std::min(k_out_step, out_frames - out_done), &made);
        if (err) return set_error(std::string("Resampling failed: ") + err);
        in_used += in_done;
        out_done += made;
        if (!src && made == 0) break;
    }
    if (out_done == 0) return set_error("Resampling produced no sound");
    out.samples.resize(out_done * out_channels);
    out.frames = out_done;
    out.channels = out_channels;
    return true;
}

}  // namespace

bool decode_sound(const std::uint8_t* data, std::size_t size, int rate, int out_channels,
                  Pcm& out) {
    out = Pcm{};
    if (!data || size == 0) return set_error("Empty sound data");
    if (rate <= 0 || out_channels <= 0) return set_error("Bad output format");

    MemoryView view(data, size);
    SoundInput input{&view};
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> snd(open_sound(input, data, size, info));
    if (!snd) return false;
    std::vector<float> decoded;
    std::size_t frames = 0;
    if (!read_frames(snd.get(), info, rate, out_channels, decoded, frames)) return false;
    snd.reset();

    // Channel layout first, so the resampler works on the final channel count.
    std::vector<float> mapped;
    if (info.channels == out_channels) {
        mapped = std::move(decoded);
    } else {
        mapped.resize(frames * out_channels);
        remap_channels(decoded.data(), info.channels, mapped.data(), out_channels, frames);
        std::vector<float>().swap(decoded);
    }

    if (info.samplerate != rate)
        return convert_rate(mapped, frames, out_channels, info.samplerate, rate, out);
    out.samples = std::move(mapped);
    out.frames = frames;
    out.channels = out_channels;
    return true;
}

std::vector<std::string> sound_decoder_names() {
    // Short names for libsndfile's containers, the common ones first; a container
    // not listed here goes by its file extension.
    static constexpr std::pair<int, const char*> k_names[] = {
        {SF_FORMAT_WAV, "WAVE"},  {SF_FORMAT_WAVEX, "WAVE"},  {SF_FORMAT_AIFF, "AIFF"},
        {SF_FORMAT_VOC, "VOC"},   {SF_FORMAT_OGG, "OGG"},     {SF_FORMAT_FLAC, "FLAC"},
        {SF_FORMAT_MPEG, "MP3"},  {SF_FORMAT_AU, "AU"},       {SF_FORMAT_CAF, "CAF"},
        {SF_FORMAT_W64, "W64"},   {SF_FORMAT_RF64, "RF64"},   {SF_FORMAT_SVX, "IFF"},
        {SF_FORMAT_NIST, "NIST"}, {SF_FORMAT_IRCAM, "IRCAM"}, {SF_FORMAT_MAT4, "MAT4"},
        {SF_FORMAT_MAT5, "MAT5"}, {SF_FORMAT_MPC2K, "MPC2K"}, {SF_FORMAT_SD2, "SD2"}};
    std::vector<std::pair<int, std::string>> have;  // libsndfile's containers, its order
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
        if (info.format == SF_FORMAT_RAW) continue;
        std::string name = info.extension ? info.extension : "";
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        have.emplace_back(info.format, std::move(name));
    }
    bool opus = false;
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &info, sizeof info) == 0)
            opus = opus || info.format == SF_FORMAT_OPUS;
    }

    std::vector<std::string> names;
    auto add = [&](const std::string& name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    };
    auto has = [&](int format) {
        return std::any_of(have.begin(), have.end(),
                           [&](const auto& h) { return h.first == format; });
    };
    for (const auto& [format, name] : k_names) {
        if (!has(format)) continue;
        add(name);
        if (format == SF_FORMAT_OGG && opus) add("OPUS");
    }
    // Formats without a short name of ours go by their extension. (No structured
    // binding here: clang 14 cannot capture one in a lambda.)
    for (const auto& entry : have) {
        const int format = entry.first;
        if (std::none_of(std::begin(k_names), std::end(k_names),
                         [&](const auto& k) { return k.first == format; }))
            add(entry.second);
    }
    return names;
}

}  // namespace tavrel
