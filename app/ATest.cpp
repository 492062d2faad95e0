#include "ATest.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "AppIcon.h"
#include "MixerBinding.h"

using namespace MixerBinding;

namespace {

// The layout is kept in twips, 15 to a device-independent pixel (96 dpi); Qt scales
// device-independent pixels on high-density screens.
constexpr int kTwipsPerPixel = 15;

QRect twips(int left, int top, int width, int height) {
    return QRect(left / kTwipsPerPixel, top / kTwipsPerPixel, width / kTwipsPerPixel,
                 height / kTwipsPerPixel);
}

// Arial resolves to a metric-compatible face (Liberation Sans) where Arial itself is
// missing. Qt fonts cover all scripts, so no character set is chosen.
QFont windowFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(8.25);
    return font;
}

QFont headingFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(11.25);
    font.setBold(true);
    return font;
}

const QString kPiece1 = QStringLiteral("example_media/spy_game.spc");
const QString kPiece2 = QStringLiteral("example_media/iceow_2.mid");
const QString kBankFile = QStringLiteral("./example_media/Wolfinstein.zbnk");
const QString kEffect1 = QStringLiteral("example_media/grab.ogg");
const QString kEffect2 = QStringLiteral("example_media/climbing.ogg");
const QString kEffect3 = QStringLiteral("example_media/smash.ogg");
const QString kEffect4 = QStringLiteral("example_media/coin.ogg");

constexpr int32_t kLoopForever = -1;
constexpr int32_t kPlayOnce = 0;
constexpr int32_t kNoTimeLimit = -1;
constexpr int32_t kFadeMs = 3000;
constexpr int32_t kAnyFreeChannel = -1;
constexpr int32_t kAllChannels = -1;

}  // namespace

ATest::ATest(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ATest"));
    setWindowTitle(tr("Tavrel test"));
    // Decoding the 256-pixel image and handing it to the window system would hold the window's
    // first showing back by over a millisecond; it joins the icon once the window is painted.
    setWindowIcon(tavrelAppIcon(48));
    setFont(windowFont());
    resize(5130 / kTwipsPerPixel, 5055 / kTwipsPerPixel);

    createControls();
    connectControls();
    updateEffectControls();
}

void ATest::createControls() {
    // Tab positions of every control, labels included; sorted below into the focus chain.
    std::vector<std::pair<int, QWidget*>> tabOrder;

    auto label = [&](const char* name, const QString& text, QRect rect, int tab) {
        auto* widget = new QLabel(text, this);
        widget->setObjectName(QString::fromLatin1(name));
        widget->setTextFormat(Qt::PlainText);
        widget->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget->setAttribute(Qt::WA_TransparentForMouseEvents);
        widget->setGeometry(rect);
        tabOrder.emplace_back(tab, widget);
        return widget;
    };
    auto button = [&](const char* name, const QString& caption, QRect rect, int tab) {
        auto* widget = new QPushButton(caption, this);
        widget->setObjectName(QString::fromLatin1(name));
        widget->setGeometry(rect);
        tabOrder.emplace_back(tab, widget);
        return widget;
    };

    m_label5 = label("Label5", tr("MUSIC"), twips(240, 0, 1575, 255), 24);
    m_label5->setFont(headingFont());
    m_pause = button("Pause", tr("Pause"), twips(1800, 360, 1335, 375), 4);
    m_stop = button("Stop", tr("Stop"), twips(3240, 360, 1335, 375), 1);
    m_label1 = label("Label1", tr("Music volume"), twips(240, 840, 3135, 375), 3);

    m_volume = new QScrollBar(Qt::Horizontal, this);
    m_volume->setObjectName(QStringLiteral("Volume"));
    m_volume->setGeometry(twips(240, 1200, 4095, 255));
    m_volume->setRange(0, 128);
    m_volume->setValue(64);
    m_volume->setSingleStep(1);
    m_volume->setPageStep(1);
    // Report only completed changes: arrow and page clicks, keys, and the thumb's release.
    m_volume->setTracking(false);
    m_volume->setFocusPolicy(Qt::StrongFocus);
    // Qt's scroll bars invert key steps by default, which would make the Right key lower the
    // volume.
    m_volume->setInvertedControls(false);
    tabOrder.emplace_back(2, m_volume);

    m_playMus1 = button("PlayMus1", tr("Play spy_game.spc music"), twips(240, 1560, 2655, 375), 0);
    m_fadeIn1 = button("FadeIn1", tr("Fade IN"), twips(3000, 1560, 735, 375), 6);
    m_fadeOut1 = button("FadeOut1", tr("Fade Out"), twips(3840, 1560, 735, 375), 8);
    m_playMus2 = button("PlayMus2", tr("Play iceow_2.mid music"), twips(240, 2040, 2655, 375), 5);
    m_fadeIn2 = button("FadeIn2", tr("Fade IN"), twips(3000, 2040, 735, 375), 7);
    m_fadeOut2 = button("FadeOut2", tr("Fade Out"), twips(3840, 2040, 735, 375), 9);

    m_label2 = label("LAbel2", tr("SFX Chunks"), twips(240, 2640, 3375, 255), 10);
    m_label2->setFont(headingFont());
    m_initChunks = button("InitChunks", tr("Load SFX-es"), twips(240, 3000, 1455, 375), 11);
    m_unloadSfxes = button("UnloadSFXes", tr("Unload SFX-es"), twips(2040, 3000, 1695, 375), 23);

    m_label3 = label("Label3", tr("Single channel"), twips(360, 3600, 1095, 375), 12);
    m_label3->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_sfx1n = button("sfx1n", tr("1"), twips(1560, 3600, 375, 375), 14);
    m_sfx2n = button("sfx2n", tr("2"), twips(2040, 3600, 375, 375), 15);
    m_sfx3n = button("sfx3n", tr("3"), twips(2520, 3600, 375, 375), 16);
    m_sfx4n = button("sfx4n", tr("4"), twips(3000, 3600, 375, 375), 17);
    m_label6 = label("Label6",
                     tr("(Try to spam those buttons with lots of clicks and you will feel "
                        "difference!)"),
                     twips(3480, 3600, 1575, 855), 25);
    m_label6->setWordWrap(true);

    m_label4 = label("Label4", tr("Any Free"), twips(120, 4080, 1335, 375), 13);
    m_label4->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_sfx1a = button("sfx1a", tr("1"), twips(1560, 4080, 375, 375), 18);
    m_sfx2a = button("sfx2a", tr("2"), twips(2040, 4080, 375, 375), 19);
    m_sfx3a = button("sfx3a", tr("3"), twips(2520, 4080, 375, 375), 20);
    m_sfx4a = button("sfx4a", tr("4"), twips(3000, 4080, 375, 375), 21);
    m_shutUpSfx = button("ShutUpSFX", tr("Shut UP!"), twips(1560, 4560, 1815, 375), 22);

    // Labels hold places in the order but never take the focus.
    std::sort(tabOrder.begin(), tabOrder.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    QWidget* previous = nullptr;
    for (const auto& [tab, widget] : tabOrder) {
        if (widget->focusPolicy() == Qt::NoFocus) continue;
        if (previous) {
            setTabOrder(previous, widget);
        } else {
            widget->setFocus();
        }
        previous = widget;
    }
}

void ATest::connectControls() {
    // A handler that runs before the first paint finishes start-up first.
    auto handle = [this](auto* sender, auto signal, auto slot) {
        connect(sender, signal, this, &ATest::startAudio);
        connect(sender, signal, this, slot);
    };
    handle(m_playMus1, &QPushButton::clicked, &ATest::playMus1Click);
    handle(m_playMus2, &QPushButton::clicked, &ATest::playMus2Click);
    handle(m_fadeIn1, &QPushButton::clicked, &ATest::fadeIn1Click);
    handle(m_fadeIn2, &QPushButton::clicked, &ATest::fadeIn2Click);
    handle(m_fadeOut1, &QPushButton::clicked, &ATest::fadeOut1Click);
    handle(m_fadeOut2, &QPushButton::clicked, &ATest::fadeOut2Click);
    handle(m_pause, &QPushButton::clicked, &ATest::pauseClick);
    handle(m_stop, &QPushButton::clicked, &ATest::stopClick);
    handle(m_volume, &QScrollBar::valueChanged, &ATest::volumeChange);

    handle(m_initChunks, &QPushButton::clicked, &ATest::initChunksClick);
    handle(m_unloadSfxes, &QPushButton::clicked, &ATest::unloadSfxesClick);
    handle(m_sfx1n, &QPushButton::clicked, &ATest::sfx1nClick);
    handle(m_sfx2n, &QPushButton::clicked, &ATest::sfx2nClick);
    handle(m_sfx3n, &QPushButton::clicked, &ATest::sfx3nClick);
    handle(m_sfx4n, &QPushButton::clicked, &ATest::sfx4nClick);
    handle(m_sfx1a, &QPushButton::clicked, &ATest::sfx1aClick);
    handle(m_sfx2a, &QPushButton::clicked, &ATest::sfx2aClick);
    handle(m_sfx3a, &QPushButton::clicked, &ATest::sfx3aClick);
    handle(m_sfx4a, &QPushButton::clicked, &ATest::sfx4aClick);
    handle(m_shutUpSfx, &QPushButton::clicked, &ATest::shutUpSfxClick);
}

// Load runs once, after the controls exist and before the window first appears.
void ATest::setVisible(bool visible) {
    if (visible && m_stage == Stage::Created) {
        m_stage = Stage::Running;
        formLoad();
    }
    QWidget::setVisible(visible);
}

// Closing never gets cancelled; the library is torn down on the way out. A hidden window
// can be sent further close events; they find nothing left to tear down.
void ATest::closeEvent(QCloseEvent* event) {
    if (m_stage == Stage::Running) {
        m_stage = Stage::Closed;
        formUnload();
    }
    event->accept();
}

// Load opens the library and its audio subsystem before the window first appears, so that a
// missing library or audio subsystem is reported first; opening the device and setting up
// music take longer and wait until the window is on screen.
void ATest::formLoad() {
    m_chunksLoaded = false;
    m_chunk1 = 0;
    m_chunk2 = 0;
    m_chunk3 = 0;
    m_chunk4 = 0;

    if (SDL_InitAudio() < 0) {
        // Reported once; the window still opens and its controls call an unopened library,
        // which does no harm.
        QMessageBox box(QMessageBox::Warning, tr("Tavrel_test"),
                        tr("SDL Error: ") + SDL_GetErrorVB6(), QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    m_audioPending = true;
}

// The rest of Load, once: after the first paint, or first thing in any handler that runs
// before it.
void ATest::startAudio() {
    if (!m_audioPending) return;
    m_audioPending = false;
    Mix_InitVB6();
    // Format 0 leaves the sample format to the library.
    Mix_OpenAudioVB6(44100, 0, 2, 2048);
    Mix_VolumeMusic(m_volume->value());
    Mix_VORNEX_setCustomBankFile(kBankFile);
}

// The first paint of the window puts it on screen; the audio set-up follows once that has
// been flushed.
void ATest::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (m_audioPending) QTimer::singleShot(0, this, &ATest::startAudio);
    if (m_largeIconPending) {
        m_largeIconPending = false;
        QTimer::singleShot(0, this, [this] { setWindowIcon(tavrelAppIcon()); });
    }
}

void ATest::formUnload() {
    startAudio();
    if (m_chunksLoaded) {
        Mix_FreeChunk(m_chunk1);
        Mix_FreeChunk(m_chunk2);
        Mix_FreeChunk(m_chunk3);
        Mix_FreeChunk(m_chunk4);
    }
    Mix_CloseAudio();
    Mix_Quit();
    SDL_QuitVB6();
}

// Music panel.

// Whatever plays is cut off and released before the piece is loaded afresh; a failed load
// leaves a zero handle, which the library refuses to play without complaint.
void ATest::replacePiece(const QString& path) {
    m_pause->setText(tr("Pause"));
    Mix_HaltMusic();
    Mix_FreeMusic(m_curMusic);
    m_curMusic = Mix_LoadMUS(path);
}

void ATest::playPiece(const QString& path) {
    replacePiece(path);
    Mix_PlayMusic(m_curMusic, kLoopForever);
}

void ATest::fadeInPiece(const QString& path) {
    replacePiece(path);
    Mix_FadeInMusic(m_curMusic, kLoopForever, kFadeMs);
}

void ATest::playMus1Click() { playPiece(kPiece1); }
void ATest::playMus2Click() { playPiece(kPiece2); }
void ATest::fadeIn1Click() { fadeInPiece(kPiece1); }
void ATest::fadeIn2Click() { fadeInPiece(kPiece2); }
void ATest::fadeOut1Click() { Mix_FadeOutMusic(kFadeMs); }
void ATest::fadeOut2Click() { Mix_FadeOutMusic(kFadeMs); }

void ATest::pauseClick() {
    const int32_t paused = Mix_PausedMusic();
    const int32_t playing = Mix_PlayingMusic();
    if (paused == 0 && playing == 1) {
        Mix_PauseMusic();
        m_pause->setText(tr("Resume"));
    } else if (Mix_PausedMusic() == 1) {
        Mix_ResumeMusic();
        m_pause->setText(tr("Pause"));
    }
}

// The piece stays loaded; the next Play or Fade IN releases it.
void ATest::stopClick() {
    m_pause->setText(tr("Pause"));
    Mix_HaltMusic();
}

void ATest::volumeChange(int value) { Mix_VolumeMusic(static_cast<int32_t>(value)); }

// Sound-effect panel.

void ATest::initChunksClick() {
    m_chunk1 = Mix_LoadWAV_VB6(kEffect1);
    m_chunk2 = Mix_LoadWAV_VB6(kEffect2);
    m_chunk3 = Mix_LoadWAV_VB6(kEffect3);
    m_chunk4 = Mix_LoadWAV_VB6(kEffect4);
    // 32 channels; 0 to 3 are kept for the "Single channel" row, the rest are free for any.
    Mix_AllocateChannels(32);
    Mix_ReserveChannels(4);
    m_chunksLoaded = true;
    updateEffectControls();
}

void ATest::unloadSfxesClick() {
    Mix_FreeChunk(m_chunk1);
    m_chunk1 = 0;
    Mix_FreeChunk(m_chunk2);
    m_chunk2 = 0;
    Mix_FreeChunk(m_chunk3);
    m_chunk3 = 0;
    Mix_FreeChunk(m_chunk4);
    m_chunk4 = 0;
    Mix_AllocateChannels(0);
    m_chunksLoaded = false;
    updateEffectControls();
}

// Effect 1 carries a volume of its own for each play: quiet on its channel, full on any.
void ATest::sfx1nClick() { PlayChannelAtVolume(0, m_chunk1, kPlayOnce, 12); }
void ATest::sfx2nClick() { Mix_PlayChannelTimed(1, m_chunk2, kPlayOnce, kNoTimeLimit); }
void ATest::sfx3nClick() { Mix_PlayChannelTimed(2, m_chunk3, kPlayOnce, kNoTimeLimit); }
void ATest::sfx4nClick() { Mix_PlayChannelTimed(3, m_chunk4, kPlayOnce, kNoTimeLimit); }
void ATest::sfx1aClick() { PlayChannelAtVolume(kAnyFreeChannel, m_chunk1, kPlayOnce, 128); }
void ATest::sfx2aClick() {
    Mix_PlayChannelTimed(kAnyFreeChannel, m_chunk2, kPlayOnce, kNoTimeLimit);
}
void ATest::sfx3aClick() {
    Mix_PlayChannelTimed(kAnyFreeChannel, m_chunk3, kPlayOnce, kNoTimeLimit);
}
void ATest::sfx4aClick() {
    Mix_PlayChannelTimed(kAnyFreeChannel, m_chunk4, kPlayOnce, kNoTimeLimit);
}

// Stops every channel, the reserved ones included; music is not a channel.
void ATest::shutUpSfxClick() { Mix_HaltChannel(kAllChannels); }

// Load effects is usable exactly while they are not loaded, everything else in the panel
// exactly while they are.
void ATest::updateEffectControls() {
    m_initChunks->setEnabled(!m_chunksLoaded);
    for (QPushButton* button : {m_unloadSfxes, m_sfx1a, m_sfx2a, m_sfx3a, m_sfx4a, m_sfx1n, m_sfx2n,
                                m_sfx3n, m_sfx4n, m_shutUpSfx}) {
        button->setEnabled(m_chunksLoaded);
    }
}
