// Draws the program's icon and writes it as a seven-image .ico plus full-colour PNGs.
//
//   tavrel-icongen <output-folder>
//
// The .ico holds 16, 32 and 48 pixel images in 16 colours (4 bits) and in 256 colours
// (8 bits), each with a transparency mask, and a 256 pixel 32-bit image stored as PNG.
// The PNGs (16, 32, 48, 256) serve the window icon and the desktop's icon theme.
// Output depends on nothing but this code: two runs give the same bytes.
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cstdio>
#include <vector>

namespace {

// Flat colours that the standard 16-colour palette holds exactly, so the 4-bit images
// lose nothing but antialiasing.
const QColor kBackground(0, 0, 128);
const QColor kSpeaker(255, 255, 255);
const QColor kWaves(255, 255, 0);

// A loudspeaker sending out three sound waves on a rounded navy tile. Drawn in a 256-unit
// square and scaled to the image.
QImage drawIcon(int size, bool antialias) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, antialias);
    painter.scale(size / 256.0, size / 256.0);

    painter.setPen(Qt::NoPen);
    painter.setBrush(kBackground);
    painter.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);

    painter.setBrush(kSpeaker);
    painter.drawRect(QRectF(44, 100, 40, 56));
    const QPolygonF cone({QPointF(84, 100), QPointF(132, 56), QPointF(132, 200), QPointF(84, 156)});
    painter.drawPolygon(cone);

    QPen wave(kWaves, 16, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(wave);
    painter.setBrush(Qt::NoBrush);
    for (int radius : {36, 62, 88}) {
        const QRectF box(132 - radius, 128 - radius, 2 * radius, 2 * radius);
        painter.drawArc(box, -45 * 16, 90 * 16);
    }
    painter.end();
    return image;
}

std::vector<QRgb> palette16() {
    return {qRgb(0, 0, 0),       qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(128, 128, 0),
            qRgb(0, 0, 128),     qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(192, 192, 192),
            qRgb(128, 128, 128), qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(255, 255, 0),
            qRgb(0, 0, 255),     qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255)};
}

// The 16 standard colours, a 6x6x6 colour cube and 24 greys.
std::vector<QRgb> palette256() {
    std::vector<QRgb> colours = palette16();
    for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 6; ++g) {
            for (int b = 0; b < 6; ++b) colours.push_back(qRgb(r * 51, g * 51, b * 51));
        }
    }
    for (int i = 0; i < 24; ++i) {
        const int level = 8 + i * 10;
        colours.push_back(qRgb(level, level, level));
    }
    return colours;
}

int nearest(const std::vector<QRgb>& colours, QRgb pixel) {
    int best = 0;
    long bestDistance = -1;
    for (size_t i = 0; i < colours.size(); ++i) {
        const long dr = qRed(colours[i]) - qRed(pixel);
        const long dg = qGreen(colours[i]) - qGreen(pixel);
        const long db = qBlue(colours[i]) - qBlue(pixel);
        const long distance = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int>(i);
        }
    }
    return best;
}

void put16(QByteArray& out, int value) {
    out.append(static_cast<char>(value & 0xff));
    out.append(static_cast<char>((value >> 8) & 0xff));
}

void put32(QByteArray& out, qint64 value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((value >> shift) & 0xff));
}

// A palette image as the .ico stores it: header, palette, colour indices and the AND mask
// (1 = transparent), rows bottom-up, each padded to 4 bytes.
QByteArray paletteBitmap(const QImage& image, int bitsPerPixel, const std::vector<QRgb>& colours) {
    const int size = image.width();
    const int colourRow = ((size * bitsPerPixel + 31) / 32) * 4;
    const int maskRow = ((size + 31) / 32) * 4;

    QByteArray out;
    put32(out, 40);
    put32(out, size);
    put32(out, size * 2);  // colour rows and mask rows together
    put16(out, 1);
    put16(out, bitsPerPixel);
    put32(out, 0);
    put32(out, static_cast<qint64>(colourRow + maskRow) * size);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (QRgb colour : colours) {
        out.append(static_cast<char>(qBlue(colour)));
        out.append(static_cast<char>(qGreen(colour)));
        out.append(static_cast<char>(qRed(colour)));
        out.append('\0');
    }

    QByteArray mask;
    for (int y = size - 1; y >= 0; --y) {
        QByteArray row(colourRow, '\0');
        QByteArray maskBits(maskRow, '\0');
        for (int x = 0; x < size; ++x) {
            const QRgb pixel = image.pixel(x, y);
            int index = 0;
            if (qAlpha(pixel) < 128) {
                maskBits[x / 8] = static_cast<char>(maskBits[x / 8] | (0x80 >> (x % 8)));
            } else {
                index = nearest(colours, pixel);
            }
            if (bitsPerPixel == 4) {
                const int shift = (x % 2 == 0) ? 4 : 0;
                row[x / 2] = static_cast<char>(row[x / 2] | (index << shift));
            } else {
                row[x] = static_cast<char>(index);
            }
        }
        out.append(row);
        mask.append(maskBits);
    }
    out.append(mask);
    return out;
}

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct IconImage {
    int size;
    int bitsPerPixel;
    QByteArray data;
};

QByteArray iconFile(const std::vector<IconImage>& images) {
    QByteArray out;
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, static_cast<int>(images.size()));
    qint64 offset = 6 + 16 * static_cast<qint64>(images.size());
    for (const IconImage& image : images) {
        out.append(static_cast<char>(image.size >= 256 ? 0 : image.size));
        out.append(static_cast<char>(image.size >= 256 ? 0 : image.size));
        out.append(static_cast<char>(image.bitsPerPixel == 4 ? 16 : 0));
        out.append('\0');
        put16(out, 1);
        put16(out, image.bitsPerPixel);
        put32(out, image.data.size());
        put32(out, offset);
        offset += image.data.size();
    }
    for (const IconImage& image : images) out.append(image.data);
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "tavrel-icongen: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavrel-icongen <output-folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);

    std::vector<IconImage> images;
    for (int size : {16, 32, 48}) {
        images.push_back({size, 4, paletteBitmap(drawIcon(size, false), 4, palette16())});
    }
    for (int size : {16, 32, 48}) {
        images.push_back({size, 8, paletteBitmap(drawIcon(size, true), 8, palette256())});
    }
    images.push_back({256, 32, png(drawIcon(256, true))});
    if (!writeFile(folder + QStringLiteral("/tavrel-test.ico"), iconFile(images))) return 1;

    for (int size : {16, 32, 48, 256}) {
        const QString path = folder + QStringLiteral("/tavrel-test-%1.png").arg(size);
        if (!writeFile(path, png(drawIcon(size, true)))) return 1;
    }
    return 0;
}
