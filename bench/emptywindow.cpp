// The floor of the start-up benchmark: an empty Qt window of the program's size, started as a
// program of its own.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Leeres Fenster"));
    window.resize(342, 430);
    window.show();
    return QApplication::exec();
}
