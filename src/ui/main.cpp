// Tarvik: a serial-port terminal.
#include <QApplication>

#include "ui/terminal_app.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    CTerminalApp theApp;
    theApp.InitInstance();
    return 0;
}
