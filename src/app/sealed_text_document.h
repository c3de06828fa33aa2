#pragma once

#include <QTextDocument>

// A text document that renders markup but loads nothing it names: no image, style sheet or background from a file,
// the network or Qt's resources. A programme's comment comes from the settings file, and an <img> there could name a
// FIFO (the GUI thread would wait in open for ever) or /dev/zero (read without end). An image shows as nothing.
class SealedTextDocument : public QTextDocument
{
    Q_OBJECT

public:
    explicit SealedTextDocument(QObject* parent = nullptr);

protected:
    QVariant loadResource(int type, const QUrl& name) override;
};
