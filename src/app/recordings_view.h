#pragma once

#include "ledger/ledger.h"

#include <QUrl>
#include <QWidget>
#include <functional>
#include <vector>

class QPushButton;
class QTableWidget;

// The recent recordings of the ledger: when, what, how long against the plan, and how it ended, the rows that went
// wrong standing out; for a row whose file is still there, buttons that play it and open its folder.
//
// Takes its rows from a source it asks at each refresh() (the ledger's recent rows; a test's own). The source
// answers on the GUI thread, at once or later, when the ledger's thread has read them: the window never waits for
// the file.
class RecordingsView : public QWidget
{
    Q_OBJECT

public:
    using Rows = std::vector<ledger::Recording>;
    // Called on the GUI thread with the rows, once per ask; the view may have gone by then.
    using Deliver = std::function<void(Rows)>;
    using Source = std::function<void(Deliver)>;
    using Opener = std::function<void(const QUrl&)>;

    static constexpr int rowLimit = 200;

    explicit RecordingsView(Source source, QWidget* parent = nullptr);

    // What the buttons open; by default the desktop's own application for it. Opened after the click has returned,
    // so that a slow desktop holds up neither the click nor the window.
    void setOpener(Opener open) { m_open = std::move(open); }

    // The state as the table says it: 「完了」「途切れあり」….
    static QString stateText(ledger::State state);
    // 「14 分 30 秒 / 15 分」: what was recorded against the plan.
    static QString lengthText(std::int64_t recordedSeconds, std::int64_t plannedSeconds);

public slots:
    // Asks for the rows again; they are shown when they come, keeping the selection on the same recording where it
    // still is. While an answer is awaited, refreshes ask once more when it has come, not each.
    void refresh();

private:
    void ask();
    void fill(Rows rows);
    void selectionChanged();
    void open(bool folder);
    const ledger::Recording* selected() const;

    Source m_source;
    Opener m_open;
    std::vector<ledger::Recording> m_rows;
    bool m_asking = false;
    bool m_askAgain = false;
    QTableWidget* m_table = nullptr;
    QPushButton* m_play = nullptr;
    QPushButton* m_folder = nullptr;
};
