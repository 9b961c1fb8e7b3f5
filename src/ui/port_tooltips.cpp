// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/port_tooltips.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>

#include "ui/reasons.h"

namespace ui {

PortToolTips::PortToolTips(QComboBox* box, LookUp lookUp)
    : QObject(box), m_box(box), m_list(box->view()), m_lookUp(std::move(lookUp))
{
    box->installEventFilter(this);
    m_list->installEventFilter(this);
    connect(box, &QComboBox::currentIndexChanged, this, &PortToolTips::ShowSelected);
}

void PortToolTips::Show(const std::vector<serial::PortTarget>& targets)
{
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
    // Pointers are only compared: the list's last events come while the box is
    // being destroyed, and it must not be called then.
    const bool boxTip = event->type() == QEvent::ToolTip && watched == m_box;
    const bool listShown = event->type() == QEvent::Show && watched == m_list;
    if (boxTip || listShown)
        m_lookUp();
    return false;
}

}  // namespace ui
