// The start-up baseline: a bare Qt Widgets window of the test window's size and font with 25
// push buttons laid out in rows, and nothing else: no library, no icon, no start-up work.
#include <QApplication>
#include <QFont>
#include <QPushButton>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Start-up baseline"));
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(8.25);
    window.setFont(font);
    window.resize(342, 337);
    // Five rows of five, in the space the test window's controls take.
    for (int i = 0; i < 25; ++i) {
        auto* button = new QPushButton(QStringLiteral("Button %1").arg(i + 1), &window);
        button->setGeometry(16 + (i % 5) * 64, 24 + (i / 5) * 56, 60, 25);
    }
    window.show();
    return app.exec();
}
