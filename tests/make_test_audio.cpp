// Makes the audio files that the tests share before any of them runs (a CTest fixture).
#include "support/test_audio.h"
#include "support/tsan_qt_suppressions.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString error = testsupport::makeSharedTestAudio();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 1;
    }
    return 0;
}
