#include <windows.h>

// The system's entry point; declared here, as no header of the system's does.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

// Loading does no work; unloading releases nothing.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
