// ATest: the test window of the Tavrel mixer library, the program's only window.
//
// The upper panel plays two pieces of music (at once or faded in), fades them out, pauses,
// resumes and stops them and sets the music volume; the lower panel loads four sound effects,
// plays them on reserved or free channels, silences them and unloads them. Every call into
// the library goes through MixerBinding.
#pragma once

#include <QWidget>
#include <cstdint>

class QLabel;
class QPushButton;
class QScrollBar;

class ATest : public QWidget {
    Q_OBJECT

  public:
    explicit ATest(QWidget* parent = nullptr);

    void setVisible(bool visible) override;

    // Whether start-up still has to open the audio device and set up music: from the first
    // show until the window has first been painted, or a control or close is used before that.
    bool startUpPending() const { return m_audioPending; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void createControls();
    void connectControls();

    // Load and Unload of the window. Load's audio set-up waits until the window is on screen.
    void formLoad();
    void startAudio();
    void formUnload();

    // Music panel.
    void replacePiece(const QString& path);
    void playPiece(const QString& path);
    void fadeInPiece(const QString& path);
    void playMus1Click();
    void playMus2Click();
    void fadeIn1Click();
    void fadeIn2Click();
    void fadeOut1Click();
    void fadeOut2Click();
    void pauseClick();
    void stopClick();
    void volumeChange(int value);

    // Sound-effect panel.
    void initChunksClick();
    void unloadSfxesClick();
    void sfx1nClick();
    void sfx2nClick();
    void sfx3nClick();
    void sfx4nClick();
    void sfx1aClick();
    void sfx2aClick();
    void sfx3aClick();
    void sfx4aClick();
    void shutUpSfxClick();

    // The one place that decides which effect controls are usable.
    void updateEffectControls();

    // Window state.
    int32_t m_curMusic = 0;
    bool m_chunksLoaded = false;
    int32_t m_chunk1 = 0;
    int32_t m_chunk2 = 0;
    int32_t m_chunk3 = 0;
    int32_t m_chunk4 = 0;

    // Start-up runs once, before the first show; shutdown once, on the first close after it.
    enum class Stage { Created, Running, Closed };
    Stage m_stage = Stage::Created;
    // Load's audio set-up is still to run.
    bool m_audioPending = false;
    // The icon's largest image is still to be added, after the first paint.
    bool m_largeIconPending = true;

    // Controls, owned by the window.
    QLabel* m_label5 = nullptr;
    QPushButton* m_pause = nullptr;
    QPushButton* m_stop = nullptr;
    QLabel* m_label1 = nullptr;
    QScrollBar* m_volume = nullptr;
    QPushButton* m_playMus1 = nullptr;
    QPushButton* m_fadeIn1 = nullptr;
    QPushButton* m_fadeOut1 = nullptr;
    QPushButton* m_playMus2 = nullptr;
    QPushButton* m_fadeIn2 = nullptr;
    QPushButton* m_fadeOut2 = nullptr;
    QLabel* m_label2 = nullptr;
    QPushButton* m_initChunks = nullptr;
    QPushButton* m_unloadSfxes = nullptr;
    QLabel* m_label3 = nullptr;
    QPushButton* m_sfx1n = nullptr;
    QPushButton* m_sfx2n = nullptr;
    QPushButton* m_sfx3n = nullptr;
    QPushButton* m_sfx4n = nullptr;
    QLabel* m_label6 = nullptr;
    QLabel* m_label4 = nullptr;
    QPushButton* m_sfx1a = nullptr;
    QPushButton* m_sfx2a = nullptr;
    QPushButton* m_sfx3a = nullptr;
    QPushButton* m_sfx4a = nullptr;
    QPushButton* m_shutUpSfx = nullptr;
};
