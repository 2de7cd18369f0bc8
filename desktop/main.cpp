// File: desktop/main.cpp
// NimboDesk's entry point.
#include "desktop/desk_app.h"

int main() {
  nimbodesk::DeskApp app;
  return app.run();
}
