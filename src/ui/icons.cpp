// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/icons.h"

#include <QPainter>
#include <QSvgRenderer>

#include "dialog_templates.h"

// The icons are compiled into a static library, whose resources must be
// registered by hand before first use.
static void RegisterIconResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)registered;
}

namespace ui {

QPixmap IconPixmap(int id, int size)
{
    RegisterIconResources();
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(id));
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

QIcon ApplicationIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128})
        icon.addPixmap(IconPixmap(resources::IDR_MAINFRAME, size));
    return icon;
}

}  // namespace ui
