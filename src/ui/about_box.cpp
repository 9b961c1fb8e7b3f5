// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/about_box.h"

#include <QAbstractButton>
#include <QLabel>

#include "dialog_templates.h"
#include "ui/dialog_builder.h"
#include "ui/icons.h"

namespace ui {

CAboutBox::CAboutBox(QWidget* parent) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    const ui::BuiltDialog built = ui::BuildDialog(*this, resources::kAboutTemplate);
    if (auto* icon = findChild<QLabel*>(QStringLiteral("static1")))
        icon->setPixmap(ui::IconPixmap(resources::IDI_PORT_OPEN));
    connect(qobject_cast<QAbstractButton*>(built.controls.value(resources::IDOK_BUTTON)), &QAbstractButton::clicked,
            this, &QDialog::accept);
}

}  // namespace ui
