/*
 * Watches a parentless container widget for the application's first child widget, and uses that,
 * or a grace timer, to run the queued next-frame callbacks. onNextFrame queues a callback and
 * schedules frameProduced, which runs the queue and clears it.
 */
#include "view_controller.h"

#include <QChildEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace halvern {

ViewController::ViewController(QObject *parent) : QObject(parent), m_view(new QWidget)
{
    m_view->setLayout(new QVBoxLayout);
    m_view->layout()->setContentsMargins(0, 0, 0, 0);
    m_view->installEventFilter(this);
}

ViewController::~ViewController()
{
    // When the view has a parent, that parent deletes it instead.
    if (!m_view->parent())
        delete m_view;
}

WId ViewController::nativeWindow() const
{
    return m_view->window()->winId();
}

void ViewController::onNextFrame(std::function<void()> callback)
{
    m_frameCallbacks.push_back(std::move(callback));
    if (m_hasContent) {
        // Widgets lay out and paint on the next event-loop turn.
        QTimer::singleShot(0, this, &ViewController::frameProduced);
    } else if (m_frameCallbacks.size() == 1) {
        // Only the first waiting callback starts the grace timer; later ones wait for that timer
        // or for the content to arrive.
        QTimer::singleShot(contentGraceMs, this, &ViewController::frameProduced);
    }
}

bool ViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view && event->type() == QEvent::ChildAdded && !m_hasContent
        && static_cast<QChildEvent *>(event)->child()->isWidgetType()) {
        m_hasContent = true;
        QTimer::singleShot(0, this, &ViewController::frameProduced);
    }
    return QObject::eventFilter(watched, event);
}

void ViewController::frameProduced()
{
    std::vector<std::function<void()>> callbacks;
    // Swapped out first, so callbacks queued while these run wait for the next frame.
    callbacks.swap(m_frameCallbacks);
    for (auto &callback : callbacks)
        callback();
}

void ViewController::forceRedraw()
{
    m_view->repaint();
}

} // namespace halvern
