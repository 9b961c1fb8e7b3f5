// Builds a dialog's controls from its template: kind, text, geometry in dialog
// units, tab order, an object name that tests find it by ("id1000"), and an
// accessible name so screen readers and outside automation can reach it.
#pragma once

#include <QHash>
#include <QString>

#include "dialog_templates.h"
#include "ui/dialog_units.h"

class QDialog;
class QWidget;

namespace ui {

// Object name of the control with this id.
QString ControlName(int id);

struct BuiltDialog {
    QHash<int, QWidget*> controls;  // by id; controls without an id are not listed
    BaseUnits units;
};

// Sets the dialog's font, caption and fixed client size and creates every
// control of the template in it.
BuiltDialog BuildDialog(QDialog& dialog, const resources::DialogTemplate& dialogTemplate);

}  // namespace ui
