#include "app/application.h"

#include "app/accessibility.h"

#include <QAccessible>
#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

// The pictures live in the static library; their registration must be pulled in explicitly.
static void registerPictures() {
    Q_INIT_RESOURCE(morlaken);
}

namespace morlaken {

void initResources() {
    static const bool done = (registerPictures(), true);
    (void)done;
}

QString applicationTitle() {
    return QStringLiteral("Norva Dummy Bilder Verwaltung");
}

void initApplication() {
    initResources();
    QApplication::setApplicationName(QStringLiteral("Morlaken"));
    QApplication::setApplicationVersion(QStringLiteral(MORLAKEN_VERSION));
    // The display name is what window systems show for the program; it equals the caption,
    // so Qt does not append it to the window title.
    QApplication::setApplicationDisplayName(applicationTitle());
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/morlaken16.svg"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/morlaken32.svg"), QSize(32, 32));
    QApplication::setWindowIcon(icon);
    QApplication::setDesktopFileName(QStringLiteral(MORLAKEN_APP_ID));
    QAccessible::installFactory(&accessibleInterfaceFor);
    installQtTranslations(QLocale::system());
}

bool installQtTranslations(const QLocale& locale) {
    // One translator for the whole run, replaced when asked for another locale.
    static QTranslator* translator = nullptr;
    if (translator) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
    auto* t = new QTranslator(qApp);
    if (!t->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete t; // no translation for this locale: Qt's own English stays
        return false;
    }
    QCoreApplication::installTranslator(t);
    translator = t;
    return true;
}

std::string errorBoxText(const std::string& message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + '.';
    return message;
}

QMessageBox* createErrorBox(const std::string& message) {
    auto* box = new QMessageBox(QMessageBox::Critical, applicationTitle(),
                                QString::fromUtf8(errorBoxText(message)), QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    return box;
}

std::string failureMessage(const work::Failure& failure) {
    switch (failure.kind) {
    case work::Failure::Kind::error:
        return failure.what;
    case work::Failure::Kind::outOfMemory:
        return kOutOfMemoryMessage;
    case work::Failure::Kind::unexpected:
        break;
    }
    // A library's own text is English and means nothing to the user on its own.
    return failure.what.empty() ? std::string()
                                : kUnexpectedErrorMessage + std::string(" (") + failure.what + ")";
}

void showErrorBox(const std::string& message, const std::function<void(QMessageBox& box)>& whenUp) {
    QMessageBox* box = createErrorBox(message);
    if (whenUp)
        QTimer::singleShot(0, box, [box, whenUp] { whenUp(*box); });
    box->exec();
    delete box;
}

} // namespace morlaken
