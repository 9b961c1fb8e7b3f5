#include "ui/dialog_builder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/receive_view.h"
#include "ui/text_pane.h"

namespace ui {
namespace {

using resources::ControlKind;
using resources::ControlTemplate;

constexpr int kIconSize = 32;

QString TextOf(const ControlTemplate& t) { return QString::fromUtf16(t.text); }

// Names for controls that show no text of their own.
QString AccessibleNameOf(const ControlTemplate& t)
{
    switch (t.id) {
    case resources::IDC_PORT: return QStringLiteral("串口");
    case resources::IDC_BAUD: return QStringLiteral("波特率");
    case resources::IDC_PARITY: return QStringLiteral("校验位");
    case resources::IDC_DATABITS: return QStringLiteral("数据位");
    case resources::IDC_STOPBITS: return QStringLiteral("停止位");
    case resources::IDC_PORT_STATE: return QStringLiteral("串口状态");
    case resources::IDC_RECEIVE: return QStringLiteral("接收区");
    case resources::IDC_SEND: return QStringLiteral("发送区");
    case resources::IDC_SEND_PERIOD: return QStringLiteral("发送周期");
    case resources::IDC_STATUS: return QStringLiteral("状态栏");
    default: break;
    }
    QString text = TextOf(t);
    text.remove(QLatin1Char('&'));
    return text.isEmpty() ? QStringLiteral("图标") : text;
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
    case ControlKind::MultiLineEdit: return new TextPane(parent);
    case ControlKind::ReceivePane: return new ReceiveView(parent);
    case ControlKind::SingleLineEdit: return new QLineEdit(parent);
    case ControlKind::StatusEdit: {
        auto* edit = new QLineEdit(parent);
        edit->setReadOnly(true);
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
    dialog.setFixedSize(ToPixels(QSize(dialogTemplate.width, dialogTemplate.height), built.units));

    QWidget* previousTabStop = nullptr;
    int unnamed = 0;
    for (const ControlTemplate& t : dialogTemplate.controls) {
        QWidget* control = MakeControl(t, &dialog);
        control->setObjectName(t.id > 0 ? ControlName(t.id) : QStringLiteral("static%1").arg(++unnamed));
        control->setAccessibleName(AccessibleNameOf(t));
        control->setGeometry(GeometryOf(t, built.units, qobject_cast<QComboBox*>(control)));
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
