#pragma once

#include <QObject>

class QSocketNotifier;

// A desktop session that ends, or a service manager that stops the recorder, sends SIGTERM (a terminal
// SIGINT or SIGHUP). Left to the default, the process would die on the spot: no last log line, no lock given
// back. Instead the signal quits the event loop, and the program ends as when its window is closed.
//
// One per process, made after the QCoreApplication. The signal handler only writes a byte to a socket pair;
// everything else happens on the GUI thread. Child processes start with default signals whatever is set here.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // False when the socket pair or the handlers could not be set up; the defaults then stay.
    bool active() const { return m_notifier != nullptr; }

private:
    void received();

    QSocketNotifier* m_notifier = nullptr;
};
