// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Builds a dialog's controls from its template: kind, text, geometry in dialog
// units, tab order and an object name that tests find it by ("id1000").
//
// Screen readers and outside automation read a control by its accessible name.
// Controls that show text (buttons, check boxes, labels) keep none of their
// own, so the name is always the text shown now. A control without text is
// named by the label placed right before it in the template, which also
// becomes its buddy; the few without such a label get a fixed name.
#pragma once

#include <QHash>
#include <QString>

#include "dialog_templates.h"
#include "ui/dialog_units.h"
#include "ui/growing_layout.h"

class QDialog;
class QWidget;

namespace ui {

// Object name of the control with this id.
QString ControlName(int id);

struct BuiltDialog {
    QHash<int, QWidget*> controls;  // by id; controls without an id are not listed
    BaseUnits units;
    // Keeps the controls that follow the dialog's edges in place as it
    // grows; null for a dialog of one size.
    GrowingLayout* layout = nullptr;
};

// Sets the dialog's font, caption and client size and creates every control
// of the template in it. A template with a control that follows the dialog's
// edges gives its smallest size, from which the dialog grows; any other its
// only size.
BuiltDialog BuildDialog(QDialog& dialog, const resources::DialogTemplate& dialogTemplate);

}  // namespace ui
