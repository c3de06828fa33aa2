/*
 * Shows a list of coming broadcasts as a read-only table, with a label that appears only when the
 * list is empty. The constructor builds the widgets once and ends by filling them. After that the
 * view changes only when refresh() is called, which asks the source again and rebuilds the rows
 * from the answer.
 */
#include "app/week_plan_view.h"

#include "recording/next_recording.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

WeekPlanView::WeekPlanView(Source source, QWidget* parent)
    : QWidget(parent)
    , m_source(std::move(source))
{
    m_table = new QTableWidget(0, 3, this);
    m_table->setObjectName(QStringLiteral("weekPlanTable"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("日時"), QStringLiteral("番組"), QStringLiteral("長さ")});
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setWordWrap(false);
    m_empty = new QLabel(QStringLiteral("この 7 日間に予約した番組の放送はありません"), this);
    m_empty->setObjectName(QStringLiteral("weekPlanEmpty"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(m_table, 1);
    box->addWidget(m_empty);
    refresh();
}

void WeekPlanView::refresh()
{
    // Calling an empty std::function throws, so a view without a source shows an empty plan
    // instead.
    const std::vector<ledger::Moment> moments = m_source ? m_source() : std::vector<ledger::Moment>{};
    m_table->clearContents();
    m_table->setRowCount(static_cast<int>(moments.size()));
    for (std::size_t i = 0; i < moments.size(); ++i) {
        const ledger::Moment& moment = moments[i];
        const int row = static_cast<int>(i);
        // setItem() gives the item to the table, which deletes it when clearContents() runs at the
        // next refresh.
        m_table->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(momentText(moment.at))));
        m_table->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(moment.programme)));
        m_table->setItem(row, 2, new QTableWidgetItem(QStringLiteral("%1 分").arg(moment.minutes)));
    }
    m_table->resizeColumnsToContents();
    m_empty->setVisible(moments.empty());
}
