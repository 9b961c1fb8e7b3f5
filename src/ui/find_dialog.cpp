// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/find_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <algorithm>

using terminal::FindDirection;
using terminal::FindOutcome;

namespace ui {
namespace {

// The bar counts in thousandths, so that totals beyond the range of int fit.
constexpr int kBarSteps = 1000;

QString WrappedText(FindDirection direction)
{
    return direction == FindDirection::Down ? QStringLiteral("已到末尾，从开头找到")
                                            : QStringLiteral("已到开头，从末尾找到");
}

}  // namespace

QString FindOutcomeText(const FindOutcome& outcome)
{
    QString text;
    switch (outcome.kind) {
    case FindOutcome::Kind::Found:
        text = QStringLiteral("第 %1 个，共 %2 个匹配").arg(outcome.index).arg(outcome.count);
        if (outcome.wrapped)
            text += QStringLiteral("（%1）").arg(WrappedText(outcome.direction));
        break;
    // A single placeholder filled once, so a searched text that itself contains %1 is shown as it
    // is.
    case FindOutcome::Kind::NotFound: text = QStringLiteral("找不到“%1”").arg(outcome.text); break;
    // Returns at once, so a cancelled search does not carry the note on unread text that the other
    // two kinds can get below.
    case FindOutcome::Kind::Cancelled: return QStringLiteral("已取消查找");
    }
    if (outcome.partial)
        text += QStringLiteral("；部分接收的文本无法从临时文件读回，未查找");
    return text;
}

// Sets the timer up without starting it; Searching() does that. `poll` is called without a check,
// so it must hold a function.
FindDialog::FindDialog(QWidget* parent, Poll poll) : QDialog(parent), m_poll(std::move(poll))
{
    setWindowTitle(QStringLiteral("查找"));
    setModal(false);
    CreateControls();
    m_pollTimer.setInterval(kPollMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &FindDialog::UpdateProgress);
    connect(m_text, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_findNext->setEnabled(!text.isEmpty()); });
    connect(m_findNext, &QPushButton::clicked, this, [this] { emit findRequested(Request()); });
    connect(m_cancel, &QPushButton::clicked, this, &FindDialog::OnCancelClicked);
    // F3 and Shift+F3 work here as in the pane: the next and the previous match.
    auto* next = new QShortcut(QKeySequence(Qt::Key_F3), this);
    // The shortcut does not go through the button, so it repeats the test for an empty text that
    // disables the button.
    connect(next, &QShortcut::activated, this, [this] {
        if (!m_text->text().isEmpty())
            emit findRequested(Request(FindDirection::Down));
    });
    auto* previous = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), this);
    connect(previous, &QShortcut::activated, this, [this] {
        if (!m_text->text().isEmpty())
            emit findRequested(Request(FindDirection::Up));
    });
}

void FindDialog::CreateControls()
{
    auto* label = new QLabel(QStringLiteral("查找内容(&N):"), this);
    m_text = new QLineEdit(this);
    label->setBuddy(m_text);
    m_matchCase = new QCheckBox(QStringLiteral("区分大小写(&C)"), this);
    auto* direction = new QGroupBox(QStringLiteral("方向"), this);
    m_up = new QRadioButton(QStringLiteral("向上(&U)"), direction);
    m_down = new QRadioButton(QStringLiteral("向下(&D)"), direction);
    m_down->setChecked(true);
    auto* directionLayout = new QHBoxLayout(direction);
    directionLayout->addWidget(m_up);
    directionLayout->addWidget(m_down);
    m_findNext = new QPushButton(QStringLiteral("查找下一个(&F)"), this);
    m_findNext->setDefault(true);  // Enter
    // textChanged fires on a change alone, so the state for the still empty field has to be set
    // here.
    m_findNext->setEnabled(false);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    // A focused auto-default button takes over Enter in a dialog; without this line, Enter on 取消
    // would cancel or close instead of searching.
    m_cancel->setAutoDefault(false);
    m_outcome = new QLabel(this);
    m_outcome->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, kBarSteps);
    m_progress->setAccessibleName(QStringLiteral("查找进度"));
    // Hidden explicitly, so that showing the dialog does not show the bar too and UpdateProgress()
    // can ask isHidden().
    m_progress->hide();

    auto* grid = new QGridLayout(this);
    grid->addWidget(label, 0, 0);
    grid->addWidget(m_text, 0, 1, 1, 2);
    grid->addWidget(m_findNext, 0, 3);
    grid->addWidget(m_matchCase, 1, 0, 1, 2, Qt::AlignBottom);
    grid->addWidget(direction, 1, 2);
    grid->addWidget(m_cancel, 1, 3, Qt::AlignTop);
    grid->addWidget(m_outcome, 2, 0, 1, 4);
    grid->addWidget(m_progress, 3, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    // The window takes the layout's own size, so it grows when the bar appears and shrinks when it
    // goes.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    m_text->setMinimumWidth(fontMetrics().averageCharWidth() * 28);

    // The order the fields are read in: the text, how to match, which way, then the buttons.
    setTabOrder(m_text, m_matchCase);
    setTabOrder(m_matchCase, m_up);
    setTabOrder(m_up, m_down);
    setTabOrder(m_down, m_findNext);
    setTabOrder(m_findNext, m_cancel);
}

void FindDialog::Open(const QString& text)
{
    if (!text.isEmpty())
        m_text->setText(text);
    show();
    raise();
    activateWindow();
    m_text->setFocus();
    m_text->selectAll();
}

terminal::FindRequest FindDialog::Request() const
{
    return Request(m_up->isChecked() ? FindDirection::Up : FindDirection::Down);
}

terminal::FindRequest FindDialog::Request(FindDirection direction) const
{
    return {m_text->text(), m_matchCase->isChecked(), direction};
}

void FindDialog::Searching()
{
    // A further request while a search is being watched keeps the first start time, so the half
    // second is not counted anew.
    if (m_pollTimer.isActive())
        return;
    m_since.start();
    m_pollTimer.start();
}

void FindDialog::ShowOutcome(const FindOutcome& outcome)
{
    m_outcome->setText(FindOutcomeText(outcome));
    // Polls now, so that a finished search loses its bar without waiting for the next tick.
    UpdateProgress();
}

void FindDialog::UpdateProgress()
{
    const terminal::ReceiveFinder::Progress progress = m_poll();
    if (!progress.searching) {
        m_pollTimer.stop();
        m_progress->hide();
        return;
    }
    if (m_since.elapsed() < kShowProgressAfterMs)
        return;
    // A total of 0 becomes 1 to keep the division valid, and `done` is capped at the total. The
    // product is formed in 64 bits: 3,000,000,000 of 12,000,000,000 gives 250.
    const std::uint64_t total = std::max<std::uint64_t>(progress.total, 1);
    m_progress->setValue(static_cast<int>(std::min(progress.done, total) * kBarSteps / total));
    // Entered when the bar first appears, so a quick search leaves the last outcome standing until
    // its own replaces it.
    if (m_progress->isHidden()) {
        m_outcome->setText(QStringLiteral("正在查找“%1”…").arg(m_text->text()));
        m_progress->show();
    }
}

void FindDialog::OnCancelClicked()
{
    // Asks afresh rather than looking at the bar, which stays hidden for the first half second of
    // a search.
    if (m_poll().searching)
        emit cancelRequested();
    else
        reject();
}

void FindDialog::done(int result)
{
    // Accepting, rejecting and the close box all end in done(), so the watch stops here for each
    // of them. The search itself is not cancelled.
    QDialog::done(result);
    m_pollTimer.stop();
    m_progress->hide();
    emit closed();
}

}  // namespace ui
