#include "support/tone_check.h"

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace testsupport {

namespace {

constexpr int kSampleRate = 8000; // above twice the highest step
constexpr int kWindowSamples = kSampleRate / 10;
// Two windows: a stretch that short is either a real piece of a second or the noise at a join.
constexpr int kShortestRun = 2;
// Share of a window's energy in the strongest step for the window to count as that step.
constexpr double kDominance = 0.5;

// The step that holds most of the window's energy, or -1 when none does.
int stepOf(const qint16* samples, int count)
{
    double energy = 0;
    for (int i = 0; i < count; ++i) {
        energy += double(samples[i]) * samples[i];
    }
    if (energy < 1e-3 * count * 32768.0 * 32768.0 * 0.5) {
        return -1; // quieter than -30 dB: silence, or the decoder's start
    }
    int best = -1;
    double bestPower = 0;
    for (int step = 0; step < kSteppedToneSteps; ++step) {
        // Goertzel at the step's own frequency, which need not fall on a bin of the window.
        const double coefficient = 2 * std::cos(2 * M_PI * steppedToneHz(step) / kSampleRate);
        double previous = 0;
        double beforePrevious = 0;
        for (int i = 0; i < count; ++i) {
            const double current = samples[i] + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = current;
        }
        const double power =
            previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
        if (power > bestPower) {
            bestPower = power;
            best = step;
        }
    }
    // A whole sine of amplitude A gives (A·N/2)² against an energy of A²·N/2.
    return bestPower / (energy * count / 2) >= kDominance ? best : -1;
}

} // namespace

HeardSeconds heardSeconds(const QString& file, int timeoutMs)
{
    HeardSeconds heard;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-v"),
                  QStringLiteral("error"), QStringLiteral("-i"), file, QStringLiteral("-ac"), QStringLiteral("1"),
                  QStringLiteral("-ar"), QString::number(kSampleRate), QStringLiteral("-f"), QStringLiteral("s16le"),
                  QStringLiteral("-")});
    if (!ffmpeg.waitForStarted(timeoutMs)) {
        heard.error = QStringLiteral("ffmpeg を起動できません: ") + ffmpeg.errorString();
        return heard;
    }
    if (!ffmpeg.waitForFinished(timeoutMs)) {
        ffmpeg.kill();
        ffmpeg.waitForFinished();
        heard.error = QStringLiteral("ffmpeg が %1 ms で終わりません %2").arg(timeoutMs).arg(file);
        return heard;
    }
    const QByteArray pcm = ffmpeg.readAllStandardOutput();
    if (ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
        heard.error = QStringLiteral("ffmpeg が %1 を読めません: %2")
                          .arg(file, QString::fromLocal8Bit(ffmpeg.readAllStandardError()).trimmed());
        return heard;
    }

    // Runs of windows of one step; windows that are no step at all do not break a run.
    QVector<qint16> values(pcm.size() / 2);
    std::memcpy(values.data(), pcm.constData(), values.size() * sizeof(qint16));
    int runStep = -1;
    int runLength = 0;
    const auto endRun = [&] {
        if (runLength < kShortestRun) {
            return;
        }
        const double seconds = double(runLength) * kWindowSamples / kSampleRate;
        if (heard.steps.isEmpty() || heard.steps.last() != runStep) {
            heard.steps.append(runStep);
            heard.lengths.append(seconds);
        } else {
            heard.lengths.last() += seconds;
        }
    };
    for (int start = 0; start + kWindowSamples <= values.size(); start += kWindowSamples) {
        const int step = stepOf(values.constData() + start, kWindowSamples);
        if (step < 0) {
            continue;
        }
        if (step != runStep) {
            endRun();
            runStep = step;
            runLength = 0;
        }
        ++runLength;
    }
    endRun();
    return heard;
}

int repeatedSeconds(const QVector<int>& steps)
{
    int repeated = 0;
    for (int i = 1; i < steps.size(); ++i) {
        const int forward = ((steps[i] - steps[i - 1]) % kSteppedToneSteps + kSteppedToneSteps) % kSteppedToneSteps;
        if (forward > kSteppedToneSteps / 2) {
            // Back to a step heard before: it and every step up to the one left are heard again.
            repeated += kSteppedToneSteps - forward + 1;
        }
    }
    return repeated;
}

double spannedSeconds(const HeardSeconds& heard)
{
    if (heard.steps.isEmpty()) {
        return 0;
    }
    // From the first second's start to the last one's start, by the steps in between.
    int whole = 0;
    for (int i = 1; i < heard.steps.size(); ++i) {
        whole += ((heard.steps[i] - heard.steps[i - 1]) % kSteppedToneSteps + kSteppedToneSteps) % kSteppedToneSteps;
    }
    if (heard.steps.size() == 1) {
        return std::min(heard.lengths.first(), 1.0);
    }
    return std::min(heard.lengths.first(), 1.0) + (whole - 1) + std::min(heard.lengths.last(), 1.0);
}

int missingSeconds(const QVector<int>& steps)
{
    int missing = 0;
    for (int i = 1; i < steps.size(); ++i) {
        const int forward = ((steps[i] - steps[i - 1]) % kSteppedToneSteps + kSteppedToneSteps) % kSteppedToneSteps;
        if (forward > 1 && forward <= kSteppedToneSteps / 2) {
            missing += forward - 1;
        }
    }
    return missing;
}

} // namespace testsupport
