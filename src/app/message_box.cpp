#include "app/message_box.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <deque>

namespace {

const QString title = QStringLiteral("ケルバRecorder");

// Test answers: only ever touched on the GUI thread.
std::deque<MessageBox::Answer>& nextAnswers()
{
    static std::deque<MessageBox::Answer> answers;
    return answers;
}

QStringList& answeredQuestions()
{
    static QStringList texts;
    return texts;
}

// As plain text: a message may quote a path or a title from the settings file, and a rich text's <img> would be loaded.
void show(QMessageBox::Icon icon, const QString& text)
{
    if (!MessageBox::canShow()) {
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

bool MessageBox::canShow()
{
    // Offscreen and minimal platforms have no screen: a dialog there would wait for a click forever.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

MessageBox::Answer MessageBox::question(const QString& text, const QString& yesText, const QString& noText)
{
    if (!nextAnswers().empty()) {
        const Answer answer = nextAnswers().front();
        nextAnswers().pop_front();
        answeredQuestions() << text;
        return answer;
    }
    if (!canShow()) {
        return Answer::NotAsked;
    }
    QMessageBox box(QMessageBox::Question, title, text);
    box.setTextFormat(Qt::PlainText);
    QPushButton* yes = box.addButton(yesText, QMessageBox::AcceptRole);
    QPushButton* no = box.addButton(noText, QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes ? Answer::Yes : Answer::No;
}

void MessageBox::information(const QString& text)
{
    show(QMessageBox::Information, text);
}

void MessageBox::critical(const QString& text)
{
    show(QMessageBox::Critical, text);
}

void MessageBox::setNextAnswer(Answer answer)
{
    nextAnswers().push_back(answer);
}

QStringList MessageBox::takeAnsweredQuestions()
{
    nextAnswers().clear();
    QStringList texts;
    // The swap hands the texts over and leaves the shared list empty for the next caller.
    texts.swap(answeredQuestions());
    return texts;
}
