// The generated program icon: the .ico's seven images as the platform expects them, and the
// generator's output identical from run to run.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Returns an empty array when the file cannot be opened, which the checks below count as a
// failure.
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Unsigned little-endian read of `size` bytes at `at`, built from the last byte down; the callers'
// size checks keep `at` inside the array.
uint32_t le(const QByteArray& bytes, qsizetype at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// The ICO and the four PNG sizes the generator writes, each also kept in TAVREL_ICON_DIR.
const QStringList kFiles = {"tavrel-test.ico", "tavrel-test-16.png", "tavrel-test-32.png",
                            "tavrel-test-48.png", "tavrel-test-256.png"};

// Runs the generator twice into fresh directories; every file must be non-empty, identical in both
// runs, and identical to its copy in TAVREL_ICON_DIR.
TEST(Icon, GeneratorOutputIsReproducible) {
    QTemporaryDir first;
    QTemporaryDir second;
    ASSERT_TRUE(first.isValid() && second.isValid());
    for (const QTemporaryDir* dir : {&first, &second}) {
        EXPECT_EQ(QProcess::execute(QStringLiteral(TAVREL_ICONGEN), {dir->path()}), 0);
    }
    for (const QString& name : kFiles) {
        const QByteArray a = readAll(first.filePath(name));
        EXPECT_FALSE(a.isEmpty()) << name.toStdString();
        EXPECT_EQ(a, readAll(second.filePath(name))) << name.toStdString();
        EXPECT_EQ(a, readAll(QStringLiteral(TAVREL_ICON_DIR "/") + name)) << name.toStdString();
    }
}

TEST(Icon, IcoHoldsSevenImagesInTheirFormats) {
    const QByteArray ico = readAll(QStringLiteral(TAVREL_ICON_DIR "/tavrel-test.ico"));
    // A 6-byte directory header plus seven 16-byte entries: 118 bytes come before the first image.
    ASSERT_GE(ico.size(), 6 + 7 * 16);
    // The header words are reserved 0, type 1 and the image count.
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u);  // icon, not cursor
    ASSERT_EQ(le(ico, 4, 2), 7u);

    struct Expected {
        int size;
        int bits;
    };
    // Directory order: three 4-bit images, three 8-bit ones, then the 256-pixel 32-bit one.
    const Expected expected[] = {{16, 4}, {32, 4}, {48, 4}, {16, 8}, {32, 8}, {48, 8}, {256, 32}};
    qsizetype nextOffset = 6 + 7 * 16;
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const qsizetype entry = 6 + 16 * i;
        const int size = expected[i].size;
        const int bits = expected[i].bits;
        // A width or height byte of 0 stands for 256; the colour count byte is 16 for 4-bit images
        // and 0 otherwise.
        EXPECT_EQ(static_cast<uint8_t>(ico[entry]), size == 256 ? 0 : size);
        EXPECT_EQ(static_cast<uint8_t>(ico[entry + 1]), size == 256 ? 0 : size);
        EXPECT_EQ(static_cast<uint8_t>(ico[entry + 2]), bits == 4 ? 16 : 0);
        EXPECT_EQ(le(ico, entry + 4, 2), 1u);
        EXPECT_EQ(le(ico, entry + 6, 2), static_cast<uint32_t>(bits));
        const uint32_t length = le(ico, entry + 8, 4);
        const uint32_t offset = le(ico, entry + 12, 4);
        // Images are packed in directory order straight after the directory, so each offset equals
        // the previous image's end.
        ASSERT_EQ(offset, nextOffset) << "images follow each other without gaps";
        ASSERT_LE(qsizetype(offset) + length, ico.size());
        nextOffset = offset + length;
        const QByteArray data = ico.mid(offset, length);

        // The 256-pixel image is a PNG, checked by its signature and decoded; all the others are
        // bitmaps.
        if (bits == 32) {
            EXPECT_TRUE(data.startsWith("\x89PNG\r\n\x1a\n"));
            const QImage image = QImage::fromData(data, "PNG");
            EXPECT_EQ(image.size(), QSize(256, 256));
            EXPECT_TRUE(image.hasAlphaChannel());
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "corners are transparent";
            EXPECT_EQ(qAlpha(image.pixel(128, 128)), 255);
            continue;
        }
        const int colours = 1 << bits;
        // Rows pad to 32 bits. A 48-pixel 4-bit image has colour rows of ((192+31)/32)*4 = 24
        // bytes and mask rows of ((48+31)/32)*4 = 8 bytes, so its length is 40 + 64 + 32*48 =
        // 1640.
        const int colourRow = ((size * bits + 31) / 32) * 4;
        const int maskRow = ((size + 31) / 32) * 4;
        // 40 is the BITMAPINFOHEADER size; the height field is doubled because it counts the
        // colour image and the AND mask together.
        EXPECT_EQ(le(data, 0, 4), 40u);
        EXPECT_EQ(le(data, 4, 4), static_cast<uint32_t>(size));
        EXPECT_EQ(le(data, 8, 4), static_cast<uint32_t>(2 * size));
        EXPECT_EQ(le(data, 14, 2), static_cast<uint32_t>(bits));
        EXPECT_EQ(le(data, 16, 4), 0u);  // uncompressed
        ASSERT_EQ(length, 40u + 4u * colours + uint32_t(colourRow + maskRow) * size);
        // Mask rows are stored bottom-up: the first bit of the last mask row is the top-left
        // corner, which is transparent; the middle of the image is opaque.
        const qsizetype mask = 40 + 4 * colours + qsizetype(colourRow) * size;
        EXPECT_TRUE(static_cast<uint8_t>(data[mask + maskRow * (size - 1)]) & 0x80);
        const int mid = size / 2;
        // Checks row `mid` from the bottom, byte mid/8, bit 0x80 >> (mid % 8); for size 16 that is
        // byte 1, bit 0x80. A clear bit is opaque.
        EXPECT_FALSE(static_cast<uint8_t>(data[mask + maskRow * mid + mid / 8]) &
                     (0x80 >> (mid % 8)));
    }
    // Nothing may follow the last image.
    EXPECT_EQ(nextOffset, ico.size());

    // Qt's own reader, where its ICO plugin is installed, agrees.
    QImageReader reader(QStringLiteral(TAVREL_ICON_DIR "/tavrel-test.ico"));
    // Passes without this check when no ICO reader is installed.
    if (reader.canRead()) {
        EXPECT_EQ(reader.imageCount(), 7);
    }
}

}  // namespace
