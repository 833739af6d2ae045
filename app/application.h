#pragma once

#include <QApplication>

#include <memory>

// The application object as the monitor and the screenshot tool make it: the compiled-in
// images, high-DPI scaling (read when the object is made), the names and version the settings
// and the desktop go by, and Qt's own texts in the system's language. `argc` and `argv` must
// outlive it.
std::unique_ptr<QApplication> makeApplication(int &argc, char **argv);
