#pragma once

#include <QString>
#include <QStringList>

// The program's dialogs. A test answers the next questions in advance, so that none is shown and none waits for a
// click; a platform without a screen (offscreen, minimal) shows none at all, since nobody could answer it there.
//
// GUI thread only.
class MessageBox
{
public:
    enum class Answer
    {
        Yes,
        No,
        NotAsked, // no dialog could be shown
    };

    // Whether a dialog shown now can be seen and answered.
    static bool canShow();

    // Asks with two buttons; closing the dialog or pressing Escape is `noText`.
    static Answer question(const QString& text, const QString& yesText, const QString& noText);
    static void information(const QString& text);
    static void critical(const QString& text);

    // For tests: the next question is answered with `answer`, without being shown. Answers queue in order.
    static void setNextAnswer(Answer answer);
    // For tests: the texts of the questions answered in advance since the last call. Answers left unused are
    // dropped, so that each test starts afresh.
    static QStringList takeAnsweredQuestions();
};
