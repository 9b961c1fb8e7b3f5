// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/about_box.h"

#include <QAbstractButton>
#include <QLabel>

#include "dialog_templates.h"
#include "ui/dialog_builder.h"
#include "ui/icons.h"

namespace ui {
namespace {

constexpr const char16_t* kLicenceNotice = u"Tarvik 是自由软件，依 GNU 通用公共许可证第 3 版或（由您选择）\n"
                                           u"任何更新的版本（GPL-3.0-or-later）发布；不提供任何担保。";

}  // namespace

CAboutBox::CAboutBox(QWidget* parent) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    const ui::BuiltDialog built = ui::BuildDialog(*this, resources::kAboutTemplate);
    if (auto* icon = findChild<QLabel*>(QStringLiteral("static1")))
        ui::ShowIcon(icon, ui::VectorIcon(resources::IDI_PORT_OPEN));
    // The box's texts and layout stay as the template has them: the licence is
    // told on pointing at the notice line, and to assistive tools as its
    // description.
    if (auto* notice = findChild<QLabel*>(QStringLiteral("static3")))
        notice->setToolTip(QString::fromUtf16(kLicenceNotice));
    connect(qobject_cast<QAbstractButton*>(built.controls.value(resources::IDOK_BUTTON)), &QAbstractButton::clicked,
            this, &QDialog::accept);
}

}  // namespace ui
