#pragma once
// The one QApplication of the test run, on the offscreen platform.
#include <QApplication>

namespace vazodizovo::testing {

// Created on first use; destroyed after the last test, while Qt's own statics still live.
QApplication& qtApplication();

}  // namespace vazodizovo::testing
