#pragma once

// The application object's part of the program: its title and its error box.

#include "platform/exception.h"
#include "work/workers.h"

#include <QString>
#include <exception>
#include <functional>
#include <new>
#include <string>

class QLocale;
class QMessageBox;

namespace morlaken {

// "Norva Dummy Bilder Verwaltung": the window caption and the caption of every error box.
QString applicationTitle();

// Makes the program's pictures available. Called by everything that shows them.
void initResources();

// Sets up the application object: title, version, icon, accessibility of the program's own
// widgets, and Qt's own texts (dialogs, context menus) in the user's language.
void initApplication();

// Loads Qt's own translations for `locale`, in place of any loaded before. False, with Qt's
// built-in English kept, when there are none for it.
bool installQtTranslations(const QLocale& locale);

// The text of the error box: the message, with a full stop appended when the message is not
// empty and its last byte is greater than '.'.
std::string errorBoxText(const std::string& message);

// The error box for `message`: critical icon, one OK button, the application title as caption.
QMessageBox* createErrorBox(const std::string& message);

// Shows the error box modally and returns when the user has confirmed it. `whenUp`, when
// given, runs inside the box's event loop once the box is up.
void showErrorBox(const std::string& message,
                  const std::function<void(QMessageBox& box)>& whenUp = nullptr);

inline constexpr const char* kOutOfMemoryMessage = "Zu wenig Arbeitsspeicher";
inline constexpr const char* kUnexpectedErrorMessage = "Unerwarteter Fehler";

// The message of the error box for what ended a piece of work instead of its result.
std::string failureMessage(const work::Failure& failure);

// Runs one event handler. An exception that leaves it ends it at once and is shown in the
// error box; nothing ever crosses the event loop. Returns whether the handler completed.
template <class F> bool runHandler(F&& handler) {
    try {
        handler();
        return true;
    } catch (...) {
        showErrorBox(failureMessage(work::currentFailure()));
    }
    return false;
}

} // namespace morlaken
