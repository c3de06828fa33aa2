#include "app/programme_button.h"

#include <QStyleOptionButton>
#include <QStylePainter>
#include <algorithm>

ProgrammeButton::ProgrammeButton(const QString& title, QWidget* parent)
    : QRadioButton(title, parent)
{
    setToolTip(title);
}

int ProgrammeButton::widestText() const
{
    return fontMetrics().horizontalAdvance(QStringLiteral("あ")) * 16;
}

QSize ProgrammeButton::sizeHint() const
{
    const QSize whole = QRadioButton::sizeHint();
    const int textWidth = fontMetrics().horizontalAdvance(text());
    return {whole.width() - textWidth + std::min(textWidth, widestText()), whole.height()};
}

QSize ProgrammeButton::minimumSizeHint() const
{
    return sizeHint();
}

void ProgrammeButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect textArea = style()->subElementRect(QStyle::SE_RadioButtonContents, &option, this);
    option.text = fontMetrics().elidedText(text(), Qt::ElideRight, textArea.width());
    painter.drawControl(QStyle::CE_RadioButton, option);
}
