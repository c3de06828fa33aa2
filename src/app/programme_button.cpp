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
    // A Japanese face's glyphs reach above its ascent: the programme's coloured band is a little taller than the
    // line, so that none stick out of it.
    return {whole.width() - textWidth + std::min(textWidth, widestText()),
            std::max(whole.height(), fontMetrics().height() + 6)};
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
    if (!isEnabled()) {
        // Locked while reserved, and still to be read: the style's pale grey on a pastel band is not. The greyed
        // indicator says it is locked.
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
            option.palette.setColor(QPalette::Disabled, role, QColor(0x45, 0x45, 0x45));
        }
    }
    painter.drawControl(QStyle::CE_RadioButton, option);
}
