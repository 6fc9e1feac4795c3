#include "app/application.h"
#include "app/form1.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    morlaken::initApplication();
    morlaken::TForm1 Form1;
    Form1.show();
    return QApplication::exec();
}
