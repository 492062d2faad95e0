// tavrel-test: interactive test window for the Tavrel mixer library.
#include <QApplication>

#include "ATest.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    ATest window;
    window.show();
    return app.exec();
}
