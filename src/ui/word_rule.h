// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// What a word is, for a double-click, Ctrl+arrows and screen readers alike:
// letters, digits and '_', looked for at most kWordReach characters on either
// side of a position.
#pragma once

#include <QChar>
#include <QString>

#include <cstddef>

namespace ui {

inline constexpr std::size_t kWordReach = 512;

bool IsWordCharacter(QChar c);

// Where the word that reaches up to `at` in `text` starts: `at` itself when
// the character before it is not a word's.
qsizetype WordStartBefore(const QString& text, qsizetype at);
// Where the word that goes on from `at` in `text` ends: `at` itself when the
// character there is not a word's.
qsizetype WordEndFrom(const QString& text, qsizetype at);

}  // namespace ui
