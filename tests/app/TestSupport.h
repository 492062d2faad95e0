// Shared pieces of the window and binding tests: access to the recording stand-in of the
// mixer library, and a watcher that records and dismisses modal message boxes.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <string>
#include <vector>

// The stand-in library the binding has loaded (the same file, found the same way).
class StandIn {
  public:
    StandIn();
    bool loaded() const { return m_handle != nullptr; }
    void reset();
    // Calls logged since the last take, one "Name(arg, ...)" per call.
    std::vector<std::string> takeCalls();
    void set(const char* key, int32_t value);
    void setError(const char* bytes);
    // The text `entry` answers from now on, these very bytes; nullptr answers null.
    void setText(const char* entry, const char* bytes);
    // Called with each call as it is made ("Name(arg, ...)"), until reset or replaced.
    void setListener(void (*listener)(const char* call));
    // Whether the library exports an entry of that name.
    bool exports(const char* entry) const;

  private:
    void* m_handle = nullptr;
    void (*m_reset)() = nullptr;
    const char* (*m_calls)() = nullptr;
    void (*m_clear)() = nullptr;
    int (*m_set)(const char*, int32_t) = nullptr;
    void (*m_setError)(const char*) = nullptr;
    int (*m_setText)(const char*, const char*) = nullptr;
    void (*m_setListener)(void (*)(const char*)) = nullptr;
};

// What a message box looked like when it came up.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons standardButtons;
    qsizetype buttonCount = 0;
    bool windowVisible = false;  // whether the test window was already on screen
};

// Polls for visible message boxes while events are processed (also inside a box's own modal
// loop), records each one and presses its OK button.
class BoxWatcher : public QObject {
  public:
    BoxWatcher();
    std::vector<SeenBox> boxes;
    // Also print each box on stderr, for checks made from another process.
    bool print = false;

  private:
    void poll();
    QTimer m_timer;
};
