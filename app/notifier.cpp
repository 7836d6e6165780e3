#include "app/notifier.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QIcon>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "app/toastarea.h"

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

// Errors that mean nobody serves (or can be started to serve) the name, as
// opposed to a service that is there and refused one call.
bool serviceMissing(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || name == QLatin1String("org.freedesktop.DBus.Error.Timeout")
        || name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")
        || name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn"));
}

int remainingMs(const QDeadlineTimer& deadline)
{
    return int(qMax<qint64>(1, deadline.remainingTime()));
}

// True when the service took the notification (or answered it at all);
// false when there is no service to take it.
bool notifyOverBus(const QString& title, const QString& body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QDeadlineTimer deadline(Notifier::replyTimeoutMs);

    // The look-up: a bounded call instead of introspection, which would wait
    // for the bus's own 25 s on a service that hangs.
    const QDBusMessage caps = bus.call(
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetCapabilities")), QDBus::Block,
        remainingMs(deadline));
    if (serviceMissing(caps))
        return false;
    // A service that reads markup would take "<" and "&" in a body as tags.
    const bool markup = caps.type() != QDBusMessage::ReplyMessage || caps.arguments().isEmpty()
        || caps.arguments().constFirst().toStringList().contains(QLatin1String("body-markup"));

    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    call << QCoreApplication::applicationName() << uint(0) << QString() << title
         << (markup ? body.toHtmlEscaped() : body) << QStringList() << QVariantMap() << int(Notifier::expireTimeoutMs);
    // Whatever the answer, even an error or none in time, the notification
    // went to the service; trying another channel would show it twice.
    bus.call(call, QDBus::Block, remainingMs(deadline));
    return true;
}

} // namespace

void Notifier::notify(const QString& title, const QString& body)
{
    if (notifyOverBus(title, body))
        return;

    if (QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages()) {
        static QSystemTrayIcon* tray = nullptr;
        if (!tray) {
            QIcon icon = QApplication::windowIcon();
            if (icon.isNull())
                icon = QApplication::style()->standardIcon(QStyle::SP_MediaPlay);
            tray = new QSystemTrayIcon(icon, qApp);
            tray->setObjectName(QStringLiteral("notifierTray"));
            tray->setToolTip(QCoreApplication::applicationName());
            tray->setVisible(true);
        }
        tray->showMessage(title, body, QSystemTrayIcon::Information, expireTimeoutMs);
        return;
    }

    ToastArea::post(body.isEmpty() ? title : title + QStringLiteral(" — ") + body);
}
