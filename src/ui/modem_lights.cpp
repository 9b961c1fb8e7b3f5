// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/modem_lights.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>

namespace ui {

namespace {

constexpr const char* kNames[] = {"CTS", "DSR", "DCD", "RI"};
constexpr int kBorder = 1;  // of an unknown line's light, each side
constexpr int kSmallestPixels = 6;

enum class LineLook { On, Off, Unknown };

QString StateWord(LineLook look)
{
    switch (look) {
    case LineLook::On: return QStringLiteral("开");
    case LineLook::Off: return QStringLiteral("关");
    case LineLook::Unknown: break;
    }
    return QStringLiteral("未知");
}

// Lit green, dark grey, or pale and struck through while unknown: told apart
// without colour too.
QString StyleOf(LineLook look)
{
    switch (look) {
    case LineLook::On: return QStringLiteral("QLabel { background: #2e9e3e; color: white; border-radius: 2px; }");
    case LineLook::Off: return QStringLiteral("QLabel { background: #606060; color: white; border-radius: 2px; }");
    case LineLook::Unknown: break;
    }
    return QStringLiteral("QLabel { background: transparent; color: #909090; border: 1px dotted #909090; "
                          "border-radius: 2px; text-decoration: line-through; }");
}

}  // namespace

ModemLights::ModemLights(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    for (std::size_t i = 0; i < m_lights.size(); ++i) {
        auto* light = new QLabel(QString::fromLatin1(kNames[i]), this);
        light->setAlignment(Qt::AlignCenter);
        layout->addWidget(light);
        m_lights[i] = light;
    }
    setAccessibleName(QStringLiteral("调制解调器状态线"));
    FitNames();
    Show({std::nullopt, "the port is not open", 0});
}

void ModemLights::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FitNames();
}

// A little smaller than the window's font, and smaller still until the widest
// name fits its light whole, border included: the room between 清计数器 and
// 确定 is narrow, and a layout squeezes a label below the size it needs.
void ModemLights::FitNames()
{
    const int count = static_cast<int>(m_lights.size());
    const int room = (width() - layout()->spacing() * (count - 1)) / count - 2 * kBorder;
    QFont small = font();
    int pixels = std::max(8, fontInfo().pixelSize() - 3);
    for (;; --pixels) {
        small.setPixelSize(pixels);
        const QFontMetrics metrics(small);
        int widest = 0;
        for (const char* name : kNames)
            widest = std::max(widest, metrics.horizontalAdvance(QString::fromLatin1(name)));
        if (widest <= room || pixels == kSmallestPixels)
            break;
    }
    for (QLabel* light : m_lights)
        light->setFont(small);
}

void ModemLights::Show(const serial::CSerialLink::ModemStatus& status)
{
    const bool known = status.lines.has_value();
    const serial::ModemLines lines = status.lines.value_or(serial::ModemLines{});
    const bool on[] = {lines.cts, lines.dsr, lines.dcd, lines.ri};
    const QString why = known ? QString() : QStringLiteral("状态未知：") + QString::fromStdString(status.unknown);
    for (std::size_t i = 0; i < m_lights.size(); ++i) {
        const LineLook look = !known ? LineLook::Unknown : on[i] ? LineLook::On : LineLook::Off;
        QLabel* light = m_lights[i];
        const QString name = QString::fromLatin1(kNames[i]) + QStringLiteral("：") + StateWord(look);
        if (light->accessibleName() == name && light->accessibleDescription() == why)
            continue;
        light->setStyleSheet(StyleOf(look));
        light->setAccessibleName(name);
        light->setAccessibleDescription(why);
        light->setToolTip(known ? name : name + QLatin1Char('\n') + why);
    }
    setAccessibleDescription(why);
    setToolTip(known ? QString() : why);
}

}  // namespace ui
