#pragma once

#include <QString>
#include <QVector>

namespace testsupport {

// The stepped tone the stations play: second n of their audio is a sine of steppedToneHz(n % 60),
// so a recording says which seconds of the broadcast it holds.
constexpr int kSteppedToneLowestHz = 400;
constexpr int kSteppedToneStepHz = 25;
constexpr int kSteppedToneSteps = 60;

constexpr int steppedToneHz(int step)
{
    return kSteppedToneLowestHz + kSteppedToneStepHz * step;
}

// The steps heard in a recording, one entry per second heard, in the order heard.
struct HeardSeconds
{
    QVector<int> steps; // 0 … 59
    QVector<double> lengths; // how long each of them lasts in the file, in seconds, to a tenth
    QString error; // why the file could not be decoded; the steps are empty then
};

// Decodes `file` with the real `ffmpeg` and names the step of every stretch of the stepped tone at
// least 0.2 s long; a stretch shorter than that, or anything else (silence, another sound), is left
// out. Waits at most `timeoutMs` for FFmpeg.
//   const HeardSeconds heard = heardSeconds(dir.filePath("x.m4a"));
HeardSeconds heardSeconds(const QString& file, int timeoutMs = 60 * 1000);

// A step back from one entry to the next is a repetition; the count is the entries heard again.
// Steps run on modulo 60, so a jump of up to 30 s either way is told apart.
int repeatedSeconds(const QVector<int>& steps);
// Seconds skipped over by the forward jumps.
int missingSeconds(const QVector<int>& steps);
// The broadcast time from the start of the first second heard in the file to the end of the last, in seconds: the
// first heard only in part began before the file did, the last heard in part goes on after it. Less the audio in
// the file, it is the broadcast time missing inside the file, to a few tenths, wherever the holes fall within the
// seconds. 0 when nothing was heard.
double spannedSeconds(const HeardSeconds& heard);

} // namespace testsupport
