// MixerBinding against the recording stand-in, which exports only the 26 operations the
// program calls: names, argument passing, text conversion and binding on first use.
#include <gtest/gtest.h>
#include <langinfo.h>

#include <QApplication>
#include <QTest>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ATest.h"
#include "MixerBinding.h"
#include "TestSupport.h"

namespace {

using Calls = std::vector<std::string>;

struct BindingFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns the fatal report into an exception for the length of a test.
class ThrowingFatalHandler {
  public:
    ThrowingFatalHandler() {
        m_previous = MixerBinding::setFatalHandler(
            [](const QString& message) { throw BindingFailure(message.toStdString()); });
    }
    ~ThrowingFatalHandler() { MixerBinding::setFatalHandler(m_previous); }

  private:
    MixerBinding::FatalHandler m_previous;
};

class BindingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(standin.loaded());
        standin.reset();
    }
    StandIn standin;
};

TEST_F(BindingTest, PlayChannelAtVolumeHasNoTimeLimitAndReturnsTheChannel) {
    struct Case {
        int channel, chunk, loops, volume, answer;
        const char* call;
    };
    const Case cases[] = {
        {0, 201, 0, 12, 0, "Mix_PlayChannelTimedVolume(0, 201, 0, -1, 12)"},
        {-1, 201, 0, 128, 7, "Mix_PlayChannelTimedVolume(-1, 201, 0, -1, 128)"},
        {-1, 201, 0, 128, -1, "Mix_PlayChannelTimedVolume(-1, 201, 0, -1, 128)"},
        {5, -3, 2, 64, 5, "Mix_PlayChannelTimedVolume(5, -3, 2, -1, 64)"},
    };
    for (const Case& c : cases) {
        standin.set("Mix_PlayChannelTimedVolume", c.answer);
        EXPECT_EQ(MixerBinding::PlayChannelAtVolume(c.channel, c.chunk, c.loops, c.volume),
                  c.answer);
        EXPECT_EQ(standin.takeCalls(), Calls{c.call});
    }
}

TEST_F(BindingTest, IntegersCrossAsSigned32Bit) {
    EXPECT_EQ(MixerBinding::Mix_PlayChannelTimed(INT32_MIN, INT32_MAX, -1, -2), INT32_MIN);
    MixerBinding::Mix_OpenAudioVB6(-44100, 0x8010, 0, INT32_MAX);
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_PlayChannelTimed(-2147483648, 2147483647, -1, -2)",
                                          "Mix_OpenAudioVB6(-44100, 32784, 0, 2147483647)"}));
}

TEST_F(BindingTest, NamesTheEffectsSpeedSetting) {
    EXPECT_STREQ(MixerBinding::MIX_EFFECTSMAXSPEED, "MIX_EFFECTSMAXSPEED");
}

// Sets LC_CTYPE for the length of a test; skips when the locale cannot be had.
class CtypeLocale {
  public:
    explicit CtypeLocale(const char* name) {
        m_previous = std::setlocale(LC_CTYPE, nullptr);
        m_ok = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, m_previous.c_str()); }
    bool ok() const { return m_ok; }

  private:
    std::string m_previous;
    bool m_ok = false;
};

struct TextCase {
    const char* utf8;   // the program's text
    const char* bytes;  // as the stand-in logs what it received
};

void expectTextConversion(StandIn& standin, const std::vector<TextCase>& toLibrary,
                          const std::vector<TextCase>& fromLibrary) {
    for (const TextCase& c : toLibrary) {
        MixerBinding::Mix_LoadMUS(QString::fromUtf8(c.utf8));
        EXPECT_EQ(standin.takeCalls(), Calls{std::string("Mix_LoadMUS(\"") + c.bytes + "\")"})
            << c.utf8;
    }
    for (const TextCase& c : fromLibrary) {
        standin.setError(c.bytes);
        EXPECT_EQ(MixerBinding::SDL_GetErrorVB6(), QString::fromUtf8(c.utf8)) << c.utf8;
    }
}

TEST_F(BindingTest, TextCrossesInTheLocalesEncodingLatin1) {
    // Generated at build time into the test's own locale folder when localedef is there.
    qputenv("LOCPATH", TAVREL_TEST_LOCPATH);
    CtypeLocale locale("de_DE.ISO-8859-1");
    qunsetenv("LOCPATH");
    if (!locale.ok()) GTEST_SKIP() << "no Latin-1 locale available";
    ASSERT_STREQ(nl_langinfo(CODESET), "ISO-8859-1");
    expectTextConversion(standin,
                         {{"example_media/spy_game.spc", "example_media/spy_game.spc"},
                          {"example_media/gr\u00fc\u00dfe.ogg", "example_media/gr\\xFC\\xDFe.ogg"},
                          {"\u20acuro/caf\u00e9", "?uro/caf\\xE9"}},
                         {{"Ger\u00e4t nicht gefunden", "Ger\xe4t nicht gefunden"},
                          {"", ""},
                          {"\u00ff\u00a0", "\xff\xa0"}});
}

TEST_F(BindingTest, TextCrossesInTheLocalesEncodingUtf8) {
    CtypeLocale locale("C.UTF-8");
    if (!locale.ok()) GTEST_SKIP() << "no UTF-8 locale available";
    expectTextConversion(
        standin,
        {{"example_media/gr\u00fc\u00dfe.ogg", "example_media/gr\\xC3\\xBC\\xC3\\x9Fe.ogg"},
         {"\u20ac", "\\xE2\\x82\\xAC"}},
        {{"\u0417\u0432\u0443\u043a \u20ac", "\xd0\x97\xd0\xb2\xd1\x83\xd0\xba \xe2\x82\xac"},
         {"bad \ufffd byte", "bad \xff byte"}});
}

TEST_F(BindingTest, TextRoundTripsInTheCurrentLocale) {
    // Whatever the encoding, text the library hands back as it received it survives intact.
    const QString text = QStringLiteral("example_media/M\u00fcsik %1.spc").arg(42);
    MixerBinding::Mix_LoadWAV_VB6(text);
    const std::string logged = standin.takeCalls().at(0);
    EXPECT_EQ(logged.rfind("Mix_LoadWAV_VB6(\"example_media/M", 0), 0u) << logged;
    // Pass the same bytes back as an error text.
    const QByteArray bytes = [&] {
        std::string inner = logged.substr(logged.find('"') + 1);
        inner.pop_back();
        inner.pop_back();
        QByteArray out;
        for (size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 3 < inner.size() && inner[i + 1] == 'x') {
                out.append(static_cast<char>(std::stoi(inner.substr(i + 2, 2), nullptr, 16)));
                i += 3;
            } else {
                out.append(inner[i]);
            }
        }
        return out;
    }();
    standin.setError(bytes.constData());
    const QString back = MixerBinding::SDL_GetErrorVB6();
    if (QString::fromUtf8(nl_langinfo(CODESET)).contains(QLatin1String("ANSI_X3.4"))) {
        // Plain ASCII locale: the non-ASCII letter cannot cross, but nothing else is lost.
        EXPECT_EQ(back, QStringLiteral("example_media/M?sik 42.spc"));
    } else {
        EXPECT_EQ(back, text);
    }
}

// Every one of the 100 declarations looks up its own name: the 26 the stand-in exports reach
// it under that name, the others fail with a report naming exactly that entry.
TEST_F(BindingTest, EachDeclarationBindsItsOwnEntryName) {
    using namespace MixerBinding;
    ThrowingFatalHandler throwing;
    char buffer[8] = {};
    const QString path = QStringLiteral("x");
    const std::vector<std::pair<const char*, std::function<void()>>> declarations = {
        {"Mix_InitVB6", [] { Mix_InitVB6(); }},
        {"SDL_InitAudio", [] { SDL_InitAudio(); }},
        {"SDL_QuitVB6", [] { SDL_QuitVB6(); }},
        {"SDL_GetErrorVB6", [] { SDL_GetErrorVB6(); }},
        {"Mix_Quit", [] { Mix_Quit(); }},
        {"Mix_OpenAudioVB6", [] { Mix_OpenAudioVB6(1, 2, 3, 4); }},
        {"Mix_AllocateChannels", [] { Mix_AllocateChannels(1); }},
        {"Mix_LoadMUS", [&] { Mix_LoadMUS(path); }},
        {"Mix_LoadWAV_VB6", [&] { Mix_LoadWAV_VB6(path); }},
        {"Mix_FreeChunk", [] { Mix_FreeChunk(1); }},
        {"Mix_FreeMusic", [] { Mix_FreeMusic(1); }},
        {"Mix_ReserveChannels", [] { Mix_ReserveChannels(1); }},
        {"Mix_PlayChannelTimed", [] { Mix_PlayChannelTimed(1, 2, 3, 4); }},
        {"Mix_PlayChannelTimedVolume", [] { Mix_PlayChannelTimedVolume(1, 2, 3, 4, 5); }},
        {"Mix_PlayMusic", [] { Mix_PlayMusic(1, 2); }},
        {"Mix_FadeInMusic", [] { Mix_FadeInMusic(1, 2, 3); }},
        {"Mix_VolumeMusic", [] { Mix_VolumeMusic(1); }},
        {"Mix_HaltChannel", [] { Mix_HaltChannel(1); }},
        {"Mix_HaltMusic", [] { Mix_HaltMusic(); }},
        {"Mix_FadeOutMusic", [] { Mix_FadeOutMusic(1); }},
        {"Mix_PauseMusic", [] { Mix_PauseMusic(); }},
        {"Mix_ResumeMusic", [] { Mix_ResumeMusic(); }},
        {"Mix_PausedMusic", [] { Mix_PausedMusic(); }},
        {"Mix_PlayingMusic", [] { Mix_PlayingMusic(); }},
        {"Mix_CloseAudio", [] { Mix_CloseAudio(); }},
        {"Mix_VORNEX_setCustomBankFile", [&] { Mix_VORNEX_setCustomBankFile(path); }},
        {"Mix_LoadWAV_RW", [] { Mix_LoadWAV_RW(1, 2); }},
        {"Mix_LoadMUS_RW", [] { Mix_LoadMUS_RW(1, 2); }},
        {"Mix_LoadMUS_RW_ARG", [&] { Mix_LoadMUS_RW_ARG(1, 2, path); }},
        {"Mix_LoadMUS_RW_GME", [] { Mix_LoadMUS_RW_GME(1, 2, 3); }},
        {"Mix_LoadMUSType_RW", [] { Mix_LoadMUSType_RW(1, 2, 3); }},
        {"Mix_LoadMUSType_RW_ARG", [&] { Mix_LoadMUSType_RW_ARG(1, 2, 3, path); }},
        {"Mix_GetNumChunkDecoders", [] { Mix_GetNumChunkDecoders(); }},
        {"Mix_GetChunkDecoder", [] { Mix_GetChunkDecoder(1); }},
        {"Mix_GetNumMusicDecoders", [] { Mix_GetNumMusicDecoders(); }},
        {"Mix_GetMusicDecoder", [] { Mix_GetMusicDecoder(1); }},
        {"Mix_GetMusicType", [] { Mix_GetMusicType(1); }},
        {"Mix_GetMusicTitle", [] { Mix_GetMusicTitle(1); }},
        {"Mix_GetMusicTitleTag", [] { Mix_GetMusicTitleTag(1); }},
        {"Mix_GetMusicArtistTag", [] { Mix_GetMusicArtistTag(1); }},
        {"Mix_GetMusicAlbumTag", [] { Mix_GetMusicAlbumTag(1); }},
        {"Mix_GetMusicCopyrightTag", [] { Mix_GetMusicCopyrightTag(1); }},
        {"Mix_SetPanning", [] { Mix_SetPanning(1, 2, 3); }},
        {"Mix_SetPosition", [] { Mix_SetPosition(1, 2, 3); }},
        {"Mix_SetDistance", [] { Mix_SetDistance(1, 2); }},
        {"Mix_SetReverseStereo", [] { Mix_SetReverseStereo(1, 2); }},
        {"Mix_GroupChannel", [] { Mix_GroupChannel(1, 2); }},
        {"Mix_GroupChannels", [] { Mix_GroupChannels(1, 2, 3); }},
        {"Mix_GroupAvailable", [] { Mix_GroupAvailable(1); }},
        {"Mix_GroupCount", [] { Mix_GroupCount(1); }},
        {"Mix_GroupOldest", [] { Mix_GroupOldest(1); }},
        {"Mix_GroupNewer", [] { Mix_GroupNewer(1); }},
        {"Mix_FadeInMusicPos", [] { Mix_FadeInMusicPos(1, 2, 3, 4.0); }},
        {"Mix_FadeInChannelTimed", [] { Mix_FadeInChannelTimed(1, 2, 3, 4, 5); }},
        {"Mix_FadeInChannelTimedVolume", [] { Mix_FadeInChannelTimedVolume(1, 2, 3, 4, 5, 6); }},
        {"Mix_Volume", [] { Mix_Volume(1, 2); }},
        {"Mix_VolumeChunk", [] { Mix_VolumeChunk(1, 2); }},
        {"Mix_HaltGroup", [] { Mix_HaltGroup(1); }},
        {"Mix_ExpireChannel", [] { Mix_ExpireChannel(1, 2); }},
        {"Mix_FadeOutChannel", [] { Mix_FadeOutChannel(1, 2); }},
        {"Mix_FadeOutGroup", [] { Mix_FadeOutGroup(1, 2); }},
        {"Mix_FadingMusic", [] { Mix_FadingMusic(); }},
        {"Mix_FadingChannel", [] { Mix_FadingChannel(1); }},
        {"Mix_Pause", [] { Mix_Pause(1); }},
        {"Mix_Resume", [] { Mix_Resume(1); }},
        {"Mix_Paused", [] { Mix_Paused(1); }},
        {"Mix_RewindMusic", [] { Mix_RewindMusic(); }},
        {"Mix_SetMusicPosition", [] { Mix_SetMusicPosition(1.0); }},
        {"Mix_Playing", [] { Mix_Playing(1); }},
        {"Mix_GetChunk", [] { Mix_GetChunk(1); }},
        {"MIX_Timidity_addToPathList", [&] { MIX_Timidity_addToPathList(path); }},
        {"MIX_VORNEX_getTotalBanks", [] { MIX_VORNEX_getTotalBanks(); }},
        {"MIX_VORNEX_getBankName", [] { MIX_VORNEX_getBankName(1); }},
        {"MIX_VORNEX_getBankID", [] { MIX_VORNEX_getBankID(); }},
        {"MIX_VORNEX_setBankID", [] { MIX_VORNEX_setBankID(1); }},
        {"MIX_VORNEX_getTremolo", [] { MIX_VORNEX_getTremolo(); }},
        {"MIX_VORNEX_setTremolo", [] { MIX_VORNEX_setTremolo(1); }},
        {"MIX_VORNEX_getVibrato", [] { MIX_VORNEX_getVibrato(); }},
        {"MIX_VORNEX_setVibrato", [] { MIX_VORNEX_setVibrato(1); }},
        {"MIX_VORNEX_getScaleMod", [] { MIX_VORNEX_getScaleMod(); }},
        {"MIX_VORNEX_setScaleMod", [] { MIX_VORNEX_setScaleMod(1); }},
        {"Mix_VORNEX_getAdLibMode", [] { Mix_VORNEX_getAdLibMode(); }},
        {"Mix_VORNEX_setAdLibMode", [] { Mix_VORNEX_setAdLibMode(1); }},
        {"Mix_VORNEX_getLogarithmicVolumes", [] { Mix_VORNEX_getLogarithmicVolumes(); }},
        {"Mix_VORNEX_setLogarithmicVolumes", [] { Mix_VORNEX_setLogarithmicVolumes(1); }},
        {"Mix_VORNEX_getVolumeModel", [] { Mix_VORNEX_getVolumeModel(); }},
        {"Mix_VORNEX_setVolumeModel", [] { Mix_VORNEX_setVolumeModel(1); }},
        {"MIX_VORNEX_setSetDefaults", [] { MIX_VORNEX_setSetDefaults(); }},
        {"Mix_ZUNDRA_setCustomBankFile", [&] { Mix_ZUNDRA_setCustomBankFile(path); }},
        {"MIX_SetMidiDevice", [] { MIX_SetMidiDevice(1); }},
        {"MIX_SetLockMIDIArgs", [] { MIX_SetLockMIDIArgs(1); }},
        {"SDL_RWFromFileVB6", [&] { SDL_RWFromFileVB6(path, path); }},
        {"SDL_RWFromMemVB6", [&] { SDL_RWFromMemVB6(buffer, 8); }},
        {"SDL_AllocRWVB6", [] { SDL_AllocRWVB6(); }},
        {"SDL_FreeRWVB6", [] { SDL_FreeRWVB6(1); }},
        {"SDL_RWseekVB6", [] { SDL_RWseekVB6(1, 2, 3); }},
        {"SDL_RWtellVB6", [] { SDL_RWtellVB6(1); }},
        {"SDL_RWreadVB6", [&] { SDL_RWreadVB6(1, buffer, 1, 8); }},
        {"SDL_RWwriteVB6", [&] { SDL_RWwriteVB6(1, buffer, 1, 8); }},
        {"SDL_RWcloseVB6", [] { SDL_RWcloseVB6(1); }},
    };
    ASSERT_EQ(declarations.size(), 100u);

    int exported = 0;
    for (const auto& [name, invoke] : declarations) {
        SCOPED_TRACE(name);
        if (standin.exports(name)) {
            ++exported;
            EXPECT_NO_THROW(invoke());
            const Calls calls = standin.takeCalls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].substr(0, calls[0].find('(')), name);
        } else {
            try {
                invoke();
                ADD_FAILURE() << "bound an entry the library does not export";
            } catch (const BindingFailure& failure) {
                const std::string message = failure.what();
                EXPECT_NE(message.find(std::string(" ") + name + " "), std::string::npos)
                    << message;
            }
            EXPECT_TRUE(standin.takeCalls().empty());
        }
    }
    EXPECT_EQ(exported, 26);
}

// Start-up binds exactly the entries it calls; nothing else is looked up.
[[noreturn]] void startUpAndReportBindings() {
    const QStringList before = MixerBinding::boundEntries();
    ATest window;
    window.show();
    const QStringList afterStartUp = MixerBinding::boundEntries();
    const QStringList expected = {"Mix_InitVB6", "SDL_InitAudio", "Mix_OpenAudioVB6",
                                  "Mix_VolumeMusic", "Mix_VORNEX_setCustomBankFile"};
    std::fprintf(stderr, "before=[%s] start-up=[%s]\n", qPrintable(before.join(',')),
                 qPrintable(afterStartUp.join(',')));
    window.close();
    std::_Exit(before.isEmpty() && afterStartUp == expected ? 0 : 1);
}

// Run in a fresh process, so that nothing has been bound before.
TEST_F(BindingTest, OnlyCalledEntriesAreEverLookedUp) {
    EXPECT_EXIT(startUpAndReportBindings(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
