#pragma once

#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>

// A push button that shows the menu arrow while a click on it offers a choice, without being a menu button: the
// window opens its menu on the click, not on the press.
class StopButton final : public QPushButton
{
public:
    using QPushButton::QPushButton;

    void setOffersChoice(bool offers)
    {
        if (offers != m_offersChoice) {
            m_offersChoice = offers;
            updateGeometry();
            update();
        }
    }
    bool offersChoice() const { return m_offersChoice; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        if (m_offersChoice) {
            option.features |= QStyleOptionButton::HasMenu;
        }
        painter.drawControl(QStyle::CE_PushButton, option);
    }

private:
    bool m_offersChoice = false;
};
