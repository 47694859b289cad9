#include "view_controller.h"

#include <QTimer>
#include <QVBoxLayout>

namespace halvern {

ViewController::ViewController(QObject *parent) : QObject(parent), m_view(new QWidget)
{
    m_view->setLayout(new QVBoxLayout);
    m_view->layout()->setContentsMargins(0, 0, 0, 0);
}

ViewController::~ViewController()
{
    if (!m_view->parent())
        delete m_view;
}

WId ViewController::nativeWindow() const
{
    return m_view->window()->winId();
}

void ViewController::onNextFrame(std::function<void()> callback)
{
    // Widgets lay out and paint on the next event-loop turn.
    QTimer::singleShot(0, this, std::move(callback));
}

void ViewController::forceRedraw()
{
    m_view->repaint();
}

} // namespace halvern
