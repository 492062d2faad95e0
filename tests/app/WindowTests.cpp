// The test window driven through its real controls, calling the recording stand-in through
// the real binding: each event must produce exactly its sequence of library calls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ATest.h"
#include "TestSupport.h"

namespace {

using Calls = std::vector<std::string>;

// Only the first entry is called when the window is shown; the other four follow once start-up
// finishes after the window is exposed.
const Calls kStartUp = {
    "SDL_InitAudio()",
    "Mix_InitVB6()",
    "Mix_OpenAudioVB6(44100, 0, 2, 2048)",
    "Mix_VolumeMusic(64)",
    "Mix_VORNEX_setCustomBankFile(\"./example_media/Wolfinstein.zbnk\")",
};

// The teardown after a successful start-up when no effects are loaded; loaded chunks are freed
// before these three calls.
const Calls kShutdown = {"Mix_CloseAudio()", "Mix_Quit()", "SDL_QuitVB6()"};

// Four effect loads followed by the channel setup; the tests expect the four handles to come back
// as 201 to 204.
const Calls kLoadEffects = {
    "Mix_LoadWAV_VB6(\"example_media/grab.ogg\")",
    "Mix_LoadWAV_VB6(\"example_media/climbing.ogg\")",
    "Mix_LoadWAV_VB6(\"example_media/smash.ogg\")",
    "Mix_LoadWAV_VB6(\"example_media/coin.ogg\")",
    "Mix_AllocateChannels(32)",
    "Mix_ReserveChannels(4)",
};

// These stay enabled whether or not effects are loaded.
const char* const kMusicButtons[] = {"PlayMus1", "PlayMus2", "FadeIn1", "FadeIn2",
                                     "FadeOut1", "FadeOut2", "Pause",   "Stop"};
// Enabled only while effects are loaded; InitChunks always has the opposite state.
const char* const kEffectButtons[] = {"UnloadSFXes", "sfx1n", "sfx2n", "sfx3n", "sfx4n",
                                      "sfx1a",       "sfx2a", "sfx3a", "sfx4a", "ShutUpSFX"};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The binding and StandIn open the same file by the same name, so resetting here clears
        // settings and the log left by the previous test.
        ASSERT_TRUE(standin.loaded()) << "the recording stand-in must be on LD_LIBRARY_PATH";
        standin.reset();
    }

    // Destroys the window before the watcher and StandIn members go, so anything it calls while
    // closing still reaches a live library wrapper.
    void TearDown() override { window.reset(); }

    // Creates and shows the window and lets start-up finish once it is on screen.
    void open() {
        window = std::make_unique<ATest>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // startUpPending() turns false only once the deferred part of start-up has run, so callers
        // see the full start-up sequence already logged.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->startUpPending(); }));
    }

    QPushButton* button(const char* name) {
        auto* found = window->findChild<QPushButton*>(QString::fromLatin1(name));
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    QScrollBar* volume() { return window->findChild<QScrollBar*>(QStringLiteral("Volume")); }

    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }

    QString pauseCaption() { return button("Pause")->text(); }

    // Brings the Pause caption to "Resume" through the toggle itself.
    void pauseMusic() {
        // With paused 0 and playing 1 the toggle pauses and sets "Resume"; takeCalls then drops
        // its three calls so callers start with an empty log.
        standin.set("Mix_PausedMusic", 0);
        standin.set("Mix_PlayingMusic", 1);
        click("Pause");
        ASSERT_EQ(pauseCaption(), QStringLiteral("Resume"));
        standin.takeCalls();
    }

    void expectEffectControls(bool loaded) {
        // InitChunks is enabled exactly when effects are not loaded; loaded is true after
        // InitChunks and false after UnloadSFXes.
        EXPECT_EQ(button("InitChunks")->isEnabled(), !loaded);
        for (const char* name : kEffectButtons)
            EXPECT_EQ(button(name)->isEnabled(), loaded) << name;
        for (const char* name : kMusicButtons) EXPECT_TRUE(button(name)->isEnabled()) << name;
        EXPECT_TRUE(volume()->isEnabled());
    }

    StandIn standin;
    BoxWatcher boxes;
    std::unique_ptr<ATest> window;
};

// The audio subsystem starts before the window shows, so that its failure is reported first;
// the device and music follow once the window is on screen.
TEST_F(WindowTest, StartUpInitialisesAudioBeforeTheWindowShowsAndOpensItOnceShown) {
    window = std::make_unique<ATest>();
    // Constructing the window alone must not touch the library.
    EXPECT_TRUE(standin.takeCalls().empty()) << "nothing is called before the window is shown";
    window->show();
    EXPECT_EQ(standin.takeCalls(), Calls(kStartUp.begin(), kStartUp.begin() + 1));
    EXPECT_TRUE(window->startUpPending());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->startUpPending(); }));
    // The four remaining calls arrive only after the window has been exposed and the pending
    // start-up has run.
    EXPECT_EQ(standin.takeCalls(), Calls(kStartUp.begin() + 1, kStartUp.end()));
    EXPECT_TRUE(boxes.boxes.empty());
    expectEffectControls(false);

    // Hiding and showing again must not run start-up a second time.
    window->hide();
    window->show();
    QTest::qWait(50);
    EXPECT_TRUE(standin.takeCalls().empty()) << "start-up runs once";
}

// Whatever the window is asked to do before it has been painted finds start-up finished first.
TEST_F(WindowTest, ControlsAndCloseBeforeTheFirstPaintFinishStartUpFirst) {
    // rest is start-up without SDL_InitAudio, which show() has already made; each action comes
    // before the first paint, so rest must run before the action's own calls.
    const Calls rest(kStartUp.begin() + 1, kStartUp.end());
    auto then = [](Calls calls, const Calls& more) {
        calls.insert(calls.end(), more.begin(), more.end());
        return calls;
    };
    struct Case {
        const char* name;
        std::function<void()> act;
        Calls calls;
    };
    const Case cases[] = {
        {"click", [this] { click("FadeOut1"); }, then(rest, {"Mix_FadeOutMusic(3000)"})},
        // Start-up reads the volume as the key has already set it.
        {"key",
         [this] { QTest::keyClick(volume(), Qt::Key_End); },
         {"Mix_InitVB6()", "Mix_OpenAudioVB6(44100, 0, 2, 2048)", "Mix_VolumeMusic(128)",
          "Mix_VORNEX_setCustomBankFile(\"./example_media/Wolfinstein.zbnk\")",
          "Mix_VolumeMusic(128)"}},
        {"close", [this] { window->close(); }, then(rest, kShutdown)},
    };
    for (const Case& c : cases) {
        // Replacing the window destroys the previous one; takeCalls then drops whatever that
        // produced together with SDL_InitAudio from show().
        window = std::make_unique<ATest>();
        window->show();
        standin.takeCalls();
        c.act();
        EXPECT_EQ(standin.takeCalls(), c.calls) << c.name;
        EXPECT_FALSE(window->startUpPending()) << c.name;
        // Running the event loop gives a still-queued start-up its chance; any call made now would
        // mean it ran a second time.
        QTest::qWait(20);
        EXPECT_TRUE(standin.takeCalls().empty()) << c.name << ": start-up ran twice";
    }
}

// error is what the library answers from SDL_GetErrorVB6; boxText is the text the box must show,
// the same bytes after "SDL Error: ".
struct StartUpFailure {
    const char* name;
    const char* error;
    const char* boxText;
};

// Prints only the name, so gtest messages show the case rather than a dump of the pointers.
void PrintTo(const StartUpFailure& c, std::ostream* out) { *out << c.name; }

class StartUpFailureTest : public WindowTest,
                           public ::testing::WithParamInterface<StartUpFailure> {};

TEST_P(StartUpFailureTest, ShowsTheErrorBoxFirstThenAWorkingWindow) {
    // A -1 answer from SDL_InitAudio fails start-up, after which only the error text is asked for.
    standin.set("SDL_InitAudio", -1);
    standin.setError(GetParam().error);
    open();

    // No device, volume or bank calls follow the failure; start-up stops after reading the error.
    EXPECT_EQ(standin.takeCalls(), (Calls{"SDL_InitAudio()", "SDL_GetErrorVB6()"}));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    const SeenBox& box = boxes.boxes.front();
    EXPECT_EQ(box.title, QStringLiteral("Tavrel_test"));
    EXPECT_EQ(box.text, QString::fromUtf8(GetParam().boxText));
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.standardButtons, QMessageBox::Ok);
    EXPECT_EQ(box.buttonCount, 1);
    // The watcher records the box while the window is still hidden, so the report comes before the
    // window.
    EXPECT_FALSE(box.windowVisible) << "the box comes before the window";
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tavrel test"));

    EXPECT_TRUE(window->isVisible());
    expectEffectControls(false);
    // The controls still call into the (uninitialised) library.
    click("FadeOut2");
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_FadeOutMusic(3000)"}));

    window->close();
    // Closing still runs the full teardown, because start-up was attempted even though it failed.
    EXPECT_EQ(standin.takeCalls(), kShutdown);
}

// The error text reaches the box unchanged: an empty text still gets the prefix, and markup and
// ampersands are kept as typed.
INSTANTIATE_TEST_SUITE_P(Errors, StartUpFailureTest,
                         ::testing::Values(StartUpFailure{"WithText", "No available audio device",
                                                          "SDL Error: No available audio device"},
                                           StartUpFailure{"EmptyText", "", "SDL Error: "},
                                           StartUpFailure{"Markup", "<b>bold</b> & more",
                                                          "SDL Error: <b>bold</b> & more"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first start frees handle 0 because nothing is loaded yet; each later start frees the
// previous load's handle. The expected handles go up by one per load, 101 to 105, so the start
// after Stop gets 106.
TEST_F(WindowTest, MusicButtonsReplaceTheLoadedPieceEachTime) {
    open();
    standin.takeCalls();

    struct Step {
        const char* button;
        Calls calls;
    };
    const Step steps[] = {
        {"PlayMus1",
         {"Mix_HaltMusic()", "Mix_FreeMusic(0)", "Mix_LoadMUS(\"example_media/spy_game.spc\")",
          "Mix_PlayMusic(101, -1)"}},
        {"PlayMus2",
         {"Mix_HaltMusic()", "Mix_FreeMusic(101)", "Mix_LoadMUS(\"example_media/iceow_2.mid\")",
          "Mix_PlayMusic(102, -1)"}},
        {"PlayMus2",
         {"Mix_HaltMusic()", "Mix_FreeMusic(102)", "Mix_LoadMUS(\"example_media/iceow_2.mid\")",
          "Mix_PlayMusic(103, -1)"}},
        {"FadeIn1",
         {"Mix_HaltMusic()", "Mix_FreeMusic(103)", "Mix_LoadMUS(\"example_media/spy_game.spc\")",
          "Mix_FadeInMusic(104, -1, 3000)"}},
        {"FadeIn2",
         {"Mix_HaltMusic()", "Mix_FreeMusic(104)", "Mix_LoadMUS(\"example_media/iceow_2.mid\")",
          "Mix_FadeInMusic(105, -1, 3000)"}},
        {"FadeOut1", {"Mix_FadeOutMusic(3000)"}},
        {"FadeOut2", {"Mix_FadeOutMusic(3000)"}},
        {"Stop", {"Mix_HaltMusic()"}},
        // Stop keeps the piece loaded; the next start releases it.
        {"PlayMus1",
         {"Mix_HaltMusic()", "Mix_FreeMusic(105)", "Mix_LoadMUS(\"example_media/spy_game.spc\")",
          "Mix_PlayMusic(106, -1)"}},
    };
    for (const Step& step : steps) {
        click(step.button);
        EXPECT_EQ(standin.takeCalls(), step.calls) << step.button;
    }
}

// loads_fail makes the load answer 0; that 0 is still played and then freed by the next start, as
// the expected calls show.
TEST_F(WindowTest, FailedMusicLoadIsPlayedAndFreedAsZero) {
    open();
    standin.takeCalls();
    standin.set("loads_fail", 1);
    click("FadeIn2");
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_HaltMusic()", "Mix_FreeMusic(0)",
                                          "Mix_LoadMUS(\"example_media/iceow_2.mid\")",
                                          "Mix_FadeInMusic(0, -1, 3000)"}));
    click("PlayMus1");
    EXPECT_EQ(standin.takeCalls(),
              (Calls{"Mix_HaltMusic()", "Mix_FreeMusic(0)",
                     "Mix_LoadMUS(\"example_media/spy_game.spc\")", "Mix_PlayMusic(0, -1)"}));
    // A start resets the caption to "Pause" even when its load failed.
    EXPECT_EQ(pauseCaption(), QStringLiteral("Pause"));
}

TEST_F(WindowTest, StartingOrStoppingMusicResetsThePauseCaptionFadingOutDoesNot) {
    open();
    struct Case {
        const char* button;
        const char* caption;
    };
    // Starting or stopping music resets the caption to "Pause"; fading out leaves "Resume" in
    // place.
    const Case cases[] = {{"PlayMus1", "Pause"}, {"PlayMus2", "Pause"}, {"FadeIn1", "Pause"},
                          {"FadeIn2", "Pause"},  {"Stop", "Pause"},     {"FadeOut1", "Resume"},
                          {"FadeOut2", "Resume"}};
    for (const Case& c : cases) {
        // pauseMusic brings the caption back to "Resume" before every click, so each case starts
        // from the same state.
        pauseMusic();
        click(c.button);
        EXPECT_EQ(pauseCaption(), QString::fromLatin1(c.caption)) << c.button;
    }
}

// paused and playing are what the library answers to Mix_PausedMusic and Mix_PlayingMusic for the
// click under test.
struct PauseCase {
    const char* name;
    bool startResumed;  // caption "Resume" before the click
    int paused;
    int playing;
    Calls calls;
    const char* caption;
};

void PrintTo(const PauseCase& c, std::ostream* out) { *out << c.name; }

class PauseToggleTest : public WindowTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseToggleTest, AsksBothStatesThenPausesResumesOrDoesNothing) {
    const PauseCase& c = GetParam();
    open();
    if (c.startResumed) pauseMusic();
    standin.takeCalls();
    // Set after pauseMusic, which leaves its own answers in place.
    standin.set("Mix_PausedMusic", c.paused);
    standin.set("Mix_PlayingMusic", c.playing);
    click("Pause");
    EXPECT_EQ(standin.takeCalls(), c.calls);
    EXPECT_EQ(pauseCaption(), QString::fromLatin1(c.caption));
}

// The toggle always asks both states first and pauses only when music is playing and not paused.
// Otherwise it asks the paused state again and resumes if paused. When neither holds it calls
// nothing more and leaves the caption as it was: "Pause" in Idle, "Resume" in IdleKeepsResume.
INSTANTIATE_TEST_SUITE_P(
    Cases, PauseToggleTest,
    ::testing::Values(PauseCase{"Playing",
                                false,
                                0,
                                1,
                                {"Mix_PausedMusic()", "Mix_PlayingMusic()", "Mix_PauseMusic()"},
                                "Resume"},
                      PauseCase{"Paused",
                                true,
                                1,
                                0,
                                {"Mix_PausedMusic()", "Mix_PlayingMusic()", "Mix_PausedMusic()",
                                 "Mix_ResumeMusic()"},
                                "Pause"},
                      // The library reports paused music as still playing.
                      PauseCase{"PausedAndPlaying",
                                true,
                                1,
                                1,
                                {"Mix_PausedMusic()", "Mix_PlayingMusic()", "Mix_PausedMusic()",
                                 "Mix_ResumeMusic()"},
                                "Pause"},
                      PauseCase{"Idle",
                                false,
                                0,
                                0,
                                {"Mix_PausedMusic()", "Mix_PlayingMusic()", "Mix_PausedMusic()"},
                                "Pause"},
                      PauseCase{"IdleKeepsResume",
                                true,
                                0,
                                0,
                                {"Mix_PausedMusic()", "Mix_PlayingMusic()", "Mix_PausedMusic()"},
                                "Resume"}),
    [](const auto& info) { return std::string(info.param.name); });

// Geometry of a part of the scroll bar, as its style draws it.
QRect scrollBarPart(QScrollBar* bar, QStyle::SubControl part) {
    // Fills the option as the scroll bar would for painting, so subControlRect gives the same
    // rectangles the bar uses for hit testing.
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar->orientation();
    option.state |= QStyle::State_Horizontal;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
}

void sendMouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
    // Moves carry no button of their own; press and release carry the left button, and buttons
    // gives the state after the event.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(pos), QPointF(widget->mapToGlobal(pos)), button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Press and release without running the event loop in between, so that the scroll bar's
// auto-repeat never fires.
void clickAt(QWidget* widget, QPoint pos) {
    // sendEvent delivers each event at once, so the release arrives before any timer can run.
    sendMouse(widget, QEvent::MouseButtonPress, pos, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseButtonRelease, pos, Qt::NoButton);
}

TEST_F(WindowTest, VolumeChangesOnlyWhenAChangeIsComplete) {
    open();
    standin.takeCalls();
    QScrollBar* bar = volume();

    // The add-line arrow steps once from 64 to 65.
    clickAt(bar, scrollBarPart(bar, QStyle::SC_ScrollBarAddLine).center());
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_VolumeMusic(65)"}));
    clickAt(bar, scrollBarPart(bar, QStyle::SC_ScrollBarSubLine).center());
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_VolumeMusic(64)"}));

    const QRect subPage = scrollBarPart(bar, QStyle::SC_ScrollBarSubPage);
    ASSERT_TRUE(subPage.isValid());
    // Clicking one pixel inside the left edge of the track stays clear of the thumb; the expected
    // call shows 64 going down to 63.
    clickAt(bar, QPoint(subPage.left() + 1, subPage.center().y()));
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_VolumeMusic(63)"}));

    QTest::keyClick(bar, Qt::Key_Right);
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_VolumeMusic(64)"}));
    QTest::keyClick(bar, Qt::Key_Left);
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_VolumeMusic(63)"}));
    // Ends at 64, the start value the drag checks below compare against.
    QTest::keyClick(bar, Qt::Key_Right);
    standin.takeCalls();

    // Dragging the thumb says nothing until it is let go.
    const QPoint grab = scrollBarPart(bar, QStyle::SC_ScrollBarSlider).center();
    // During the drag sliderPosition follows the mouse while no volume call is made; the single
    // call comes with the release.
    sendMouse(bar, QEvent::MouseButtonPress, grab, Qt::LeftButton);
    for (int dx : {10, 30, 60, 90}) {
        sendMouse(bar, QEvent::MouseMove, grab + QPoint(dx, 0), Qt::LeftButton);
    }
    EXPECT_TRUE(standin.takeCalls().empty());
    EXPECT_GT(bar->sliderPosition(), 64);
    sendMouse(bar, QEvent::MouseButtonRelease, grab + QPoint(90, 0), Qt::NoButton);
    // Where the thumb lands depends on the style's geometry, so only a range up to 128 is checked
    // and the expected call is built from the value found.
    const int dropped = bar->value();
    EXPECT_GT(dropped, 64);
    EXPECT_LE(dropped, 128);
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_VolumeMusic(" + std::to_string(dropped) + ")"}));
}

TEST_F(WindowTest, EffectsLoadPlayHaltAndUnload) {
    open();
    standin.takeCalls();

    // Nothing to play before the effects are loaded.
    click("sfx1n");
    click("ShutUpSFX");
    EXPECT_TRUE(standin.takeCalls().empty());

    click("InitChunks");
    EXPECT_EQ(standin.takeCalls(), kLoadEffects);
    expectEffectControls(true);

    struct Step {
        const char* button;
        const char* call;
    };
    // The "n" buttons play on channels 0 to 3; the "a" buttons pass -1. Effect 1 always goes
    // through the volume form, 12 on its fixed channel and 128 on -1.
    const Step steps[] = {
        {"sfx1n", "Mix_PlayChannelTimedVolume(0, 201, 0, -1, 12)"},
        {"sfx2n", "Mix_PlayChannelTimed(1, 202, 0, -1)"},
        {"sfx3n", "Mix_PlayChannelTimed(2, 203, 0, -1)"},
        {"sfx4n", "Mix_PlayChannelTimed(3, 204, 0, -1)"},
        {"sfx1a", "Mix_PlayChannelTimedVolume(-1, 201, 0, -1, 128)"},
        {"sfx2a", "Mix_PlayChannelTimed(-1, 202, 0, -1)"},
        {"sfx3a", "Mix_PlayChannelTimed(-1, 203, 0, -1)"},
        {"sfx4a", "Mix_PlayChannelTimed(-1, 204, 0, -1)"},
        {"ShutUpSFX", "Mix_HaltChannel(-1)"},
    };
    for (const Step& step : steps) {
        click(step.button);
        EXPECT_EQ(standin.takeCalls(), Calls{step.call}) << step.button;
    }

    // Unloading frees the four handles in load order, then sets zero channels.
    click("UnloadSFXes");
    EXPECT_EQ(standin.takeCalls(),
              (Calls{"Mix_FreeChunk(201)", "Mix_FreeChunk(202)", "Mix_FreeChunk(203)",
                     "Mix_FreeChunk(204)", "Mix_AllocateChannels(0)"}));
    expectEffectControls(false);

    // A second load allocates and reserves afresh, with new handles.
    click("InitChunks");
    // The same calls as the first load; the handles go on counting, 205 to 208, so sfx4a plays
    // 208.
    Calls reload = kLoadEffects;
    EXPECT_EQ(standin.takeCalls(), reload);
    click("sfx4a");
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_PlayChannelTimed(-1, 208, 0, -1)"}));
    expectEffectControls(true);
}

// With loads_fail each load answers 0, yet the controls switch as after a good load and the
// buttons play handle 0.
TEST_F(WindowTest, FailedEffectLoadsLeaveZeroHandlesAndButtonsEnabled) {
    open();
    standin.takeCalls();
    standin.set("loads_fail", 1);
    click("InitChunks");
    EXPECT_EQ(standin.takeCalls(), kLoadEffects);
    expectEffectControls(true);
    click("sfx1a");
    click("sfx3n");
    EXPECT_EQ(standin.takeCalls(), (Calls{"Mix_PlayChannelTimedVolume(-1, 0, 0, -1, 128)",
                                          "Mix_PlayChannelTimed(2, 0, 0, -1)"}));
}

// Records the order in which the window's buttons change their enabled state.
class EnabledOrder : public QObject {
  public:
    std::vector<std::string> names;

  protected:
    // Returning false lets every event reach the button unchanged; the filter only watches.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) {
            names.push_back(watched->objectName().toStdString());
        }
        return false;
    }
};

// Loading and unloading change the buttons in the same order, InitChunks first and ShutUpSFX last.
TEST_F(WindowTest, EffectButtonsChangeStateInTheirFixedOrder) {
    open();
    EnabledOrder order;
    for (QPushButton* b : window->findChildren<QPushButton*>()) b->installEventFilter(&order);
    const std::vector<std::string> expected = {"InitChunks", "UnloadSFXes", "sfx1a",    "sfx2a",
                                               "sfx3a",      "sfx4a",       "sfx1n",    "sfx2n",
                                               "sfx3n",      "sfx4n",       "ShutUpSFX"};
    click("InitChunks");
    EXPECT_EQ(order.names, expected);
    order.names.clear();
    click("UnloadSFXes");
    EXPECT_EQ(order.names, expected);
}

// Library calls and control updates in the order they happen. Enabled states are seen as
// they change; a caption change is seen at the next library call or at the end of the
// handler, which places it exactly between the calls around it.
class Timeline : public QObject {
  public:
    // Takes a snapshot of each caption, so only later changes become events.
    Timeline(StandIn& standin, QWidget& window) : m_standin(standin) {
        m_buttons = window.findChildren<QPushButton*>();
        for (QPushButton* b : m_buttons) {
            b->installEventFilter(this);
            m_captions.push_back(b->text());
        }
        s_current = this;
        // The listener is a plain function pointer and cannot capture, so it reaches the Timeline
        // through s_current; captions are noted before the call so that a change made earlier
        // lands ahead of it.
        m_standin.setListener([](const char* call) {
            s_current->noteCaptions();
            s_current->events.emplace_back(call);
        });
    }
    // Clearing the listener before s_current keeps the library from calling through a pointer to a
    // destroyed Timeline.
    ~Timeline() override {
        m_standin.setListener(nullptr);
        s_current = nullptr;
    }

    // Everything since the last take, the end of the handler included.
    std::vector<std::string> take() {
        noteCaptions();
        m_standin.takeCalls();
        return std::exchange(events, {});
    }

    std::vector<std::string> events;

  protected:
    // Enabled changes arrive as they happen and carry the new state.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) {
            auto* widget = static_cast<QWidget*>(watched);
            events.push_back(widget->objectName().toStdString() +
                             (widget->isEnabled() ? " enabled" : " disabled"));
        }
        return false;
    }

  private:
    // Compares each caption with its last noted text and records only buttons whose text changed,
    // updating the snapshot.
    void noteCaptions() {
        for (qsizetype i = 0; i < m_buttons.size(); ++i) {
            if (m_buttons[i]->text() == m_captions[i]) continue;
            m_captions[i] = m_buttons[i]->text();
            events.push_back(m_buttons[i]->objectName().toStdString() + " reads \"" +
                             m_captions[i].toStdString() + "\"");
        }
    }

    // Only one Timeline may exist at a time, since the listener always uses this single pointer.
    static inline Timeline* s_current = nullptr;
    StandIn& m_standin;
    QList<QPushButton*> m_buttons;
    QStringList m_captions;
};

TEST_F(WindowTest, ControlUpdatesComeInTheirPlaceAmongTheCalls) {
    open();
    standin.takeCalls();
    Timeline timeline(standin, *window);

    // Pausing changes the caption after its last library call.
    const Calls pause = {"Mix_PausedMusic()", "Mix_PlayingMusic()", "Mix_PauseMusic()",
                         "Pause reads \"Resume\""};
    const Calls effectsOn = {"InitChunks disabled", "UnloadSFXes enabled", "sfx1a enabled",
                             "sfx2a enabled",       "sfx3a enabled",       "sfx4a enabled",
                             "sfx1n enabled",       "sfx2n enabled",       "sfx3n enabled",
                             "sfx4n enabled",       "ShutUpSFX enabled"};
    const Calls effectsOff = {"InitChunks enabled", "UnloadSFXes disabled", "sfx1a disabled",
                              "sfx2a disabled",     "sfx3a disabled",       "sfx4a disabled",
                              "sfx1n disabled",     "sfx2n disabled",       "sfx3n disabled",
                              "sfx4n disabled",     "ShutUpSFX disabled"};
    auto join = [](Calls a, const Calls& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Step {
        const char* button;
        int paused;
        int playing;
        Calls events;
    };
    // Starting or stopping resets the caption before its first call; resuming changes it after its
    // last call. For effects, all library calls come before the enabled changes.
    const Step steps[] = {
        {"Pause", 0, 1, pause},
        {"PlayMus1",
         0,
         1,
         {"Pause reads \"Pause\"", "Mix_HaltMusic()", "Mix_FreeMusic(0)",
          "Mix_LoadMUS(\"example_media/spy_game.spc\")", "Mix_PlayMusic(101, -1)"}},
        {"Pause", 0, 1, pause},
        {"Pause",
         1,
         0,
         {"Mix_PausedMusic()", "Mix_PlayingMusic()", "Mix_PausedMusic()", "Mix_ResumeMusic()",
          "Pause reads \"Pause\""}},
        {"Pause", 0, 1, pause},
        {"FadeIn2",
         0,
         1,
         {"Pause reads \"Pause\"", "Mix_HaltMusic()", "Mix_FreeMusic(101)",
          "Mix_LoadMUS(\"example_media/iceow_2.mid\")", "Mix_FadeInMusic(102, -1, 3000)"}},
        {"Pause", 0, 1, pause},
        {"Stop", 0, 1, {"Pause reads \"Pause\"", "Mix_HaltMusic()"}},
        {"InitChunks", 0, 0, join(kLoadEffects, effectsOn)},
        {"UnloadSFXes", 0, 0,
         join({"Mix_FreeChunk(201)", "Mix_FreeChunk(202)", "Mix_FreeChunk(203)",
               "Mix_FreeChunk(204)", "Mix_AllocateChannels(0)"},
              effectsOff)},
    };
    for (const Step& step : steps) {
        // Every step sets both answers, so no step depends on the previous one's settings.
        standin.set("Mix_PausedMusic", step.paused);
        standin.set("Mix_PlayingMusic", step.playing);
        click(step.button);
        EXPECT_EQ(timeline.take(), step.events) << step.button;
    }
}

TEST_F(WindowTest, ShutdownWithoutEffects) {
    open();
    // A loaded music piece is not freed at shutdown; the expected calls are the plain teardown.
    click("PlayMus1");
    standin.takeCalls();
    window->close();
    EXPECT_EQ(standin.takeCalls(), kShutdown);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowTest, ShutdownFreesLoadedEffectsFirst) {
    open();
    click("InitChunks");
    click("sfx2a");
    standin.takeCalls();
    window->close();
    // Loaded chunks are freed before audio is closed.
    EXPECT_EQ(standin.takeCalls(),
              (Calls{"Mix_FreeChunk(201)", "Mix_FreeChunk(202)", "Mix_FreeChunk(203)",
                     "Mix_FreeChunk(204)", "Mix_CloseAudio()", "Mix_Quit()", "SDL_QuitVB6()"}));
}

TEST_F(WindowTest, ShutdownAfterUnloadFreesNothingTwice) {
    open();
    click("InitChunks");
    click("UnloadSFXes");
    standin.takeCalls();
    window->close();
    // Chunks already freed by UnloadSFXes are not freed again.
    EXPECT_EQ(standin.takeCalls(), kShutdown);
}

// Closing can reach the window more than once (a second close() of a hidden window delivers
// another close event): the library is torn down once, and only if it was started.
TEST_F(WindowTest, ShutdownRunsOnceAndOnlyAfterStartUp) {
    window = std::make_unique<ATest>();
    // The window was never shown, so no start-up ran and there is nothing to stop.
    window->close();
    EXPECT_TRUE(standin.takeCalls().empty()) << "a window that never started stops nothing";

    window->show();
    // The click comes before the first paint, so start-up finishes first; takeCalls drops it and
    // the loads.
    click("InitChunks");
    standin.takeCalls();
    window->close();
    EXPECT_EQ(standin.takeCalls(),
              (Calls{"Mix_FreeChunk(201)", "Mix_FreeChunk(202)", "Mix_FreeChunk(203)",
                     "Mix_FreeChunk(204)", "Mix_CloseAudio()", "Mix_Quit()", "SDL_QuitVB6()"}));
    // Neither a second close of the hidden window nor another show and close calls the library
    // again.
    window->close();
    window->show();
    window->close();
    EXPECT_TRUE(standin.takeCalls().empty()) << "chunks freed and audio closed twice";
}

}  // namespace
