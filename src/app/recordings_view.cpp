/*
 * Shows rows from an asynchronous source in a table and opens the file or folder of the selected
 * one. A refresh() leads to ask(), which calls the source, and the answer comes back through
 * fill(), which replaces the rows and rebuilds the table. Table row i always stands for element i
 * of the stored rows, and the selection is turned into a recording through that match. Two flags
 * keep one request in flight and fold later refreshes into a single further one.
 */
#include "app/recordings_view.h"

#include "app/desktop_notifier.h"
#include "recording/next_recording.h"

#include <QBrush>
#include <QColor>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The order is shared with the header labels in the constructor and the texts in fill(), so a new
// column has to go into all three at the same place. ColumnCount stays last to equal the number of
// columns.
enum Column
{
    When,
    Programme,
    Length,
    Status,
    ColumnCount,
};

// Leaves out the part that is zero, except that zero itself reads 「0 秒」: 45 gives 「45 秒」, 900
// gives 「15 分」 and 870 gives 「14 分 30 秒」.
QString minutesAndSeconds(std::int64_t seconds)
{
    const std::int64_t minutes = seconds / 60;
    const std::int64_t rest = seconds % 60;
    if (minutes == 0) {
        return QStringLiteral("%1 秒").arg(rest);
    }
    return rest == 0 ? QStringLiteral("%1 分").arg(minutes) : QStringLiteral("%1 分 %2 秒").arg(minutes).arg(rest);
}

// The window's own colours: the reservation button's rose for what was lost, the listen button's amber for a
// recording with holes.
QColor rowColour(ledger::State state)
{
    switch (state) {
    case ledger::State::Failed:
    case ledger::State::Missed:
        return QColor(0xff, 0xc9, 0xd2);
    case ledger::State::Gaps:
    case ledger::State::Short:
        return QColor(0xff, 0xe9, 0xae);
    case ledger::State::Complete:
    case ledger::State::Stopped:
        break;
    }
    // An invalid colour, which fill() takes as leaving the row in the table's own colours.
    return {};
}

// Guards both the buttons and open(), which dereferences the file only after this has held. A file
// that is deleted, changed or has no recorded second does not count.
bool playable(const ledger::Recording& row)
{
    return row.file && row.fileFate == ledger::FileFate::Kept && row.recordedSeconds > 0;
}

} // namespace

RecordingsView::RecordingsView(Source source, QWidget* parent)
    : QWidget(parent)
    , m_source(std::move(source))
{
    m_table = new QTableWidget(0, ColumnCount, this);
    m_table->setObjectName(QStringLiteral("recordingsTable"));
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("日時"), QStringLiteral("番組"), QStringLiteral("長さ / 予定"), QStringLiteral("状態")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setWordWrap(false);

    m_play = new QPushButton(QStringLiteral("再生する"), this);
    m_play->setObjectName(QStringLiteral("playRecording"));
    m_folder = new QPushButton(QStringLiteral("フォルダを開く"), this);
    m_folder->setObjectName(QStringLiteral("openRecordingFolder"));
    m_play->setEnabled(false);
    m_folder->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_play);
    buttons->addWidget(m_folder);
    buttons->addStretch(1);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(m_table, 1);
    box->addLayout(buttons);

    connect(m_table, &QTableWidget::itemSelectionChanged, this, &RecordingsView::selectionChanged);
    connect(m_play, &QPushButton::clicked, this, [this] { open(false); });
    connect(m_folder, &QPushButton::clicked, this, [this] { open(true); });
    // Comes last because the source may answer at once, and fill() needs the table and both
    // buttons to exist.
    refresh();
}

QString RecordingsView::stateText(ledger::State state)
{
    switch (state) {
    case ledger::State::Complete:
        return QStringLiteral("完了");
    case ledger::State::Gaps:
        return QStringLiteral("途切れあり");
    case ledger::State::Short:
        return QStringLiteral("短い");
    case ledger::State::Failed:
        return QStringLiteral("失敗");
    case ledger::State::Missed:
        return QStringLiteral("録音なし");
    case ledger::State::Stopped:
        return QStringLiteral("停止");
    }
    return {};
}

QString RecordingsView::lengthText(std::int64_t recordedSeconds, std::int64_t plannedSeconds)
{
    return minutesAndSeconds(recordedSeconds) + QStringLiteral(" / ") + minutesAndSeconds(plannedSeconds);
}

void RecordingsView::refresh()
{
    // A file that does not answer gets one read at a time, however often the ledger changes meanwhile; the last
    // change is read once that one has come.
    if (m_asking) {
        m_askAgain = true;
        return;
    }
    ask();
}

void RecordingsView::ask()
{
    // Both flags are set before the source is called: an immediate answer runs fill() inside that
    // call, and setting m_asking afterwards would leave it true and block every later refresh.
    m_asking = true;
    m_askAgain = false;
    if (!m_source) {
        // Without a source the table is emptied through the same path, which also ends the
        // request.
        fill({});
        return;
    }
    // The guarded pointer turns null when the view is destroyed, so a late answer is dropped.
    m_source([view = QPointer<RecordingsView>(this)](Rows rows) {
        if (view) {
            view->fill(std::move(rows));
        }
    });
}

void RecordingsView::fill(Rows rows)
{
    m_asking = false;
    // The id is copied before the rows are replaced, since the pointer leads into the old ones and
    // the table still matches them here. 0 stands for no selection.
    const ledger::Recording* before = selected();
    const std::int64_t selectedId = before ? before->id : 0;
    m_rows = std::move(rows);
    if (m_rows.size() > static_cast<std::size_t>(rowLimit)) {
        // Keeps the first rows as the source ordered them: of 250, the last 50 are dropped.
        m_rows.resize(static_cast<std::size_t>(rowLimit));
    }
    // Rebuilding would otherwise report selection changes while the table is half filled;
    // selectionChanged() is called by hand once it is complete.
    const QSignalBlocker quiet(m_table);
    m_table->clearContents();
    m_table->setRowCount(static_cast<int>(m_rows.size()));
    int reselect = -1;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const ledger::Recording& row = m_rows[i];
        const int r = static_cast<int>(i);
        QString status = stateText(row.state);
        if (row.fileFate == ledger::FileFate::Deleted) {
            status += QStringLiteral("（削除済み）");
        } else if (row.fileFate == ledger::FileFate::Changed) {
            status += QStringLiteral("（ファイルが変わりました）");
        }
        const QStringList texts = {QString::fromStdString(momentText(row.startsAt)),
                                   QString::fromStdString(row.programme),
                                   lengthText(row.recordedSeconds, row.plannedSeconds), status};
        const QColor colour = rowColour(row.state);
        for (int column = 0; column < ColumnCount; ++column) {
            auto* item = new QTableWidgetItem(texts[column]);
            if (colour.isValid()) {
                item->setBackground(colour);
                // The backgrounds are pale, so the text is set to black as well; a dark theme's
                // light text would be hard to read on them.
                item->setForeground(QBrush(Qt::black));
            }
            QString tip = QString::fromStdString(row.reason);
            if (row.file) {
                // The line break goes in only when a reason stands before the path.
                tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromStdString(*row.file);
            }
            // A station that changed its format mid-programme left more files; 「再生する」 opens the first.
            if (row.files.size() > 1) {
                tip += QStringLiteral("（%1 個のファイル）").arg(row.files.size());
                // Starts at 1, so three files add the count and then the second and third paths,
                // each on its own line.
                for (std::size_t part = 1; part < row.files.size(); ++part) {
                    tip += QStringLiteral("\n") + QString::fromStdString(row.files[part].path);
                }
            }
            item->setToolTip(tip);
            // The table takes ownership of the item, and clearContents() deletes it at the next
            // fill.
            m_table->setItem(r, column, item);
        }
        if (selectedId != 0 && row.id == selectedId) {
            reselect = r;
        }
    }
    m_table->resizeColumnsToContents();
    if (reselect >= 0) {
        m_table->selectRow(reselect);
    } else {
        m_table->clearSelection();
    }
    // Needed even when the same recording is selected again, as its file may have been deleted or
    // changed since the last answer.
    selectionChanged();
    // Checked at the very end, because a source that answers at once enters fill() again from here
    // and replaces the rows.
    if (m_askAgain) {
        ask();
    }
}

// The pointer leads into m_rows and holds only until the next fill(), so callers use it at once
// and don't store it. Null when nothing is selected or the row lies outside the stored rows.
const ledger::Recording* RecordingsView::selected() const
{
    const QList<QTableWidgetSelectionRange> ranges = m_table->selectedRanges();
    if (ranges.isEmpty()) {
        return nullptr;
    }
    const int row = ranges.first().topRow();
    return row >= 0 && static_cast<std::size_t>(row) < m_rows.size() ? &m_rows[static_cast<std::size_t>(row)] : nullptr;
}

void RecordingsView::selectionChanged()
{
    const ledger::Recording* row = selected();
    const bool withFile = row && playable(*row);
    m_play->setEnabled(withFile);
    m_folder->setEnabled(withFile);
}

void RecordingsView::open(bool folder)
{
    const ledger::Recording* row = selected();
    if (!row || !playable(*row)) {
        return;
    }
    // The target is worked out now and captured by value, since a fill() before the timer fires
    // could replace the row.
    const QUrl target = openTarget(QString::fromStdString(*row->file), folder ? OpenWhat::Folder : OpenWhat::Recording);
    // With this view as the timer's context, the call is dropped if the view is destroyed first.
    // The opener is looked up when it fires, not at the click.
    QTimer::singleShot(0, this, [this, target] {
        if (m_open) {
            m_open(target);
        } else {
            QDesktopServices::openUrl(target);
        }
    });
}
