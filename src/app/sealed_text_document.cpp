#include "app/sealed_text_document.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextObjectInterface>

namespace {

// Qt's own image handler loads the file by its name itself when the document gives it nothing, so it is replaced.
class EmptyImage : public QObject, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    using QObject::QObject;

    QSizeF intrinsicSize(QTextDocument*, int, const QTextFormat&) override { return {}; }
    void drawObject(QPainter*, const QRectF&, QTextDocument*, int, const QTextFormat&) override { }
};

} // namespace

SealedTextDocument::SealedTextDocument(QObject* parent)
    : QTextDocument(parent)
{
    documentLayout()->registerHandler(QTextFormat::ImageObject, new EmptyImage(this));
}

QVariant SealedTextDocument::loadResource(int, const QUrl&)
{
    return {};
}

#include "sealed_text_document.moc"
