// libTavrelVB.so and its formats module, loaded as a program loads them (dlopen by
// path, entries by name): the module and the format libraries stay out of the
// process until the first load, loads then work through it; without a usable
// module beside the library, set-up and playback still work and every load fails
// with the reason. Each test runs in a process of its own (one ctest test each).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tavrel_vb.h"

namespace {

// Whether a shared object whose file name contains `name` is mapped in this process.
bool mapped(const char* name) {
    struct Search {
        const char* name;
        bool found;
    } search{name, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, s->name) != nullptr)
                s->found = true;
            return 0;
        },
        &search);
    return search.found;
}

// The library at `path`, its entries bound by name.
struct Library {
    explicit Library(const std::string& path)
        : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) return;
        bind(init_audio, "SDL_InitAudio");
        bind(error, "SDL_GetErrorVB6");
        bind(quit, "SDL_QuitVB6");
        bind(init, "Mix_InitVB6");
        bind(open, "Mix_OpenAudioVB6");
        bind(close, "Mix_CloseAudio");
        bind(load_wav, "Mix_LoadWAV_VB6");
        bind(load_mus, "Mix_LoadMUS");
        bind(rw_from_file, "SDL_RWFromFileVB6");
        bind(load_mus_rw, "Mix_LoadMUS_RW");
        bind(play_channel, "Mix_PlayChannelTimed");
        bind(play_music, "Mix_PlayMusic");
        bind(playing_music, "Mix_PlayingMusic");
        bind(music_type, "Mix_GetMusicType");
        bind(free_chunk, "Mix_FreeChunk");
        bind(free_music, "Mix_FreeMusic");
        bind(chunk_decoders, "Mix_GetNumChunkDecoders");
        bind(chunk_decoder, "Mix_GetChunkDecoder");
        bind(music_decoders, "Mix_GetNumMusicDecoders");
        bind(music_decoder, "Mix_GetMusicDecoder");
    }
    ~Library() {
        if (handle != nullptr && quit != nullptr) {
            close();
            quit();
        }
    }
    template <class F>
    void bind(F*& f, const char* name) {
        f = reinterpret_cast<F*>(dlsym(handle, name));
        ASSERT_NE(f, nullptr) << name;
    }
    std::vector<std::string> names(int32_t (*count)(), const char* (*name)(int32_t)) const {
        std::vector<std::string> out;
        for (int32_t i = 0; i < count(); ++i) out.emplace_back(name(i) ? name(i) : "(null)");
        return out;
    }

    void* handle;
    decltype(&::SDL_InitAudio) init_audio = nullptr;
    decltype(&::SDL_GetErrorVB6) error = nullptr;
    decltype(&::SDL_QuitVB6) quit = nullptr;
    decltype(&::Mix_InitVB6) init = nullptr;
    decltype(&::Mix_OpenAudioVB6) open = nullptr;
    decltype(&::Mix_CloseAudio) close = nullptr;
    decltype(&::Mix_LoadWAV_VB6) load_wav = nullptr;
    decltype(&::Mix_LoadMUS) load_mus = nullptr;
    decltype(&::SDL_RWFromFileVB6) rw_from_file = nullptr;
    decltype(&::Mix_LoadMUS_RW) load_mus_rw = nullptr;
    decltype(&::Mix_PlayChannelTimed) play_channel = nullptr;
    decltype(&::Mix_PlayMusic) play_music = nullptr;
    decltype(&::Mix_PlayingMusic) playing_music = nullptr;
    decltype(&::Mix_GetMusicType) music_type = nullptr;
    decltype(&::Mix_FreeChunk) free_chunk = nullptr;
    decltype(&::Mix_FreeMusic) free_music = nullptr;
    decltype(&::Mix_GetNumChunkDecoders) chunk_decoders = nullptr;
    decltype(&::Mix_GetChunkDecoder) chunk_decoder = nullptr;
    decltype(&::Mix_GetNumMusicDecoders) music_decoders = nullptr;
    decltype(&::Mix_GetMusicDecoder) music_decoder = nullptr;
};

class FormatsModule : public testing::Test {
  protected:
    static void SetUpTestSuite() { setenv("SDL_AUDIODRIVER", "dummy", 1); }
    void SetUp() override {
        m_wav = m_dir.file("tone.wav");
        ASSERT_TRUE(fixtures::write_sound(m_wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1,
                                          fixtures::sine(440, 0.2, 22050)));
        m_spc = m_dir.file("tune.spc");
        fixtures::write_bytes(m_spc, fixtures::make_spc());
        m_mid = m_dir.file("song.mid");
        fixtures::write_bytes(m_mid, fixtures::make_smf());
    }
    fixtures::TempDir m_dir;
    std::string m_wav, m_spc, m_mid;
};

// The libraries only the formats need (the module's own and the chip music, module
// and AdLib players it brings).
constexpr const char* k_format_only[] = {"libTavrelVB-formats.so", "libgme.so", "libopenmpt.so",
                                         "libadplug", "libsoxr.so"};

TEST_F(FormatsModule, OpensOnTheFirstLoadAndLoadsWorkThroughIt) {
    for (const char* name : k_format_only)
        if (mapped(name)) GTEST_SKIP() << name << " was loaded by a test before, in this process";
    Library lib(TAVREL_LIBRARY);
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_EQ(lib.init_audio(), 0) << lib.error();
    ASSERT_EQ(lib.open(44100, 0, 2, 512), 0) << lib.error();
    // Set up and playing nothing, the library has not needed them.
    for (const char* name : k_format_only) EXPECT_FALSE(mapped(name)) << name;

    const int32_t chunk = lib.load_wav(m_wav.c_str());
    ASSERT_NE(chunk, 0) << lib.error();
    for (const char* name : k_format_only) EXPECT_TRUE(mapped(name)) << name;
    EXPECT_GE(lib.play_channel(-1, chunk, 0, -1), 0) << lib.error();

    // Every kind of piece opens through the module: a sound file, chip music, MIDI
    // (the FM player), also from an RW stream.
    struct Case {
        const std::string& path;
        int type;
    };
    for (const Case& c :
         {Case{m_wav, TAVREL_MUS_WAV}, Case{m_spc, TAVREL_MUS_GME}, Case{m_mid, TAVREL_MUS_MID}}) {
        const int32_t music = lib.load_mus(c.path.c_str());
        ASSERT_NE(music, 0) << c.path << ": " << lib.error();
        EXPECT_EQ(lib.music_type(music), c.type) << c.path;
        EXPECT_EQ(lib.play_music(music, -1), 0) << lib.error();
        EXPECT_EQ(lib.playing_music(), 1);
        lib.free_music(music);
    }
    const int32_t rw = lib.rw_from_file(m_spc.c_str(), "rb");
    ASSERT_NE(rw, 0) << lib.error();
    const int32_t from_rw = lib.load_mus_rw(rw, 1);
    EXPECT_NE(from_rw, 0) << lib.error();
    lib.free_music(from_rw);
    lib.free_chunk(chunk);

    // The decoder queries and the flags answer from the module.
    EXPECT_EQ(lib.init(), 0x01 | 0x10 | 0x20);
    const std::vector<std::string> chunks = lib.names(lib.chunk_decoders, lib.chunk_decoder);
    const std::vector<std::string> musics = lib.names(lib.music_decoders, lib.music_decoder);
    for (const char* name : {"WAVE", "OGG", "FLAC"}) {
        EXPECT_NE(std::find(chunks.begin(), chunks.end(), name), chunks.end()) << name;
        EXPECT_NE(std::find(musics.begin(), musics.end(), name), musics.end()) << name;
    }
    for (const char* name : {"MIDI", "MOD", "ADLIB", "Super Nintendo"})
        EXPECT_NE(std::find(musics.begin(), musics.end(), name), musics.end()) << name;
}

// What sits beside a copy of the library in place of the module.
enum class Beside { nothing, not_a_library, library_without_entry };

class WithoutModule : public FormatsModule, public testing::WithParamInterface<Beside> {};

TEST_P(WithoutModule, SetUpAndPlaybackWorkLoadsFailWithTheReason) {
    namespace fs = std::filesystem;
    const fs::path folder = m_dir.file("lib");
    fs::create_directories(folder);
    const fs::path copy = folder / "libTavrelVB.so";
    fs::copy_file(TAVREL_LIBRARY, copy);
    const fs::path module = folder / "libTavrelVB-formats.so";
    std::string expected;  // part of the reason
    switch (GetParam()) {
        case Beside::nothing:
            expected = "libTavrelVB-formats.so";
            break;
        case Beside::not_a_library:
            fixtures::write_bytes(module.string(), std::vector<std::uint8_t>(4096, 0x5a));
            expected = "libTavrelVB-formats.so";
            break;
        case Beside::library_without_entry:
            // A real shared library of this build, but not the module.
            fs::copy_file(TAVREL_LIBRARY, module);
            expected = "is not the formats module of this build";
            break;
    }

    const bool gme_before = mapped("libgme.so");
    Library lib(copy.string());
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_EQ(lib.init_audio(), 0) << lib.error();
    ASSERT_EQ(lib.open(44100, 0, 2, 512), 0) << lib.error();

    EXPECT_EQ(lib.init(), 0);
    EXPECT_NE(std::string(lib.error()).find(expected), std::string::npos) << lib.error();
    // Each load fails with the reason, every time it is tried.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(lib.load_wav(m_wav.c_str()), 0);
        EXPECT_NE(std::string(lib.error()).find("Sound and music formats are not available"),
                  std::string::npos)
            << lib.error();
        EXPECT_NE(std::string(lib.error()).find(expected), std::string::npos) << lib.error();
        for (const std::string& path : {m_wav, m_spc, m_mid}) {
            EXPECT_EQ(lib.load_mus(path.c_str()), 0) << path;
            EXPECT_NE(std::string(lib.error()).find(expected), std::string::npos) << lib.error();
        }
        const int32_t rw = lib.rw_from_file(m_spc.c_str(), "rb");
        ASSERT_NE(rw, 0) << lib.error();
        EXPECT_EQ(lib.load_mus_rw(rw, 1), 0);
        EXPECT_NE(std::string(lib.error()).find(expected), std::string::npos) << lib.error();
    }
    // No decoders, and the rest of the interface answers as with nothing loaded.
    EXPECT_EQ(lib.chunk_decoders(), 0);
    EXPECT_EQ(lib.chunk_decoder(0), nullptr);
    EXPECT_EQ(lib.music_decoders(), 0);
    EXPECT_EQ(lib.music_decoder(0), nullptr);
    EXPECT_EQ(lib.play_music(0, -1), -1);
    EXPECT_EQ(lib.playing_music(), 0);
    EXPECT_EQ(mapped("libgme.so"), gme_before);
}

INSTANTIATE_TEST_SUITE_P(Module, WithoutModule,
                         testing::Values(Beside::nothing, Beside::not_a_library,
                                         Beside::library_without_entry),
                         [](const testing::TestParamInfo<Beside>& info) {
                             switch (info.param) {
                                 case Beside::nothing:
                                     return "Missing";
                                 case Beside::not_a_library:
                                     return "NotALibrary";
                                 case Beside::library_without_entry:
                                     return "WithoutEntry";
                             }
                             return "";
                         });

}  // namespace
