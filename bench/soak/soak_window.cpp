// Soak of the real test window with the real library: the window object itself,
// driven through Qt's test events on the offscreen platform, SDL on its dummy
// driver. Random clicks and volume changes, now and then the same button many
// times in a row, then shutdown. Reports resident memory along the way, the
// slowest handler, and (at close, TAVREL_STATS=1) the audio thread's figures.
// Crashes and leaks show up as a failed run under the asan preset.
//
//   soak_window [--events N] [--seed S]     (run where example_media/ lies)
#include <QApplication>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ATest.h"

namespace {

// Resident memory of this process, in MiB.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    long events = 100000;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--events") == 0) events = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--seed") == 0)
            seed = static_cast<unsigned>(std::atol(argv[i + 1]));
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("SDL_AUDIODRIVER",
            qgetenv("SDL_AUDIODRIVER").isEmpty() ? "dummy" : qgetenv("SDL_AUDIODRIVER"));
    qputenv("TAVREL_STATS", "1");
    QApplication app(argc, argv);

    auto* window = new ATest;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();  // start-up: audio, volume, bank
    QApplication::processEvents();
    const double rss_start = resident_mib();

    std::vector<QPushButton*> buttons;
    for (QPushButton* b : window->findChildren<QPushButton*>()) buttons.push_back(b);
    std::sort(buttons.begin(), buttons.end(),
              [](QPushButton* a, QPushButton* b) { return a->objectName() < b->objectName(); });
    auto* volume = window->findChild<QScrollBar*>(QStringLiteral("Volume"));
    if (buttons.empty() || !volume) {
        std::fprintf(stderr, "soak_window: the window's controls are not there\n");
        return 1;
    }

    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    double rss_10k = rss_start, slowest_ms = 0;
    QString slowest;
    using clock = std::chrono::steady_clock;
    const auto begin = clock::now();
    long done = 0;
    while (done < events) {
        // Mostly single events; now and then the same button 50 times in a row.
        const bool spam = pick(100) == 0;
        const int repeat = spam ? 50 : 1;
        const bool slide = pick(10) == 0;
        QPushButton* button = buttons[pick(buttons.size())];
        const int value = static_cast<int>(pick(129));
        for (int r = 0; r < repeat && done < events; ++r, ++done) {
            const auto t0 = clock::now();
            QString what;
            if (slide) {
                volume->setValue(value);  // a completed change, as a released thumb makes
                what = QStringLiteral("Volume");
            } else if (button->isEnabled()) {
                QTest::mouseClick(button, Qt::LeftButton);
                what = button->objectName();
            }
            const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
            if (ms > slowest_ms) {
                slowest_ms = ms;
                slowest = what;
            }
            if (done + 1 == 10000) rss_10k = resident_mib();
        }
        QApplication::processEvents();
    }
    const double seconds = std::chrono::duration<double>(clock::now() - begin).count();
    const double rss_end = resident_mib();
    std::printf(
        "soak_window: %ld events in %.1f s; resident memory %.1f MiB at the start, "
        "%.1f MiB after 10000 events, %.1f MiB after %ld; slowest handler %.1f ms (%s)\n",
        events, seconds, rss_start, rss_10k, rss_end, events, slowest_ms,
        slowest.toUtf8().constData());
    std::fflush(stdout);
    window->close();  // shutdown: frees, closes the audio (which prints its figures)
    QApplication::processEvents();
    return 0;
}
