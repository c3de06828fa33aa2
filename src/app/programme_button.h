#pragma once

#include <QRadioButton>

// A programme's choice in the window. A long name (the broadcaster's titles run to fifty characters and more) is
// drawn cut with "…" to the width the button has, and the whole name is its tooltip; its text stays the whole name.
// It asks for no more width than a name of about sixteen characters, so that long names never push the window past
// the screen.
class ProgrammeButton final : public QRadioButton
{
public:
    ProgrammeButton(const QString& title, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int widestText() const;
};
