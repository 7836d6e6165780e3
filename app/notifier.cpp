#include "app/notifier.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QIcon>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "app/toastarea.h"
#include "core/format.h"

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

// Errors that mean nobody serves (or can be started to serve) the name, as
// opposed to a service that is there and refused one call.
bool serviceMissing(const QDBusError& error)
{
    if (!error.isValid())
        return false;
    const QString name = error.name();
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || name == QLatin1String("org.freedesktop.DBus.Error.Timeout")
        || name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")
        || name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn"));
}

// The service's own look, else the tray, else a toast in the window.
void notifyWithoutService(const QString& title, const QString& body)
{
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
        tray->showMessage(title, body, QSystemTrayIcon::Information, Notifier::expireTimeoutMs);
        return;
    }

    ToastArea::post(body.isEmpty() ? title : title + QStringLiteral(" — ") + body);
}

void sendNotify(QDBusConnection bus, const QString& title, const QString& body, bool markup)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    call << QCoreApplication::applicationName() << uint(0) << QString() << title
         << (markup ? body.toHtmlEscaped() : body) << QStringList() << QVariantMap() << int(Notifier::expireTimeoutMs);
    // Whatever the answer, even an error or none in time, the notification
    // went to the service; trying another channel would show it twice. The
    // reply is not waited for.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, Notifier::replyTimeoutMs), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
}

} // namespace

void Notifier::notify(const QString& title, const QString& body)
{
    // Tags and page titles end up here; the service and the tray draw them
    // as the window would, so they are cut as the window cuts them.
    const QString shownTitle = shownText(title);
    const QString shownBody = shownText(body);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        notifyWithoutService(shownTitle, shownBody);
        return;
    }

    // The look-up is a call of its own rather than introspection, and it is
    // answered later: a service that never answers must not hold the window.
    const QDBusMessage caps =
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(caps, replyTimeoutMs), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [watcher, bus, shownTitle, shownBody] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ErrorMessage && serviceMissing(QDBusError(reply))) {
            notifyWithoutService(shownTitle, shownBody);
            return;
        }
        // A service that reads markup would take "<" and "&" in a body as tags.
        const bool markup = reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()
            || reply.arguments().constFirst().toStringList().contains(QLatin1String("body-markup"));
        sendNotify(bus, shownTitle, shownBody, markup);
    });
}
