/*
 * Shows brief messages on a transparent layer that covers its parent widget. post() takes a text
 * on the calling thread and queues it to addToast, which builds the toast in the area's own
 * thread. The static instance pointer links the two, and the mutex keeps the area from going away
 * between the look-up and the queuing.
 */
#include "app/toastarea.h"

#include "core/format.h"

#include <QEvent>
#include <QLabel>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>
#include <QVBoxLayout>

std::atomic<ToastArea*> ToastArea::s_instance{nullptr};

namespace {
constexpr int toastLifeMs = 4000;
// Four toasts between the two stretches.
constexpr int maxLayoutItems = 6;

// Held while a post reaches the area and while the area is torn down, so a
// worker thread never posts to an area that is being destroyed.
QMutex& postMutex()
{
    static QMutex mutex;
    return mutex;
}
} // namespace

ToastArea::ToastArea(QWidget* parent)
    : QWidget(parent)
{
    s_instance.store(this);
    // The layer lies over the whole parent and would otherwise swallow its clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);

    box = new QVBoxLayout(this);
    box->setContentsMargins(12, 12, 12, 16);
    box->setSpacing(6);
    // Spare height is split 3 to 1, so 400 spare pixels put about 300 above the toasts and 100
    // below.
    box->addStretch(3);
    box->addStretch(1);

    if (parent)
        parent->installEventFilter(this);
    reposition();
    raise();
}

ToastArea::~ToastArea()
{
    QMutexLocker lock(&postMutex());
    ToastArea* self = this;
    // Clears the pointer only if it still names this area, so a newer one stays registered.
    s_instance.compare_exchange_strong(self, nullptr);
}

void ToastArea::post(const QString& text)
{
    // A cheap early exit without the lock; the second load, under the lock, is the one that
    // decides.
    if (text.trimmed().isEmpty() || !s_instance.load())
        return;
    QMutexLocker lock(&postMutex());
    if (ToastArea* area = s_instance.load())
        QMetaObject::invokeMethod(area, "addToast", Qt::QueuedConnection, Q_ARG(QString, text));
}

void ToastArea::reposition()
{
    QWidget* p = parentWidget();
    if (!p)
        return;
    setGeometry(QRect(QPoint(0, 0), p->size()));
    raise();
}

bool ToastArea::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        reposition();
    return QWidget::eventFilter(watched, event);
}

void ToastArea::addToast(const QString& text)
{
    auto* toast = new QWidget(this);
    toast->setObjectName(QStringLiteral("toast"));
    toast->setStyleSheet(QStringLiteral("QWidget#toast {  background: rgba(40,40,40,235);  border: 1px solid "
                                        "rgba(255,255,255,40); border-radius: 8px; }"));

    auto* label = new QLabel(toast);
    label->setObjectName(QStringLiteral("toastLabel"));
    // Toasts carry page titles, server names and other programs' messages.
    label->setTextFormat(Qt::PlainText);
    label->setText(shownText(text));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setStyleSheet(QStringLiteral("color: #f0f0f0; background: transparent;"));

    // A 400 pixel wide area gives 352, and 324 for the text after 14 pixels of padding on either
    // side.
    const int maxW = qBound(220, width() - 48, 520);
    const int tw = maxW - 28;
    const QRect bounds = label->fontMetrics().boundingRect(QRect(0, 0, tw, 0), Qt::TextWordWrap, text);
    const int w = qMin(bounds.width() + 1, tw);
    const int h = bounds.height();
    label->setGeometry(14, 9, w, h);
    toast->setFixedSize(w + 28, h + 18);

    // Goes in just before the lower stretch, so the newest toast is at the bottom.
    box->insertWidget(box->count() - 1, toast, 0, Qt::AlignRight);

    while (box->count() > maxLayoutItems) {
        // Index 0 is the upper stretch, so 1 is the oldest toast. takeAt hands over only the
        // layout item; the widget remains a child of the area and is deleted separately.
        QLayoutItem* item = box->takeAt(1);
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    raise();
    toast->show();

    // With the toast as context, the timer does nothing if the toast was already pushed out and
    // deleted.
    QTimer::singleShot(toastLifeMs, toast, [toast] { toast->deleteLater(); });
}
