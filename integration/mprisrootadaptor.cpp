#include "integration/mprisrootadaptor.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWindow>

#include "integration/mpriscontroller.h"

namespace {

// Climbs the parent chain starting at the object itself, so an object counts as within itself and
// a null object gives false.
bool isWithin(QObject* object, const QObject* ancestor)
{
    for (; object; object = object->parent()) {
        if (object == ancestor)
            return true;
    }
    return false;
}

} // namespace

MprisRootAdaptor::MprisRootAdaptor(MprisController* controller)
    : QDBusAbstractAdaptor(controller), controller(controller)
{
}

QString MprisRootAdaptor::identity() const
{
    return QStringLiteral("Talven Player");
}

QStringList MprisRootAdaptor::supportedUriSchemes() const
{
    // OpenUri opens nothing, so no scheme is promised: a client that trusts
    // this list would otherwise hand us files that silently never play.
    return {};
}

QStringList MprisRootAdaptor::supportedMimeTypes() const
{
    return {QStringLiteral("audio/mpeg"), QStringLiteral("audio/flac"), QStringLiteral("audio/ogg"),
            QStringLiteral("audio/mp4"), QStringLiteral("audio/x-wav")};
}

void MprisRootAdaptor::Raise()
{
    QObject* window = controller->raiseTarget();
    if (!window)
        return;
    // showNormal and raise are slots of the window; activating it goes
    // through its native window, whose focus object lies within the widget.
    QMetaObject::invokeMethod(window, "showNormal", Qt::DirectConnection);
    QMetaObject::invokeMethod(window, "raise", Qt::DirectConnection);
    // Window handles exist only with a GUI application, so under a plain QCoreApplication the work
    // ends here.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    const QList<QWindow*> windows = QGuiApplication::topLevelWindows();
    for (QWindow* handle : windows) {
        // A handle with no focus object gives null and is passed over; the search stops at the
        // first match.
        if (isWithin(handle->focusObject(), window)) {
            handle->requestActivate();
            break;
        }
    }
}

void MprisRootAdaptor::Quit()
{
    QCoreApplication::quit();
}
