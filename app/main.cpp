// tavrel-test: interactive test window for the Tavrel mixer library.
#include <QApplication>

#include "ATest.h"
#include "MixerBinding.h"

int main(int argc, char* argv[]) {
    // The mixer library and the libraries it needs load while Qt starts.
    MixerBinding::preloadLibrary();
    QApplication app(argc, argv);
    ATest window;
    window.show();
    return app.exec();
}
