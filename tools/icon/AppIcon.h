// The program's icon, compiled into the executable as a Qt resource.
#pragma once

#include <QIcon>

// The full-colour images of the icon (16, 32, 48 and 256 pixels), those of at most `largest`
// pixels.
QIcon tavrelAppIcon(int largest = 256);
