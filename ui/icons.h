// The client's pictures: the compiled-in resources, the application icon and themed icons with
// our own pictures where the desktop theme has none.
//
// Threads: the user-interface thread only.
#pragma once

#include <QIcon>

// Makes the compiled-in pictures available (the program and the tests call it once).
void InitUiResources();
// The application icon: the theme's "cargolane" icon, else ours.
QIcon AppIcon();
// A themed icon with our picture ":/icons/<fallback>.svg" where the theme has none.
QIcon ThemedIcon(const char* themeName, const char* fallback);
