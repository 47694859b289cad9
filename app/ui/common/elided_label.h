#pragma once

#include <QLabel>

namespace halvern {

// A one-line plain-text label that cuts its text with an ellipsis when it
// does not fit. Accessibility reads the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    // What is drawn: one line, breaks as spaces, bidi controls as signs (so a
    // name cannot reorder the words around it), cut to the width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace halvern
