// MixerBinding against the recording stand-in, which exports every operation of the library's C
// interface: names, argument passing, text conversion and binding on first use.
#include <gtest/gtest.h>
#include <langinfo.h>

#include <QApplication>
#include <QTest>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "ATest.h"
#include "BindingCalls.h"
#include "MixerBinding.h"
#include "TestSupport.h"

namespace {

using Calls = std::vector<std::string>;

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

// The 8-bit encodings the table of calls runs in.
struct Encoding {
    const char* name;
    const char* locale;  // null: the current one, where only ASCII is sure to cross
    bool ownLocale;      // made at build time into the test's own locale folder
    const char* utf8;    // the program's text
    const char* bytes;   // the same text in the locale's encoding
};

void PrintTo(const Encoding& encoding, std::ostream* out) { *out << encoding.name; }

// Bytes as the stand-in logs them.
std::string escaped(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

class EveryDeclaration : public BindingTest, public ::testing::WithParamInterface<Encoding> {};

// Every one of the 100 declarations reaches the entry of its own name with its arguments
// intact, and hands back that entry's answer: integers as they are, texts converted from the
// locale's encoding, a null text as an empty one.
TEST_P(EveryDeclaration, ReachesItsEntryWithItsArgumentsAndHandsBackItsAnswer) {
    const Encoding& encoding = GetParam();
    if (encoding.ownLocale) qputenv("LOCPATH", TAVREL_TEST_LOCPATH);
    std::optional<CtypeLocale> locale;
    if (encoding.locale) locale.emplace(encoding.locale);
    if (encoding.ownLocale) qunsetenv("LOCPATH");
    if (locale && !locale->ok()) GTEST_SKIP() << "no locale " << encoding.locale;

    const QString text = QString::fromUtf8(encoding.utf8);
    char buffer[16] = {};
    const std::vector<BindingCall> calls = bindingCalls(text, escaped(encoding.bytes), buffer);
    ASSERT_EQ(calls.size(), 100u);
    int voids = 0, integers = 0, texts = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const BindingCall& call = calls[i];
        SCOPED_TRACE(call.entry);
        // A different answer for every entry, every other one negative.
        const int32_t answer = (i % 2 ? -1 : 1) * (1000 + static_cast<int32_t>(i));
        standin.set(call.entry, answer);
        standin.setText(call.entry, encoding.bytes);
        const BindingResult result = call.invoke();
        EXPECT_EQ(standin.takeCalls(), Calls{call.logged});
        if (const auto* value = std::get_if<int32_t>(&result)) {
            ++integers;
            EXPECT_EQ(*value, answer);
        } else if (const auto* value = std::get_if<QString>(&result)) {
            ++texts;
            EXPECT_EQ(value->toStdString(), encoding.utf8);
            standin.setText(call.entry, nullptr);
            const BindingResult none = call.invoke();
            EXPECT_EQ(standin.takeCalls(), Calls{call.logged});
            EXPECT_TRUE(std::get<QString>(none).isEmpty());
        } else {
            ++voids;
        }
    }
    // As many of each kind as tavrel_vb.h declares: no call in the table drops its result.
    EXPECT_EQ(voids, 20);
    EXPECT_EQ(texts, 9);
    EXPECT_EQ(integers, 71);
    // All are bound now, each under its own name, and the table is in declaration order.
    Calls bound, names;
    for (const QString& name : MixerBinding::boundEntries()) bound.push_back(name.toStdString());
    for (const BindingCall& call : calls) names.push_back(call.entry);
    EXPECT_EQ(bound, names);
}

INSTANTIATE_TEST_SUITE_P(
    Binding, EveryDeclaration,
    ::testing::Values(Encoding{"Ascii", nullptr, false, "example_media/spy_game.spc",
                               "example_media/spy_game.spc"},
                      Encoding{"Utf8", "C.UTF-8", false,
                               "example_media/Gr\u00fc\u00dfe caf\u00e9 \u20ac.ogg",
                               "example_media/Gr\xc3\xbc\xc3\x9f"
                               "e caf\xc3\xa9 \xe2\x82\xac.ogg"},
                      Encoding{"Latin1", "de_DE.ISO-8859-1", true,
                               "example_media/Gr\u00fc\u00dfe caf\u00e9.ogg",
                               "example_media/Gr\xfc\xdf"
                               "e caf\xe9.ogg"}),
    [](const ::testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

// Start-up binds exactly the entries it calls; nothing else is looked up.
[[noreturn]] void startUpAndReportBindings() {
    const QStringList before = MixerBinding::boundEntries();
    ATest window;
    window.show();
    const bool started = QTest::qWaitFor([&] { return !window.startUpPending(); });
    const QStringList afterStartUp = MixerBinding::boundEntries();
    const QStringList expected = {"Mix_InitVB6", "SDL_InitAudio", "Mix_OpenAudioVB6",
                                  "Mix_VolumeMusic", "Mix_VORNEX_setCustomBankFile"};
    std::fprintf(stderr, "before=[%s] start-up=[%s]\n", qPrintable(before.join(',')),
                 qPrintable(afterStartUp.join(',')));
    window.close();
    std::_Exit(started && before.isEmpty() && afterStartUp == expected ? 0 : 1);
}

// Run in a fresh process, so that nothing has been bound before.
TEST_F(BindingTest, OnlyCalledEntriesAreEverLookedUp) {
    EXPECT_EXIT(startUpAndReportBindings(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
