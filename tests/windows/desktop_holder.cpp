// Holds Wine's desktop for a whole test run. Under Wine the first program that needs
// the desktop starts the desktop's process (explorer.exe) and hands it its standard
// error; a test that did so left CTest's pipe open in a process that outlived it, and
// CTest saw a test that had passed in 0.1 s end only at its time-out, when the desktop
// closed. The test script starts this program first, its output going nowhere: the
// desktop starts with that, and stays while this program waits, so no test starts it.
#include <windows.h>

int main() {
  (void)::GetDesktopWindow();
  ::Sleep(INFINITE);
}
