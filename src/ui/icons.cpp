// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/icons.h"

#include <QEvent>
#include <QIconEngine>
#include <QLabel>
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

namespace {

QString IconPath(int id) { return QStringLiteral(":/icons/%1.svg").arg(id); }

// Renders the vector image at whatever size the icon is asked for; QIcon asks
// for size times the screen's pixel ratio.
class VectorIconEngine : public QIconEngine {
public:
    explicit VectorIconEngine(int id) : m_id(id) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override
    {
        QSvgRenderer(IconPath(m_id)).render(painter, rect);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QSvgRenderer(IconPath(m_id)).render(&painter);
        return pixmap;
    }

    QIconEngine* clone() const override { return new VectorIconEngine(m_id); }

private:
    int m_id;
};

// Keeps a label's icon drawn for the label's screen. A window moved to a
// screen of another density paints again; the icon is drawn anew first.
class IconKeeper : public QObject {
public:
    static constexpr const char* kName = "tarvik-icon-keeper";

    explicit IconKeeper(QLabel* label) : QObject(label), m_label(label)
    {
        setObjectName(QString::fromLatin1(kName));
        label->installEventFilter(this);
    }

    void Show(const QIcon& icon, int size)
    {
        m_icon = icon;
        m_size = size;
        Draw();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && m_drawnFor != m_label->devicePixelRatioF())
            Draw();
        return false;
    }

private:
    // Compared with the ratio it was drawn for, not with the pixmap's own:
    // Qt gives a pixmap of ratio 1 for any ratio up to 1, which would never
    // match a screen scaled below 1 and draw the icon again at every paint.
    void Draw()
    {
        m_drawnFor = m_label->devicePixelRatioF();
        m_label->setPixmap(m_icon.pixmap(QSize(m_size, m_size), m_drawnFor));
    }

    QLabel* m_label;
    QIcon m_icon;
    int m_size = 0;
    qreal m_drawnFor = 0;
};

}  // namespace

QPixmap IconPixmap(int id, int size, qreal devicePixelRatio)
{
    return VectorIcon(id).pixmap(QSize(size, size), devicePixelRatio);
}

QIcon VectorIcon(int id)
{
    RegisterIconResources();
    return QIcon(new VectorIconEngine(id));
}

QIcon ApplicationIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128})
        icon.addPixmap(IconPixmap(resources::IDR_MAINFRAME, size));
    return icon;
}

void ShowIcon(QLabel* label, const QIcon& icon, int size)
{
    auto* keeper = static_cast<IconKeeper*>(
        label->findChild<QObject*>(QString::fromLatin1(IconKeeper::kName), Qt::FindDirectChildrenOnly));
    if (!keeper)
        keeper = new IconKeeper(label);
    keeper->Show(icon, size);
}

}  // namespace ui
