#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

// Holds a logind inhibitor lock that blocks sleep while recordings run or are being finished, and gives it back
// the moment the last of them is done. logind drops the lock when its descriptor closes, so a recorder that
// crashes leaves none behind.
//
// The lock is asked for without waiting (within a time limit of its own): a logind that is slow to answer
// delays no recording. Where logind is missing or refuses, recordings go on as usual and `problem` says so once.
//
// Lives on the GUI thread.
class SleepInhibitor : public QObject
{
    Q_OBJECT

public:
    // `systemBus`: a connection to the bus where logind is (the system bus), or why there is none.
    explicit SleepInhibitor(const Expected<QDBusConnection, Failure>& systemBus, QObject* parent = nullptr,
                            std::chrono::milliseconds answerWithin = std::chrono::seconds(2));
    ~SleepInhibitor() override;
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // The programmes being recorded or finished now; empty when none.
    void setRecordings(const QStringList& programmes);
    bool holdsLock() const { return m_fd >= 0; }

    // Whether logind would hold off sleep for us now: nullopt when it takes (and at once gets back) a lock, else
    // why not. Blocks up to the time limit; for the settings checker.
    static std::optional<Failure> whyCannotInhibit(const Expected<QDBusConnection, Failure>& systemBus,
                                                   std::chrono::milliseconds answerWithin);

signals:
    // Why sleep cannot be held off, in a line for the log; said once.
    void problem(const QString& line);
    // A lock was taken or given back.
    void lockChanged(bool held);

private:
    void request();
    void release();

    QDBusConnection m_bus;
    std::optional<Failure> m_busProblem; // why there is no bus, when it was never there
    std::chrono::milliseconds m_answerWithin;
    QStringList m_programmes;
    int m_fd = -1;
    QString m_heldFor; // the programmes the lock held names
    // The programmes logind last refused a lock for: asked again only once they change, not at every status tick.
    QString m_refusedFor;
    bool m_asking = false;
    bool m_problemSaid = false;
};
