#include "ui/port_tooltips.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>

#include "ui/reasons.h"

namespace ui {

PortToolTips::PortToolTips(QComboBox* box, Source targets) : QObject(box), m_box(box), m_targets(std::move(targets))
{
    box->installEventFilter(this);
    box->view()->installEventFilter(this);
    connect(box, &QComboBox::currentIndexChanged, this, &PortToolTips::ShowSelected);
}

void PortToolTips::Refresh()
{
    const std::vector<serial::PortTarget> targets = m_targets();
    for (int i = 0; i < m_box->count() && static_cast<std::size_t>(i) < targets.size(); ++i) {
        const QString text = QString::fromStdString(targets[static_cast<std::size_t>(i)].Describe());
        m_box->setItemData(i, ElidedToolTip(text), Qt::ToolTipRole);
        // Screen readers get the whole text.
        m_box->setItemData(i, text, Qt::AccessibleDescriptionRole);
    }
    ShowSelected();
}

void PortToolTips::ShowSelected() { m_box->setToolTip(m_box->currentData(Qt::ToolTipRole).toString()); }

bool PortToolTips::eventFilter(QObject* watched, QEvent* event)
{
    const bool boxTip = watched == m_box && event->type() == QEvent::ToolTip;
    const bool listShown = watched == m_box->view() && event->type() == QEvent::Show;
    if (boxTip || listShown)
        Refresh();
    return false;
}

}  // namespace ui
