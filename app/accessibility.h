#pragma once

// What a screen reader learns of the program's own widgets, beyond what Qt tells of its own:
// the main window is a frame, and a number field is a spin button with a value and an
// editable text.

class QAccessibleInterface;
class QObject;
class QString;

namespace morlaken {

// The accessibility factory for the program's widgets; installed by initApplication().
QAccessibleInterface* accessibleInterfaceFor(const QString& className, QObject* object);

} // namespace morlaken
