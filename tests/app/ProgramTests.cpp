// The tavrel-test executable itself, run as a separate process the way a user starts it: it
// finds the mixer library by bare name, LD_LIBRARY_PATH before its own lib folder, and
// initialises it before anything else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Lets the program run until `done` holds or it ends by itself; then stops it. The deadline
// only guards against a hang and is far beyond any normal start.
template <typename Done>
void runUntil(QProcess& process, Done done) {
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && !done()) {
        if (process.waitForFinished(20)) break;
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}

QStringList readLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(Program, StartsTheLibraryFoundThroughLdLibraryPath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("calls.log"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(TAVREL_STANDIN_DIR));
    env.insert(QStringLiteral("STANDIN_LOG"), log);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir.path());
    program.start(QStringLiteral(TAVREL_TEST_EXE), {});
    ASSERT_TRUE(program.waitForStarted());
    QStringList calls;
    runUntil(program, [&] {
        calls = readLines(log);
        return calls.size() >= 5;
    });
    EXPECT_EQ(calls, (QStringList{"SDL_InitAudio()", "Mix_InitVB6()",
                                  "Mix_OpenAudioVB6(44100, 0, 2, 2048)", "Mix_VolumeMusic(64)",
                                  "Mix_VORNEX_setCustomBankFile(\"./example_media/"
                                  "Wolfinstein.zbnk\")"}))
        << program.readAllStandardError().toStdString();
}

TEST(Program, WithoutTheLibraryReportsItsFileName) {
    if (void* found = dlopen("libTavrelVB.so", RTLD_LAZY | RTLD_LOCAL)) {
        dlclose(found);
        GTEST_SKIP() << "a libTavrelVB.so is installed where the system finds it";
    }
    // A copy whose lib folder beside bin/ does not exist, so its RUNPATH finds nothing.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("bin")));
    const QString copy = dir.filePath(QStringLiteral("bin/tavrel-test"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TAVREL_TEST_EXE), copy));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(TAVREL_EMPTY_DIR));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(copy, {});
    ASSERT_TRUE(program.waitForStarted());
    QByteArray errors;
    const QByteArray report = "Run-time error: cannot load the mixer library file libTavrelVB.so";
    // The report goes to stderr before the message box, which then waits for a user.
    runUntil(program, [&] {
        errors += program.readAllStandardError();
        return errors.contains(report);
    });
    errors += program.readAllStandardError();
    EXPECT_TRUE(errors.contains(report)) << errors.toStdString();
}

}  // namespace
