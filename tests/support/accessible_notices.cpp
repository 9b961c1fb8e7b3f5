// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "accessible_notices.h"

#include <QCoreApplication>
#include <QString>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <utility>

namespace {

// Qt's update handler is a plain function pointer with no room for context, so the source and the
// notes live in globals that Record can reach.
const QObject* g_source = nullptr;
std::vector<std::string> g_told;

void SetPlatformAccessibilityActive(bool active)
{
    // A platform without an accessibility object is left as it is, and then Qt sends no notices to
    // record.
    if (QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility())
        platform->setActive(active);
}

void Tell(const QString& notice) { g_told.push_back(notice.toStdString()); }

}  // namespace

AccessibleNotices::AccessibleNotices(const QObject* source) : m_previous(QAccessible::installUpdateHandler(&Record))
{
    g_source = source;
    // Drops whatever an earlier recorder left untaken; the destructor does not empty the list.
    g_told.clear();
    SetPlatformAccessibilityActive(true);
}

AccessibleNotices::~AccessibleNotices()
{
    // Switched off while Record is still installed, so the restored handler gets no notice in
    // between. Accessibility ends up off, whatever it was before.
    SetPlatformAccessibilityActive(false);
    QAccessible::installUpdateHandler(m_previous);
    g_source = nullptr;
}

std::vector<std::string> AccessibleNotices::Take()
{
    // Notices raised by queued events or due timers are recorded first and so belong to this
    // batch.
    QCoreApplication::processEvents();
    return std::exchange(g_told, {});
}

void AccessibleNotices::Record(QAccessibleEvent* event)
{
    if (event->object() != g_source)
        return;
    // The type decides which event subclass the casts below may assume.
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
        Tell(QStringLiteral("insert %1 %2").arg(e->changePosition()).arg(e->textInserted()));
        break;
    }
    case QAccessible::TextRemoved: {
        const auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
        Tell(QStringLiteral("remove %1 %2").arg(e->changePosition()).arg(e->textRemoved()));
        break;
    }
    case QAccessible::TextUpdated: {
        const auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
        // Both texts go in with one arg call, so a removed text that itself contains "%3" stays
        // literal.
        Tell(QStringLiteral("update %1 %2>%3").arg(e->changePosition()).arg(e->textRemoved(), e->textInserted()));
        break;
    }
    case QAccessible::TextSelectionChanged: {
        const auto* e = static_cast<QAccessibleTextSelectionEvent*>(event);
        Tell(QStringLiteral("select %1-%2").arg(e->selectionStart()).arg(e->selectionEnd()));
        break;
    }
    case QAccessible::TextCaretMoved:
        Tell(QStringLiteral("caret %1").arg(static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition()));
        break;
    case QAccessible::DescriptionChanged: Tell(QStringLiteral("description")); break;
    // Other kinds, such as focus changes, leave no note, so an empty Take() does not mean that Qt
    // sent nothing.
    default:
        break;
    }
}
