#pragma once

// Finding and reading the elements of a screen in tests, by their keys.

#include <QAbstractButton>
#include <QAccessible>
#include <QCoreApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include <algorithm>

namespace halvern::testing {

// Lets the queued redraws of the screens run.
inline void redrawn()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

template<typename T = QWidget>
T *element(const QWidget *root, const QString &key)
{
    return root->findChild<T *>(key);
}

inline QString labelText(const QWidget *root, const QString &key)
{
    const QLabel *label = element<QLabel>(root, key);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(key);
}

// Keys of the visible buttons whose key starts with `prefix`, top to bottom.
inline QStringList visibleKeys(const QWidget *root, const QString &prefix)
{
    QList<QAbstractButton *> found;
    for (QAbstractButton *b : root->findChildren<QAbstractButton *>()) {
        if (b->objectName().startsWith(prefix) && b->isVisibleTo(root->window()))
            found.append(b);
    }
    std::sort(found.begin(), found.end(), [root](const QWidget *a, const QWidget *b) {
        return a->mapTo(root->window(), QPoint()).y() < b->mapTo(root->window(), QPoint()).y();
    });
    QStringList keys;
    for (const QWidget *w : found)
        keys.append(w->objectName());
    return keys;
}

// What assistive technology reads as the widget's name.
inline QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(widget);
    return node ? node->text(QAccessible::Name) : QString();
}

// The visible label showing `text`, or null.
inline QLabel *shownLabel(const QWidget *root, const QString &text)
{
    for (QLabel *label : root->findChildren<QLabel *>()) {
        if (label->text() == text && label->isVisibleTo(root))
            return label;
    }
    return nullptr;
}

// The rename dialog open over `window`, if any.
inline QDialog *renameDialog(const QWidget *window)
{
    return window->findChild<QDialog *>(QStringLiteral("rename-dialog"));
}

// An image of `size` logical pixels at device pixel ratio `ratio`, filled with `ground`.
inline QImage imageAt(QSize size, qreal ratio, const QColor &ground)
{
    QImage image((QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(ground);
    return image;
}

// The top-left `size` of a widget and its children as drawn at `ratio` over `ground`.
inline QImage renderedAt(QWidget *widget, QSize size, qreal ratio, const QColor &ground)
{
    QImage image = imageAt(size, ratio, ground);
    widget->render(&image, QPoint(), QRegion(QRect(QPoint(), size)), QWidget::DrawChildren);
    return image;
}

// How many pixels of two images of one size differ by more than `tolerance`
// in red, green and blue together.
inline int differingPixels(const QImage &a, const QImage &b, int tolerance)
{
    int differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            differing += qAbs(p.red() - q.red()) + qAbs(p.green() - q.green()) + qAbs(p.blue() - q.blue()) > tolerance;
        }
    }
    return differing;
}

} // namespace halvern::testing
