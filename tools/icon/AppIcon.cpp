#include "AppIcon.h"

#include <QImageReader>
#include <QPixmap>

QIcon tavrelAppIcon(int largest) {
    QIcon icon;
    for (int size : {16, 32, 48, 256}) {
        if (size > largest) break;
        // Read as the PNG it is, by Qt's own reader: guessing the format from the data would
        // load every image format plugin to ask it.
        QImageReader reader(QStringLiteral(":/icons/tavrel-test-%1.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        const QImage image = reader.read();
        if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}
