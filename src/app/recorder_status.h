#pragma once

#include "recording/recorder_core.h"

#include <QObject>
#include <QStringList>
#include <set>
#include <vector>

class QTimer;

// What the recorder is doing, for every view of it (the window, the tray, and whatever else shows or acts on it):
// whether the reservation is on and for which programmes, what records now, and what records next. The views read
// it when it says it changed; none keeps a copy of its own.
//
// Owned by RecorderApp, on the GUI thread; changed comes on the GUI thread. While something records it ticks once a
// second, so that what shows a recording's time follows it; an idle recorder wakes for nothing.
class RecorderStatus : public QObject
{
    Q_OBJECT

public:
    explicit RecorderStatus(const RecorderCore& core, QObject* parent = nullptr);

    // The reservation as the views show it: turning off, it goes off before the core's gate closes, so that the
    // views have let go of it by the time the log says it is cancelled.
    bool reserved() const { return m_reserved; }
    // The chosen programme and those marked to be reserved beside it.
    int chosenSlot() const;
    std::set<int> markedSlots() const;
    // What the reservation records while it is on: the chosen programme first, then the marked ones in order.
    std::vector<int> reservedSlots() const;

    // The recordings running now, each with its programme, the moment it records from and how far it is.
    std::vector<RecordingStatus> recordings() const;
    bool recording() const { return !recordings().empty(); }
    // The next moment of every reserved programme that has one, soonest first; on or off, what the reservation
    // would record.
    std::vector<ComingRecording> coming() const;

    // One line per running recording; otherwise the next recording while reserved, or that nothing is reserved.
    QStringList lines() const;
    // Whether the once-a-second tick runs: only while something records.
    bool ticking() const;

    // For RecorderApp, which changes what this reads.
    void setReserved(bool on);
    // Something this reads has changed: the programmes, or the recordings.
    void refresh();

signals:
    void changed();

private:
    const RecorderCore& m_core;
    bool m_reserved = false;
    QTimer* m_ticker = nullptr; // a child
};
