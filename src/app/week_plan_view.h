#pragma once

#include "ledger/moments.h"

#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QTableWidget;

// The coming week of the reserved programmes (the chosen one and the marked ones): each broadcast, soonest first,
// with its length. Takes its moments from a source it asks at each refresh(), on the GUI thread.
class WeekPlanView : public QWidget
{
    Q_OBJECT

public:
    using Source = std::function<std::vector<ledger::Moment>()>;

    explicit WeekPlanView(Source source, QWidget* parent = nullptr);

public slots:
    void refresh();

private:
    Source m_source;
    QTableWidget* m_table = nullptr;
    QLabel* m_empty = nullptr;
};
