// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/dialog_builder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include "ui/cached_panel_style.h"
#include "ui/text_view.h"

namespace ui {
namespace {

using resources::ControlKind;
using resources::ControlTemplate;

constexpr int kIconSize = 32;

QString TextOf(const ControlTemplate& t) { return QString::fromUtf16(t.text); }

// Names for controls that show no text and have no label of their own.
// Controls that show text (buttons, check boxes, labels, group boxes) get no
// fixed name: screen readers read the text they show now.
QString FixedAccessibleNameOf(const ControlTemplate& t)
{
    switch (t.id) {
    case resources::IDC_PORT_STATE: return QStringLiteral("串口状态");
    case resources::IDC_RECEIVE: return QStringLiteral("接收区");
    case resources::IDC_SEND: return QStringLiteral("发送区");
    case resources::IDC_STATUS: return QStringLiteral("状态栏");
    default: break;
    }
    return t.kind == ControlKind::Icon ? QStringLiteral("图标") : QString();
}

// The unit a field is counted in, which its neighbour label shows.
QString AccessibleDescriptionOf(const ControlTemplate& t)
{
    return t.id == resources::IDC_SEND_PERIOD ? QStringLiteral("毫秒") : QString();
}

bool ShowsOwnText(ControlKind kind)
{
    switch (kind) {
    case ControlKind::DefaultButton:
    case ControlKind::Button:
    case ControlKind::GroupBox:
    case ControlKind::Label:
    case ControlKind::LabelNoPrefix:
    case ControlKind::AutoCheckBox: return true;
    default: return false;
    }
}

bool IsLabel(ControlKind kind) { return kind == ControlKind::Label || kind == ControlKind::LabelNoPrefix; }

bool IsHan(QChar ch) { return ch.script() == QChar::Script_Han; }

// A label's caption as a name: no mnemonic marker, no closing colon, and no
// blanks that only space out Chinese characters ("串  口：" reads "串口").
QString NameFromLabel(const QString& caption)
{
    QString text = caption;
    text.remove(QLatin1Char('&'));
    text = text.simplified();
    while (text.endsWith(u'：') || text.endsWith(u':'))
        text.chop(1);
    for (qsizetype i = text.size() - 2; i > 0; --i)
        if (text[i] == u' ' && IsHan(text[i - 1]) && IsHan(text[i + 1]))
            text.remove(i, 1);
    return text.trimmed();
}

QComboBox* MakeCombo(QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->setEditable(true);
    // What the user types selects nothing and adds nothing to the list.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->setCompleter(nullptr);
    return combo;
}

QWidget* MakeControl(const ControlTemplate& t, QWidget* parent)
{
    switch (t.kind) {
    case ControlKind::DefaultButton: {
        auto* button = new QPushButton(TextOf(t), parent);
        button->setDefault(true);
        return button;
    }
    case ControlKind::Button: return new QPushButton(TextOf(t), parent);
    case ControlKind::GroupBox: return new QGroupBox(TextOf(t), parent);
    case ControlKind::Label:
    case ControlKind::LabelNoPrefix: {
        auto* label = new QLabel(TextOf(t), parent);
        label->setTextFormat(Qt::PlainText);
        return label;
    }
    case ControlKind::DropDownCombo: return MakeCombo(parent);
    case ControlKind::Icon: return new QLabel(parent);
    case ControlKind::AutoCheckBox: return new QCheckBox(TextOf(t), parent);
    case ControlKind::MultiLineEdit: return new TextView(parent);
    case ControlKind::ReceivePane: {
        auto* view = new TextView(parent);
        view->SetFollowsEnd(true);  // a log: the newest text stays in view
        return view;
    }
    case ControlKind::SingleLineEdit: return new QLineEdit(parent);
    case ControlKind::StatusEdit: {
        auto* edit = new QLineEdit(parent);
        edit->setReadOnly(true);
        CachedPanelStyle::Install(edit);  // its text changes at every refresh, its frame never
        return edit;
    }
    }
    return nullptr;
}

// A combo box's template height is the height of its dropped list; the closed
// box is one line of text high.
QRect GeometryOf(const ControlTemplate& t, const BaseUnits& units, QComboBox* combo)
{
    QRect pixels = ToPixels(QRect(t.x, t.y, t.width, t.height), units);
    if (combo) {
        const int closedHeight = units.y + 8;
        const int itemHeight = combo->fontMetrics().height() + 4;
        combo->setMaxVisibleItems(std::max(1, (pixels.height() - closedHeight) / itemHeight));
        pixels.setHeight(closedHeight);
    }
    // An icon control takes the size of its icon, whatever the template says.
    if (t.kind == ControlKind::Icon)
        pixels.setSize(QSize(kIconSize, kIconSize));
    return pixels;
}

bool Grows(const resources::DialogTemplate& dialogTemplate)
{
    return std::ranges::any_of(dialogTemplate.controls,
                               [](const ControlTemplate& t) { return t.follows != resources::kStays; });
}

bool TakesFocus(const ControlTemplate& t)
{
    return t.id > 0 && t.kind != ControlKind::Icon && t.kind != ControlKind::GroupBox && t.kind != ControlKind::Label &&
           t.kind != ControlKind::LabelNoPrefix;
}

}  // namespace

QString ControlName(int id) { return QStringLiteral("id%1").arg(id); }

BuiltDialog BuildDialog(QDialog& dialog, const resources::DialogTemplate& dialogTemplate)
{
    BuiltDialog built;
    dialog.setFont(DialogFont(dialogTemplate.fontPointSize));
    built.units = BaseUnitsOf(dialog.font());
    dialog.setWindowTitle(QString::fromUtf16(dialogTemplate.caption));
    const QSize size = ToPixels(QSize(dialogTemplate.width, dialogTemplate.height), built.units);
    if (Grows(dialogTemplate)) {
        dialog.setMinimumSize(size);
        dialog.resize(size);
        built.layout = new GrowingLayout(dialog, size);
    } else {
        dialog.setFixedSize(size);
    }

    QWidget* previousTabStop = nullptr;
    QLabel* precedingLabel = nullptr;  // the label right before this control in the template
    int unnamed = 0;
    for (const ControlTemplate& t : dialogTemplate.controls) {
        QWidget* control = MakeControl(t, &dialog);
        control->setObjectName(t.id > 0 ? ControlName(t.id) : QStringLiteral("static%1").arg(++unnamed));
        if (!ShowsOwnText(t.kind)) {
            // A label placed right before a control names it, as a person reads the window.
            if (precedingLabel)
                precedingLabel->setBuddy(control);
            control->setAccessibleName(precedingLabel ? NameFromLabel(precedingLabel->text())
                                                      : FixedAccessibleNameOf(t));
            control->setAccessibleDescription(AccessibleDescriptionOf(t));
        }
        precedingLabel = IsLabel(t.kind) ? qobject_cast<QLabel*>(control) : nullptr;
        const QRect geometry = GeometryOf(t, built.units, qobject_cast<QComboBox*>(control));
        control->setGeometry(geometry);
        if (t.follows != resources::kStays)
            built.layout->Add(control, geometry, t.follows);
        if (t.kind == ControlKind::GroupBox)
            control->lower();  // drawn behind the controls it frames
        if (TakesFocus(t)) {
            if (previousTabStop)
                QWidget::setTabOrder(previousTabStop, control);
            previousTabStop = control;
        } else {
            control->setFocusPolicy(Qt::NoFocus);
        }
        if (t.id > 0)
            built.controls.insert(t.id, control);
    }
    return built;
}

}  // namespace ui
