#include "AppIcon.h"

QIcon tavrelAppIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 256}) {
        icon.addFile(QStringLiteral(":/icons/tavrel-test-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}
