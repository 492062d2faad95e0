/*
 * Wraps the mixer library reached by bare name in StandIn, which resolves its seven control
 * entries once so that tests can reset it, read and clear its call log, set answers, error text
 * and a call listener, and probe any exported name. When the library cannot be opened or lacks a
 * control entry, every method does nothing and loaded() is false. BoxWatcher polls the top-level
 * widgets every 5 ms. Its timer also fires inside a box's own modal loop, so each visible
 * QMessageBox is recorded, optionally printed, and dismissed, and the code that opened it can
 * return.
 */
#include "TestSupport.h"

#include <dlfcn.h>

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <sstream>

StandIn::StandIn() {
    // Same bare name as the binding uses, so this is the very library it talks to.
    m_handle = dlopen("libTavrelVB.so", RTLD_NOW | RTLD_LOCAL);
    // With no handle every pointer stays null, and each method below checks its pointer before
    // calling, so they all become no-ops.
    if (!m_handle) return;
    m_reset = reinterpret_cast<void (*)()>(dlsym(m_handle, "standin_reset"));
    m_calls = reinterpret_cast<const char* (*)()>(dlsym(m_handle, "standin_calls"));
    m_clear = reinterpret_cast<void (*)()>(dlsym(m_handle, "standin_clear_calls"));
    m_set = reinterpret_cast<int (*)(const char*, int32_t)>(dlsym(m_handle, "standin_set"));
    m_setError = reinterpret_cast<void (*)(const char*)>(dlsym(m_handle, "standin_set_error"));
    m_setText =
        reinterpret_cast<int (*)(const char*, const char*)>(dlsym(m_handle, "standin_set_text"));
    m_setListener =
        reinterpret_cast<void (*)(void (*)(const char*))>(dlsym(m_handle, "standin_set_listener"));
    // Clearing the handle when any control entry is missing makes loaded() and exports() report
    // false for a library that only shares the file name.
    if (!m_reset || !m_calls || !m_clear || !m_set || !m_setError || !m_setText || !m_setListener)
        m_handle = nullptr;
}

void StandIn::reset() {
    if (m_reset) m_reset();
}

std::vector<std::string> StandIn::takeCalls() {
    std::vector<std::string> calls;
    if (!m_calls) return calls;
    // The log comes back as one newline-separated string, one call per line; it is split here
    // before the clear below empties it, so the next take starts from nothing.
    std::istringstream lines(m_calls());
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    m_clear();
    return calls;
}

void StandIn::set(const char* key, int32_t value) {
    // A zero answer means the library has no setting of that key; the test only gets a diagnostic
    // on stderr and carries on.
    if (m_set && !m_set(key, value)) std::fprintf(stderr, "stand-in has no setting %s\n", key);
}

void StandIn::setError(const char* bytes) {
    if (m_setError) m_setError(bytes);
}

void StandIn::setText(const char* entry, const char* bytes) {
    if (m_setText && !m_setText(entry, bytes))
        std::fprintf(stderr, "stand-in has no entry %s\n", entry);
}

void StandIn::setListener(void (*listener)(const char* call)) {
    if (m_setListener) m_setListener(listener);
}

bool StandIn::exports(const char* entry) const {
    // Looks the name up in the very handle opened above, so it answers for the library the binding
    // uses; false whenever that library was not loaded.
    return m_handle && dlsym(m_handle, entry) != nullptr;
}

BoxWatcher::BoxWatcher() {
    // 5 ms keeps a box on screen only briefly, so code waiting on its modal loop resumes almost at
    // once.
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &BoxWatcher::poll);
    m_timer.start();
}

void BoxWatcher::poll() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible()) continue;
        SeenBox seen;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.standardButtons = box->standardButtons();
        seen.buttonCount = box->buttons().size();
        // The test window is found by its object name "ATest"; its visibility tells whether a box
        // came before the window.
        for (QWidget* other : QApplication::topLevelWidgets()) {
            if (other->objectName() == QLatin1String("ATest"))
                seen.windowVisible = other->isVisible();
        }
        if (print) {
            std::fprintf(stderr, "[box] title=%s icon=%d buttons=%d visible-window=%d text=%s\n",
                         qPrintable(seen.title), static_cast<int>(seen.icon),
                         static_cast<int>(seen.buttonCount), seen.windowVisible ? 1 : 0,
                         qPrintable(seen.text));
            // Flushed at once because a death-test child may end with _Exit, which does not flush
            // stdio buffers.
            std::fflush(stderr);
        }
        boxes.push_back(seen);
        // Pressing Ok makes the box return Ok as a user's press would; a box without that button
        // is rejected instead.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
            ok->click();
        } else {
            box->reject();
        }
    }
}
