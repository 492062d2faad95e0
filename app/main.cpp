// tavrel-test: interactive test window for the Tavrel mixer library.
#include <QApplication>

#include "ATest.h"
#include "MixerBinding.h"

int main(int argc, char* argv[]) {
    // Loading the mixer library and the libraries it brings takes a few milliseconds; it runs
    // while Qt starts. The window's Load waits for it before the window first shows, so that
    // a library that cannot be loaded is still reported first.
    MixerBinding::startLoadingLibrary();
    QApplication app(argc, argv);
    ATest window;
    window.show();
    return app.exec();
}
